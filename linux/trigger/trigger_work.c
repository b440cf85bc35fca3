// SPDX-License-Identifier: GPL-2.0
/*
 * vorn_trigger's threads: one per CPU, made at load (and by hotplug for a
 * CPU that comes online), for the work a trigger may not do where it
 * fires. A snapshot starts with ksnapshot_info(), whose cross-CPU call
 * must not be made from interrupt context, and both the hang detector
 * (a timer interrupt) and a SysRq key at the console (the serial
 * driver's interrupt) fire there. Each CPU's thread runs on that CPU
 * only (a thread that could run anywhere might be queued on the hung CPU
 * and never run); a job goes to the threads of several CPUs, and the
 * first to run takes it. The threads run at a real-time priority, as the
 * kernel's own watchdog threads did.
 */
#include <linux/bitops.h>
#include <linux/percpu.h>
#include <linux/sched.h>
#include <linux/smp.h>
#include <linux/smpboot.h>

#include "trigger.h"

static DEFINE_PER_CPU(struct task_struct *, work_task);
static DEFINE_PER_CPU(unsigned long, work_jobs);

static int work_should_run(unsigned int cpu)
{
	return READ_ONCE(per_cpu(work_jobs, cpu)) != 0;
}

static void work_run(unsigned int cpu)
{
	unsigned long *jobs = per_cpu_ptr(&work_jobs, cpu);

	if (test_and_clear_bit(TRIGGER_JOB_HANG, jobs))
		trigger_hang_snapshot();
	if (test_and_clear_bit(TRIGGER_JOB_SYSRQ, jobs))
		trigger_sysrq_snapshot();
	if (test_and_clear_bit(TRIGGER_JOB_PANIC, jobs))
		trigger_hang_panic();
}

static void work_setup(unsigned int cpu)
{
	sched_set_fifo(current);
}

static struct smp_hotplug_thread work_threads = {
	.store = &work_task,
	.thread_should_run = work_should_run,
	.thread_fn = work_run,
	.setup = work_setup,
	.thread_comm = "vorn_trigger/%u",
};

void trigger_work_queue_on(unsigned int cpu, unsigned int job)
{
	struct task_struct *t;

	set_bit(job, per_cpu_ptr(&work_jobs, cpu));
	t = READ_ONCE(per_cpu(work_task, cpu));
	if (t)
		wake_up_process(t);
}

int trigger_work_init(void)
{
	return smpboot_register_percpu_thread(&work_threads);
}

void trigger_work_exit(void)
{
	smpboot_unregister_percpu_thread(&work_threads);
}
