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
#include <linux/printk.h>
#include <linux/sched.h>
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

static unsigned long switch_count(const struct task_struct *t)
{
	return READ_ONCE(t->nvcsw) + READ_ONCE(t->nivcsw);
}

/* A thread that holds a CPU while another CPU reports is the one that could
 * be locking it up. */
int show_softlockup_info(struct task_struct *t)
{
	if (!t)
		return 0;
	/* The first per-task service the walk calls for each thread. */
	host_touch_watchdogs();
	if (t == current || !READ_ONCE(t->on_cpu))
		return 0;
	preempt_disable();
	zarn_print_begin();
	printk("softlockup: [pid %d] [%s] running on cpu %u, %lu context switches\n",
	       t->pid, t->comm, task_cpu(t), switch_count(t));
	zarn_print_end();
	preempt_enable();
	return 1;
}
EXPORT_SYMBOL_NS_GPL(show_softlockup_info, VORN_DEBUG_KSNAPSHOT);

/* A thread in uninterruptible sleep (not an idle worker) is what the
 * hung-task detector watches. The state word is "state" in 5.10 and
 * "__state" (an unsigned int) from 5.14. */
int show_ilockdep_info(struct task_struct *t)
{
	unsigned int state;

	if (!t)
		return 0;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0)
	state = READ_ONCE(t->__state);
#else
	state = READ_ONCE(t->state);
#endif
	if ((state & TASK_UNINTERRUPTIBLE) == 0 || (state & TASK_NOLOAD))
		return 0;
	preempt_disable();
	zarn_print_begin();
	printk("hung task: [pid %d] [%s] blocked in D state, %lu context switches\n",
	       t->pid, t->comm, switch_count(t));
	zarn_print_end();
	preempt_enable();
	return 1;
}
EXPORT_SYMBOL_NS_GPL(show_ilockdep_info, VORN_DEBUG_KSNAPSHOT);
