/* SPDX-License-Identifier: GPL-2.0 */
/* What the files of vorn_trigger share. */
#ifndef TRIGGER_H
#define TRIGGER_H

#include <linux/cpumask.h>
#include <linux/types.h>

/* Parameters (trigger_main.c). */
extern unsigned int hang_ms;
extern bool hang_panic;
extern unsigned int fiq_wait_ms;
extern unsigned int pass_wait_ms;

/* The CPUs online as hotplug knows them: a CPU that panic() stops leaves
 * the online mask but stays here (trigger_hang.c). */
extern struct cpumask trigger_cpus;

/* trigger_main.c: the snapshot of this load, taken at most once by this
 * module. trigger_begin() claims it for a trigger and sets the line the
 * once-hook writes into the main block; false when it was taken or is
 * being taken already. */
bool trigger_begin(const char *fmt, ...) __printf(1, 2);
void trigger_end(void);
/* What took the snapshot (or is taking it). */
const char *trigger_cause(void);

/* trigger_main.c: the console's level back after a snapshot, the text
 * the passes left for the console passed over first (printk defers the
 * console in the fast interrupt's NMI context): else the console prints
 * every thread's trace once it has its level again. */
void trigger_console_give_back(int level, bool may_sleep);
/* trigger_main.c: ksnapshot_info() on this CPU and a bounded wait for the
 * other CPUs' passes (all but skip), the console's level kept; returns
 * the milliseconds until the last of them had ended. */
unsigned int trigger_snapshot_all(unsigned int skip, bool may_sleep);
/* trigger_main.c: the fast interrupt on cpu, asked for again while the
 * delivery holds another request, until deadline_ns (local_clock()). */
int trigger_raise(unsigned int cpu, u64 deadline_ns);
/* The whole pass on the calling CPU in the fast interrupt: raised and
 * waited for until it has finished; host_fiq_deliver()'s result. */
int trigger_own_fiq(u64 deadline_ns);
/* Waits until cpu has finished a handler run since its counts were
 * entered and completed: 0; -ETIMEDOUT when it has not entered one by
 * enter_ns, -EINPROGRESS when it has and not finished by done_ns. */
int trigger_wait_pass(unsigned int cpu, unsigned int entered,
		      unsigned int completed, u64 enter_ns, u64 done_ns,
		      bool may_sleep);

/* trigger_hang.c: the hard-hang detector and the CPU ring. */
int trigger_hang_init(void);
void trigger_hang_exit(void);
/* Run by a CPU's thread after its timer found the CPU it watches hung;
 * and, with hang_panic, by another CPU's thread after the snapshot. */
void trigger_hang_snapshot(void);
void trigger_hang_panic(void);

/* trigger_work.c: one thread per CPU for what may not run in interrupt
 * context, prepared at load. */
#define TRIGGER_JOB_SYSRQ 0
#define TRIGGER_JOB_HANG 1
#define TRIGGER_JOB_PANIC 2
int trigger_work_init(void);
void trigger_work_exit(void);
/* Any context but NMI: has cpu's thread run job. */
void trigger_work_queue_on(unsigned int cpu, unsigned int job);
/* Run on the thread, in process context. */
void trigger_sysrq_snapshot(void);

#endif /* TRIGGER_H */
