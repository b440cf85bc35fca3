// SPDX-License-Identifier: GPL-2.0
/*
 * The snapshot core's view of tasks and stacks over the real kernel: the
 * task fields it reports, the process and thread lists, task references,
 * the stack printer and saver, and the fault-tolerant read the dead-CPU
 * dump uses.
 */
#include <linux/sched.h>
#include <linux/sched/debug.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <linux/stacktrace.h>
#include <linux/uaccess.h>
#include <linux/version.h>

#include "ks_kernel.h"
#include "host/zarn_print.h"

struct task_struct *kern_init_task(void)
{
	return &init_task;
}

struct task_struct *kern_current(void)
{
	return current;
}

struct task_struct *kern_next_task(struct task_struct *t)
{
	return next_task(t);
}

struct task_struct *kern_next_thread(struct task_struct *t)
{
	return next_thread(t);
}

int kern_task_pid(const struct task_struct *t)
{
	return t->pid;
}

int kern_task_tgid(const struct task_struct *t)
{
	return t->tgid;
}

const char *kern_task_comm(const struct task_struct *t)
{
	return t->comm;
}

/* 5.14 renamed the state word to __state (and made it unsigned int); 5.10,
 * the module's own target, still has the long "state". The core reads the
 * low 32 bits either way. */
int32_t kern_task_state(const struct task_struct *t)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0)
	return (int32_t)READ_ONCE(t->__state);
#else
	return (int32_t)READ_ONCE(t->state);
#endif
}

int32_t kern_task_exit_state(const struct task_struct *t)
{
	return READ_ONCE(t->exit_state);
}

unsigned int kern_task_policy(const struct task_struct *t)
{
	return t->policy;
}

unsigned int kern_task_cpu(const struct task_struct *t)
{
	return task_cpu(t);
}

unsigned int kern_task_flags(const struct task_struct *t)
{
	return READ_ONCE(t->flags);
}

unsigned long kern_task_ksp(const struct task_struct *t)
{
	return READ_ONCE(t->thread.ksp);
}

struct pt_regs *kern_task_regs(const struct task_struct *t)
{
	return READ_ONCE(t->thread.regs);
}

void kern_get_task_struct(struct task_struct *t)
{
	get_task_struct(t);
}

void kern_put_task_struct(struct task_struct *t)
{
	put_task_struct(t);
}

/* The kernel prints the trace into its log; the store copies it into the
 * region this CPU has selected, so the snapshot holds it as well. sp 0
 * makes show_stack start here for the running task and at thread.ksp for
 * any other, which is what the core asks for. */
void kern_show_stack(struct task_struct *t, unsigned long sp)
{
	preempt_disable();
	zarn_print_begin();
	show_stack(t, (unsigned long *)sp, "");
	zarn_print_end();
	preempt_enable();
}

unsigned int kern_stack_trace_save_tsk(struct task_struct *t,
				       unsigned long *store,
				       unsigned int size, unsigned int skip)
{
	return stack_trace_save_tsk(t, store, size, skip);
}

int kern_copy_from_kernel_nofault(void *dst, unsigned long src, size_t len)
{
	if (copy_from_kernel_nofault(dst, (const void *)src, len))
		return -KS_EFAULT;
	return 0;
}
