// SPDX-License-Identifier: GPL-2.0
/*
 * The task set of the peer comparison: at load, "threads" kernel threads,
 * named "vorn_peer/N", that sleep on a queue nothing wakes until unload.
 * A module of its own, so that vorn_snapshot and the timing module can be
 * loaded anew between runs while the threads stay as they are.
 */
#include <linux/err.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/wait.h>

static unsigned int threads = 1000;
module_param(threads, uint, 0400);
MODULE_PARM_DESC(threads, "Sleeping kernel threads to create.");

static struct task_struct **sleepers;
static unsigned int started;
static DECLARE_WAIT_QUEUE_HEAD(sleep_wq);
static bool sleepers_stop;

static int sleeper(void *unused)
{
	wait_event_interruptible(sleep_wq, READ_ONCE(sleepers_stop) ||
						   kthread_should_stop());
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

static void stop_sleepers(void)
{
	unsigned int i;

	WRITE_ONCE(sleepers_stop, true);
	wake_up_all(&sleep_wq);
	for (i = 0; i < started; i++)
		kthread_stop(sleepers[i]);
	kvfree(sleepers);
	sleepers = NULL;
	started = 0;
}

static int __init vorn_sleepers_init(void)
{
	struct task_struct *t;

	sleepers = kvcalloc(threads, sizeof(*sleepers), GFP_KERNEL);
	if (!sleepers)
		return -ENOMEM;
	for (started = 0; started < threads; started++) {
		t = kthread_run(sleeper, NULL, "vorn_peer/%u", started);
		if (IS_ERR(t)) {
			stop_sleepers();
			return PTR_ERR(t);
		}
		sleepers[started] = t;
	}
	return 0;
}

static void __exit vorn_sleepers_exit(void)
{
	stop_sleepers();
}

module_init(vorn_sleepers_init);
module_exit(vorn_sleepers_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Sleeping kernel threads for the peer comparison");
