// SPDX-License-Identifier: GPL-2.0
/*
 * Touching the kernel's watchdogs during a snapshot's walk over every
 * thread, the way show_state_filter() does for sysrq t, and the time of
 * each CPU's last touch.
 *
 * Only the calling CPU is touched: the walk holds that CPU (preemption off
 * for its whole length), while the other CPUs' parts of a snapshot are
 * short. Touching every CPU, as sysrq t does, would also put off the
 * kernel's own report of a CPU that is really locked up elsewhere.
 *
 * touch_nmi_watchdog() restarts the NMI watchdog (where the architecture
 * has one), this CPU's soft-lockup report period and its workqueue
 * watchdog. It does not move the soft-lockup detector's evidence, the time
 * the CPU last ran its watchdog work (watchdog_touch_ts): since 5.14, and
 * on 5.10 with the series' watchdog patch, a touch only delays the report
 * (watchdog_report_ts). So the lock-up diagnostics of host_services.c read
 * the same evidence before, during and after a walk.
 *
 * The touch time is a 64-bit value written by its own CPU and read by any
 * CPU on a 32-bit machine, in any context: a sequence count makes the read
 * whole. A touch that interrupts this CPU's own touch (the fast interrupt
 * nested in it) leaves the stamp to the touch it interrupted.
 */
#include <linux/export.h>
#include <linux/nmi.h>
#include <linux/percpu.h>
#include <linux/sched/clock.h>
#include <linux/smp.h>

#include "host_watchdog.h"

struct touch_stamp {
	unsigned int seq; /* odd while ns is being written */
	u64 ns;
};

static DEFINE_PER_CPU(struct touch_stamp, touch_stamps);

/* A reader gives up after this many changes under it (a writer that died
 * in the middle of its few stores) and takes what it read last. */
#define STAMP_READ_TRIES 8

void host_touch_watchdogs(void)
{
	struct touch_stamp *s;
	unsigned int seq;

	touch_nmi_watchdog();

	s = get_cpu_ptr(&touch_stamps);
	seq = READ_ONCE(s->seq);
	if (!(seq & 1)) {
		WRITE_ONCE(s->seq, seq + 1);
		smp_wmb();
		s->ns = local_clock();
		smp_wmb();
		WRITE_ONCE(s->seq, seq + 2);
	}
	put_cpu_ptr(&touch_stamps);
}
EXPORT_SYMBOL_NS_GPL(host_touch_watchdogs, VORN_DEBUG_KSNAPSHOT);

u64 host_watchdog_touched_ns(int cpu)
{
	const struct touch_stamp *s;
	unsigned int seq, tries;
	u64 ns = 0;

	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_possible(cpu))
		return 0;
	s = per_cpu_ptr(&touch_stamps, cpu);
	for (tries = 0; tries < STAMP_READ_TRIES; tries++) {
		seq = READ_ONCE(s->seq);
		smp_rmb();
		ns = READ_ONCE(s->ns);
		smp_rmb();
		if (!(seq & 1) && READ_ONCE(s->seq) == seq)
			break;
	}
	return ns;
}
EXPORT_SYMBOL_NS_GPL(host_watchdog_touched_ns, VORN_DEBUG_KSNAPSHOT);
