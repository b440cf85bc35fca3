// SPDX-License-Identifier: GPL-2.0
/*
 * How much kernel stack a snapshot pass really takes, host frames
 * included. A write to the root-only file debugfs "vorn_stack/run" fills
 * the calling task's stack below the current stack pointer with a pattern
 * (down to the end-of-stack mark), runs one ksnapshot_info() in the
 * caller's context, and finds the lowest word the pass changed: the pass's
 * deepest point, with whatever interrupt frame arrived there. Then, from
 * the same place, the same for the kernel's own printers alone, as the
 * pass enters them: the formatter with a "%pS" record in a 440-byte
 * buffer (the record writer's deepest call) and the stack printer, each
 * with local interrupts disabled, so that their figures are theirs alone
 * and never hold an interrupt's entry that the pass's figure missed. Logs
 * one line:
 *
 *   vorn_stack: cpu C thread_size T caller D pass P formatter F printer S
 *
 * D is what the caller (the write system call) had used at the start, P
 * the pass's depth below that point, F and S the depth the kernel's
 * formatter and stack printer reach below the frame that calls them.
 */
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/sched/debug.h>
#include <linux/sched/task_stack.h>
#include <linux/string.h>

#include "ks_api.h"

#define STACK_PATTERN 0x5a17c0deUL
/* Left alone below the stack pointer while filling: the frame of the
 * filling code itself. */
#define FILL_GAP 64

static struct dentry *dir;

static __always_inline unsigned long stack_pointer(void)
{
	unsigned long sp;

	asm volatile("mr %0,1" : "=r"(sp));
	return sp;
}

/* The word above the end-of-stack mark: the lowest one a frame may use. */
static unsigned long *stack_floor(void)
{
	return end_of_stack(current) + 1;
}

/* Fills the unused stack below this frame, runs fn and returns the lowest
 * address fn's frames (or an interrupt taken meanwhile) wrote. Not
 * instrumented: the words below the stack pointer belong to no frame. */
static noinline __no_sanitize_address unsigned long
deepest_write(void (*fn)(void *), void *arg)
{
	unsigned long *p, *top = (unsigned long *)(stack_pointer() - FILL_GAP);

	for (p = stack_floor(); p < top; p++)
		*p = STACK_PATTERN;
	barrier();
	fn(arg);
	barrier();
	for (p = stack_floor(); p < top && *p == STACK_PATTERN; p++)
		;
	return (unsigned long)p;
}

static void run_pass(void *arg)
{
	*(unsigned long *)arg = stack_pointer();
	ksnapshot_info();
}

/* What the record writer hands the formatter: a "%pS" record into a
 * 440-byte buffer. The stack pointer is taken where the formatter is
 * called. */
static noinline void run_formatter(void *arg)
{
	char buf[440];
	unsigned long addr = (unsigned long)_RET_IP_;

	memset(buf, 0, sizeof(buf));
	*(unsigned long *)arg = stack_pointer();
	/* scnprintf's small frame stands for the glue's kern_vscnprintf. */
	scnprintf(buf, sizeof(buf), "[<%08lx>]%pS\n", addr, (void *)addr);
}

/* The stack printer over this very stack: the printing is the same for
 * any task. */
static void run_printer(void *arg)
{
	preempt_disable();
	*(unsigned long *)arg = stack_pointer();
	show_stack(current, NULL, "");
	preempt_enable();
}

static unsigned long depth_of(void (*fn)(void *))
{
	unsigned long from = 0;
	unsigned long lowest = deepest_write(fn, &from);

	return from > lowest ? from - lowest : 0;
}

static ssize_t run_write(struct file *file, const char __user *ubuf,
			 size_t count, loff_t *ppos)
{
	unsigned long caller, pass, formatter, printer, flags;
	int cpu = raw_smp_processor_id();

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	caller = (unsigned long)task_stack_page(current) + THREAD_SIZE -
		 stack_pointer();
	pass = depth_of(run_pass);
	local_irq_save(flags);
	formatter = depth_of(run_formatter);
	printer = depth_of(run_printer);
	local_irq_restore(flags);
	pr_info("vorn_stack: cpu %d thread_size %lu caller %lu pass %lu formatter %lu printer %lu\n",
		cpu, (unsigned long)THREAD_SIZE, caller, pass, formatter,
		printer);
	return count;
}

static const struct file_operations run_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = run_write,
	.llseek = no_llseek,
};

static int __init vorn_stack_init(void)
{
	dir = debugfs_create_dir("vorn_stack", NULL);
	debugfs_create_file("run", 0200, dir, NULL, &run_fops);
	return 0;
}

static void __exit vorn_stack_exit(void)
{
	debugfs_remove_recursive(dir);
}

module_init(vorn_stack_init);
module_exit(vorn_stack_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The kernel stack a snapshot pass takes, measured");
