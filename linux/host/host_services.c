// SPDX-License-Identifier: GPL-2.0
/*
 * The host services vorn_snapshot calls from its collection pass: time of
 * day, module list, console level and the per-thread lock-up diagnostics.
 * All of them work with preemption disabled and in interrupt context, take
 * no lock and never wait. What they print goes to the kernel log and into
 * the region the printing CPU has selected. (The current task of a CPU and
 * the task-list try-lock live in the kernel itself: a module cannot reach
 * the run queues or tasklist_lock.)
 */
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/nmi.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <linux/timekeeping.h>
#include <linux/version.h>

#include "host_watchdog.h"
#include "ks_host.h"
#include "zarn_internal.h"
#include "zarn_print.h"

int do_gettimeofday_snapshot(struct vorn_time_snapshot *ts)
{
	/* The NMI-safe clock reads one of two copies that are never both
	 * being updated, so it never waits and never sees an update under
	 * way: bit 0 of the result stays clear. */
	u64 ns = ktime_get_real_fast_ns();
	u32 rem;

	ts->tv_sec = div_u64_rem(ns, NSEC_PER_SEC, &rem);
	ts->tv_usec = rem / NSEC_PER_USEC;
	return 0;
}
EXPORT_SYMBOL_NS_GPL(do_gettimeofday_snapshot, VORN_DEBUG_KSNAPSHOT);

static int print_module(struct module *mod, void *unused)
{
	printk("%-19s %8u  %d\n", mod->name, mod->core_layout.size,
	       module_refcount(mod));
	return 0;
}

int lsmod_print(int dying)
{
	int r;

	/* The walk takes no lock in either state, so dying changes nothing. */
	preempt_disable();
	zarn_print_begin();
	printk("Module                  Size  Used by\n");
	r = for_each_loaded_module(print_module, NULL);
	zarn_print_end();
	preempt_enable();
	return r;
}
EXPORT_SYMBOL_NS_GPL(lsmod_print, VORN_DEBUG_KSNAPSHOT);

int set_console_level(int level)
{
	int prev = console_loglevel;

	console_loglevel = level;
	return prev;
}
EXPORT_SYMBOL_NS_GPL(set_console_level, VORN_DEBUG_KSNAPSHOT);

/*
 * The lock-up diagnostics rest on the kernel's own detectors' evidence,
 * read through the accessors kernel/watchdog.c and kernel/hung_task.c
 * export: a line stands only where the detector would report (a CPU that
 * has not rescheduled for longer than the soft-lockup threshold, a task
 * the hung-task detector has seen blocked past its timeout), so a log
 * alert on "softlockup" or "hung task" fires for real ones only.
 *
 * Before the walk's first thread come what concerns no thread of the
 * walk: a detector that is off (its lines could then never appear), and
 * a soft lockup on a CPU whose running task is its idle task, which the
 * walk never visits.
 */

static void print_softlockup(struct task_struct *t, unsigned int cpu,
			     int secs, unsigned int thresh)
{
	pr_warn("softlockup: [pid %d] [%s] CPU#%u stuck for %ds (threshold %us)\n",
		t->pid, t->comm, cpu, secs, thresh);
}

static void print_detectors_off(void)
{
	unsigned long timeout;
	unsigned int cpu, thresh;

	if (!IS_ENABLED(CONFIG_SOFTLOCKUP_DETECTOR))
		pr_info("lock-up diagnostics: no soft-lockup detector in this kernel (CONFIG_SOFTLOCKUP_DETECTOR)\n");
	else
		for_each_online_cpu(cpu)
			if (softlockup_stuck_secs(cpu, &thresh) < 0)
				pr_info("lock-up diagnostics: the soft-lockup detector does not watch CPU#%u\n",
					cpu);
	if (!IS_ENABLED(CONFIG_DETECT_HUNG_TASK))
		pr_info("lock-up diagnostics: no hung-task detector in this kernel (CONFIG_DETECT_HUNG_TASK)\n");
	else if (hung_task_blocked_secs(current, &timeout) < 0)
		pr_info("lock-up diagnostics: the hung-task detector is off (hung_task_timeout_secs is 0)\n");
}

static void print_idle_softlockups(void)
{
	struct task_struct *idle;
	unsigned int cpu, thresh;
	int secs;

	for_each_online_cpu(cpu) {
		idle = curr_task(cpu);
		if (!idle || !is_idle_task(idle))
			continue;
		secs = softlockup_stuck_secs(cpu, &thresh);
		if (secs > 0)
			print_softlockup(idle, cpu, secs, thresh);
	}
}

/* The walk's first thread: the first process after the boot task, as
 * for_each_process() visits them. */
static bool first_of_walk(struct task_struct *t)
{
	return t == next_task(&init_task);
}

/* The line for the CPU this thread is running on, when that CPU is
 * locked up. The thread that runs the snapshot is reported too: it is
 * the task of a CPU caught in its own lock-up (a panic from the
 * soft-lockup detector runs there). */
int show_softlockup_info(struct task_struct *t)
{
	unsigned int cpu, thresh;
	int secs;

	if (!t)
		return 0;
	/* The first per-task service the walk calls for each thread. */
	host_touch_watchdogs();
	preempt_disable();
	zarn_print_begin();
	if (first_of_walk(t)) {
		print_detectors_off();
		print_idle_softlockups();
	}
	cpu = task_cpu(t);
	if (curr_task(cpu) == t) {
		secs = softlockup_stuck_secs(cpu, &thresh);
		if (secs > 0)
			print_softlockup(t, cpu, secs, thresh);
	}
	zarn_print_end();
	preempt_enable();
	return 0;
}
EXPORT_SYMBOL_NS_GPL(show_softlockup_info, VORN_DEBUG_KSNAPSHOT);

/* The line for a thread the hung-task detector would report now. */
int show_ilockdep_info(struct task_struct *t)
{
	unsigned long timeout;
	long secs;

	if (!t)
		return 0;
	secs = hung_task_blocked_secs(t, &timeout);
	if (secs <= 0)
		return 0;
	preempt_disable();
	zarn_print_begin();
	pr_warn("hung task: [pid %d] [%s] blocked for more than %lds (timeout %lus)\n",
		t->pid, t->comm, secs, timeout);
	zarn_print_end();
	preempt_enable();
	return 1;
}
EXPORT_SYMBOL_NS_GPL(show_ilockdep_info, VORN_DEBUG_KSNAPSHOT);
