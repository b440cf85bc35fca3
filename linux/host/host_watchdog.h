/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Watchdog touching for the per-task services of vorn_zarn, and the time
 * each CPU last touched, for modules that tell a live CPU from a hung one.
 * Exported by vorn_zarn in the symbol namespace VORN_DEBUG_KSNAPSHOT; host
 * modules may include this header.
 */
#ifndef HOST_WATCHDOG_H
#define HOST_WATCHDOG_H

#include <linux/types.h>

/* Called once per thread by the per-task services during a snapshot's walk,
 * as the kernel's own all-task dump touches the watchdogs for each task:
 * keeps the kernel's soft-lockup detector (and any NMI watchdog) from
 * firing during a long walk, without destroying the evidence the lock-up
 * diagnostics read, and stamps this CPU's touch time. Any context. */
void host_touch_watchdogs(void);

/* local_clock() nanoseconds of cpu's last host_touch_watchdogs(), 0 if
 * never (or no such CPU). Any context, any CPU. */
u64 host_watchdog_touched_ns(int cpu);

#endif /* HOST_WATCHDOG_H */
