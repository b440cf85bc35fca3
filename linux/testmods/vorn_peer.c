// SPDX-License-Identifier: GPL-2.0
/*
 * The task set for timing a snapshot against the kernel's own all-task
 * dump: at load, "threads" kernel threads that sleep until unload. A write
 * to the root-only file debugfs "vorn_peer/run" times, with sched_clock on
 * the writing CPU, one ksnapshot_info() and then one handle_sysrq('t'),
 * and logs both.
 *
 * On a one-CPU machine the snapshot's time is the time CPU 0 spends with
 * preemption disabled: the whole pass runs inside one such section.
 */
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/sched/clock.h>
#include <linux/slab.h>
#include <linux/sysrq.h>
#include <linux/wait.h>

#include "ks_api.h"

static unsigned int threads = 1000;
module_param(threads, uint, 0400);
MODULE_PARM_DESC(threads, "Sleeping kernel threads to create.");

static struct dentry *dir;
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

static ssize_t run_write(struct file *file, const char __user *ubuf,
			 size_t count, loff_t *ppos)
{
	u64 t0, t1, t2;
	int cpu = raw_smp_processor_id();

	/* Root's file mode is not enough: a descriptor passed on would do. */
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	t0 = sched_clock();
	ksnapshot_info();
	t1 = sched_clock();
	handle_sysrq('t');
	t2 = sched_clock();
	pr_info("vorn_peer: cpu %d threads %u snapshot_ns %llu sysrq_t_ns %llu\n",
		 cpu, started, t1 - t0, t2 - t1);
	return count;
}

static const struct file_operations run_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = run_write,
	.llseek = no_llseek,
};

static void stop_sleepers(void)
{
	unsigned int i;

	WRITE_ONCE(sleepers_stop, true);
	wake_up_all(&sleep_wq);
	for (i = 0; i < started; i++)
		kthread_stop(sleepers[i]);
	kfree(sleepers);
	sleepers = NULL;
	started = 0;
}

static int __init vorn_peer_init(void)
{
	struct task_struct *t;

	sleepers = kcalloc(threads, sizeof(*sleepers), GFP_KERNEL);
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
	dir = debugfs_create_dir("vorn_peer", NULL);
	debugfs_create_file("run", 0200, dir, NULL, &run_fops);
	return 0;
}

static void __exit vorn_peer_exit(void)
{
	debugfs_remove_recursive(dir);
	stop_sleepers();
}

module_init(vorn_peer_init);
module_exit(vorn_peer_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Sleeping kernel threads and a timed snapshot against sysrq t");
