// SPDX-License-Identifier: GPL-2.0
/*
 * A CPU that really hangs: "start <cpu>" written to the root-only file
 * debugfs "vorn_hang/control" makes a kernel thread bound to that CPU spin
 * with local interrupts disabled in vorn_hang_spin(), so the CPU answers
 * no cross-CPU call and no ordinary interrupt; "stop" ends the spin. The
 * write of "start" returns once the spin has begun.
 *
 * "start-preempt-off <cpu>" spins the same way with only preemption
 * disabled: the CPU still takes interrupts, nothing else runs there. It
 * is a CPU stuck in kernel code that an interrupt masked by MSR[EE]
 * (QEMU's critical doorbell) still reaches.
 *
 * While a CPU spins, anything that waits for all CPUs (a module load's
 * cross-CPU calls, an RCU grace period) waits for the spin to end, and a
 * task that waits so spins on its own CPU, starving what is bound there.
 * So "start" first finishes the work of that kind that loading modules
 * leaves behind.
 */
#include <linux/completion.h>
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/workqueue.h>

static struct dentry *dir;
static DEFINE_MUTEX(control_lock);
static struct task_struct *spinner;
static DECLARE_COMPLETION(spin_started);
static bool spin_stop;
static bool spin_irqs_on;

/* Where the hung CPU is found: the test resolves its interrupted NIP to
 * this function through the module's symbols. */
noinline void vorn_hang_spin(void)
{
	while (!READ_ONCE(spin_stop))
		cpu_relax();
}

static int spin_thread(void *unused)
{
	if (spin_irqs_on)
		preempt_disable();
	else
		local_irq_disable();
	complete(&spin_started);
	vorn_hang_spin();
	if (spin_irqs_on)
		preempt_enable();
	else
		local_irq_enable();

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/*
 * The kernel frees the init sections of a module just loaded from
 * system_wq, after a grace period, with a TLB flush on every CPU, and
 * purges lazily freed vmalloc areas the same way. Run into a spinning CPU,
 * either keeps its worker spinning with preemption disabled until the
 * spin ends: then the CPU it runs on serves nothing else (seen under load
 * as the test's init, bound to that CPU, never running again). Both are
 * done here, before the spin begins.
 */
static void finish_all_cpu_work(void)
{
#ifdef flush_workqueue
	/* 6.1 wraps flush_workqueue() in a macro that warns at build time
	 * about the system-wide queues; this is the function beneath it. */
	__flush_workqueue(system_wq);
#else
	flush_workqueue(system_wq);
#endif
	vm_unmap_aliases();
}

static int start_spin(int cpu, bool irqs_on)
{
	struct task_struct *t;

	if (spinner)
		return -EBUSY;
	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -EINVAL;
	finish_all_cpu_work();
	WRITE_ONCE(spin_stop, false);
	spin_irqs_on = irqs_on;
	reinit_completion(&spin_started);
	t = kthread_create(spin_thread, NULL, "vorn_hang/%d", cpu);
	if (IS_ERR(t))
		return PTR_ERR(t);
	kthread_bind(t, cpu);
	get_task_struct(t);
	wake_up_process(t);
	spinner = t;
	if (!wait_for_completion_timeout(&spin_started, 5 * HZ)) {
		pr_err("vorn_hang: cpu %d did not start spinning\n", cpu);
		return -ETIMEDOUT;
	}
	pr_info("vorn_hang: cpu %d spins with %s disabled\n", cpu,
		irqs_on ? "preemption" : "interrupts");
	return 0;
}

static int stop_spin(void)
{
	if (!spinner)
		return -ENOENT;
	WRITE_ONCE(spin_stop, true);
	kthread_stop(spinner);
	put_task_struct(spinner);
	spinner = NULL;
	pr_info("vorn_hang: spin ended\n");
	return 0;
}

static ssize_t control_write(struct file *file, const char __user *ubuf,
			     size_t count, loff_t *ppos)
{
	char cmd[32];
	size_t n = min(count, sizeof(cmd) - 1);
	int cpu, r;

	/* Root's file mode is not enough: a descriptor passed on would do. */
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_from_user(cmd, ubuf, n))
		return -EFAULT;
	cmd[n] = '\0';
	strim(cmd);
	mutex_lock(&control_lock);
	if (sscanf(cmd, "start %d", &cpu) == 1)
		r = start_spin(cpu, false);
	else if (sscanf(cmd, "start-preempt-off %d", &cpu) == 1)
		r = start_spin(cpu, true);
	else if (!strcmp(cmd, "stop"))
		r = stop_spin();
	else
		r = -EINVAL;
	mutex_unlock(&control_lock);
	return r ? r : count;
}

static const struct file_operations control_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = control_write,
	.llseek = no_llseek,
};

static int __init vorn_hang_init(void)
{
	dir = debugfs_create_dir("vorn_hang", NULL);
	debugfs_create_file("control", 0200, dir, NULL, &control_fops);
	return 0;
}

static void __exit vorn_hang_exit(void)
{
	debugfs_remove_recursive(dir);
	mutex_lock(&control_lock);
	stop_spin();
	mutex_unlock(&control_lock);
}

module_init(vorn_hang_init);
module_exit(vorn_hang_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Hangs a CPU with interrupts or preemption disabled, on request");
