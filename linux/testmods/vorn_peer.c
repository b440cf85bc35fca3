// SPDX-License-Identifier: GPL-2.0
/*
 * A snapshot timed against the kernel's own all-task dump and against a
 * floor. A write of a run number to the root-only file debugfs
 * "vorn_peer/run" times, with sched_clock on the writing CPU, one
 * ksnapshot_info(), then the floor, then one handle_sysrq('t'), and logs
 * the three under that number.
 *
 * The floor is the work of a snapshot with no module in between: the same
 * records, formatted with the same formats into a zeroed 440-byte buffer
 * on the stack and appended with the same zarn_write() path, into a
 * region of the same store ("peer_floor", created anew for each run), the
 * same host services (console level, time of day, module list, lock-up
 * diagnostics) and the kernel's own stack printer with the store's mirror
 * on, over the same threads in the same order under the task-list lock,
 * with preemption disabled throughout. What a snapshot costs beyond it is
 * the module's own share: its hook chains, its record writer's calls and
 * the glue between its core and the kernel.
 *
 * The sleeping threads are vorn_sleepers', so that this module and
 * vorn_snapshot can be unloaded and loaded again between runs (a load
 * takes one snapshot) while the sleepers stay.
 *
 * On a one-CPU machine the snapshot's time is the time CPU 0 spends with
 * preemption disabled: the whole pass runs inside one such section.
 */
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/rtc.h>
#include <linux/sched.h>
#include <linux/sched/clock.h>
#include <linux/sched/debug.h>
#include <linux/sched/signal.h>
#include <linux/string.h>
#include <linux/sysrq.h>
#include <linux/version.h>

#include "ks_api.h"
#include "ks_host.h"
#include "zarn_print.h"

/* The record writer's buffer. */
#define PEER_RECORD_SIZE 440

static unsigned int floor_kib = 4096;
module_param(floor_kib, uint, 0400);
MODULE_PARM_DESC(
	floor_kib,
	"Size of the floor's region in KiB (the snapshot's log_size).");

static struct dentry *dir;

/* ---- the floor ---------------------------------------------------------- */

static int floor_id = -1;

static __printf(1, 2) void floor_print(const char *fmt, ...)
{
	char buf[PEER_RECORD_SIZE];
	va_list args;
	int n;

	memset(buf, 0, sizeof(buf));
	va_start(args, fmt);
	n = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (n > 0)
		zarn_write(floor_id, buf, n);
}

static unsigned int task_state_word(const struct task_struct *t)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0)
	return READ_ONCE(t->__state);
#else
	return READ_ONCE(t->state);
#endif
}

/* The snapshot's state letter: the highest bit of the low seven state
 * bits or'ed with exit_state. */
static char state_letter(const struct task_struct *t)
{
	unsigned int s = (task_state_word(t) & 0x7f) | READ_ONCE(t->exit_state);
	int bit = fls(s);

	if (!bit)
		return 'R';
	return bit > 8 ? '?' : "RSDTtXZPI"[bit];
}

static void floor_task_line(struct task_struct *t)
{
	floor_print("TASK: [pid %d], [tgid %d], [%s] [state %c] [policy %u] "
		    "[cpu %u]\n",
		    t->pid, t->tgid, t->comm, state_letter(t), t->policy,
		    task_cpu(t));
}

static void floor_regs(const struct pt_regs *r)
{
	unsigned int i;

	if (!r) {
		floor_print("No related regs info\n");
		return;
	}
	floor_print(
		"NIP : <0x%08lx> LR: <0x%08lx> CTR : <0x%08lx> MSR : "
		"<0x%08lx>\nORIG : <0x%08lx> XER : <0x%08lx> CCR : <0x%08lx> "
		"MQ : <0x%08lx>\nTRAP: <0x%08lx> DAR : <0x%08lx> DSISR: "
		"<0x%08lx> RESULT: <0x%08lx>\n",
		r->nip, r->link, r->ctr, r->msr, r->orig_gpr3, r->xer, r->ccr,
		r->mq, r->trap, r->dar, r->dsisr, r->result);
	for (i = 0; i < 32; i++) {
		floor_print("GPR%02u: <0x%08lx>", i, r->gpr[i]);
		if ((i + 1) % 4 == 0)
			floor_print("\n");
		else
			floor_print(" ");
	}
}

static void floor_regs_unless_dead(struct task_struct *t,
				   const struct pt_regs *r)
{
	if (task_state_word(t) == TASK_DEAD)
		pr_err("This task is in TASK_DEAD state!\n");
	else
		floor_regs(r);
}

static void floor_stack(struct task_struct *t, unsigned long *sp)
{
	zarn_print_begin();
	show_stack(t, sp, "");
	zarn_print_end();
}

static void floor_time(void)
{
	struct vorn_time_snapshot ts = {};
	struct rtc_time tm;
	u64 ns = sched_clock();

	floor_print("<time>\n");
	if (do_gettimeofday_snapshot(&ts) & 1)
		floor_print("Time is updating\n");
	rtc_time64_to_tm(ts.tv_sec, &tm);
	floor_print(
		"[%04d.%02d.%02d %02d:%02d:%02d-%ld]\nsched_clock : %lluns\n",
		tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
		tm.tm_min, tm.tm_sec, (long)ts.tv_usec, (unsigned long long)ns);
	floor_print("</time>\n");
}

/* One thread's entry, as the per-task chain writes it: the lock-up
 * diagnostics, and for any thread but the running one its status line,
 * register block and trace. 1 when it has an entry. */
static unsigned int floor_thread(struct task_struct *t)
{
	show_softlockup_info(t);
	show_ilockdep_info(t);
	if (t == current)
		return 0;
	floor_task_line(t);
	floor_regs_unless_dead(t, READ_ONCE(t->thread.regs));
	floor_stack(t, (unsigned long *)READ_ONCE(t->thread.ksp));
	return 1;
}

/* The CPU block and the main block of a pass on CPU 0, every record in
 * the pass's order, into the floor's region; the number of thread
 * entries. */
static unsigned int run_floor(void)
{
	struct task_struct *p, *t;
	unsigned int entries = 0;
	int cpu, prev;

	preempt_disable();
	cpu = smp_processor_id();
	prev = set_zarn_region(floor_id);

	floor_print("<cpu info cpu_id = %d>\n", cpu);
	set_console_level(0);
	floor_time();
	floor_print("<task on cpu>\n");
	floor_task_line(current);
	floor_regs_unless_dead(current, current->thread.regs);
	floor_print("</task on cpu>\n");
	floor_print("<stack>\n");
	floor_stack(current, NULL);
	floor_print("</stack>\n");
	floor_print("</cpu info cpu_id = %d>\n", cpu);

	floor_print("<vorn_snapshot log_size=%u>\n", floor_kib);
	set_console_level(0);
	floor_time();
	floor_print("<module list>\n");
	if (lsmod_print(0) != 0)
		floor_print("lsmod error\n");
	floor_print("</module list>\n");
	floor_print("<task info>\n");
	if (!get_tasklist_trylock()) {
		floor_print("tasklist_lock is held by someone else.\n");
	} else {
		for (p = next_task(&init_task); p != &init_task;
		     p = next_task(p)) {
			t = p;
			do {
				entries += floor_thread(t);
				t = next_thread(t);
			} while (t != p);
		}
		put_tasklist_lock();
	}
	floor_print("</task info>\n");

	restore_zarn_region(prev);
	preempt_enable();
	return entries;
}

/* A region of its own for each run, the size of the snapshot's main
 * region: created anew, it starts empty. */
static int new_floor_region(void)
{
	struct zarn_region_desc desc = {};

	strscpy(desc.name, "peer_floor", sizeof(desc.name));
	desc.size = floor_kib * 1024;
	desc.owner = THIS_MODULE;
	return zarn_create_region(&desc);
}

/* ---- the run ------------------------------------------------------------ */

static ssize_t run_write(struct file *file, const char __user *ubuf,
			 size_t count, loff_t *ppos)
{
	u64 t0, t1, t2, t3;
	unsigned int entries, run;
	int cpu = raw_smp_processor_id();
	int r;

	/* Root's file mode is not enough: a descriptor passed on would do. */
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	r = kstrtouint_from_user(ubuf, count, 10, &run);
	if (r)
		return r;
	floor_id = new_floor_region();
	if (floor_id < 0)
		return floor_id;
	t0 = sched_clock();
	ksnapshot_info();
	t1 = sched_clock();
	entries = run_floor();
	t2 = sched_clock();
	handle_sysrq('t');
	t3 = sched_clock();
	pr_info("vorn_peer: run %u cpu %d snapshot_ns %llu floor_ns %llu floor_entries %u sysrq_t_ns %llu\n",
		run, cpu, t1 - t0, t2 - t1, entries, t3 - t2);
	return count;
}

static const struct file_operations run_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = run_write,
	.llseek = no_llseek,
};

static int __init vorn_peer_init(void)
{
	if (!floor_kib || floor_kib > 4096)
		return -EINVAL;
	dir = debugfs_create_dir("vorn_peer", NULL);
	debugfs_create_file("run", 0200, dir, NULL, &run_fops);
	return 0;
}

static void __exit vorn_peer_exit(void)
{
	debugfs_remove_recursive(dir);
}

module_init(vorn_peer_init);
module_exit(vorn_peer_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("A timed snapshot against its floor and sysrq t");
MODULE_IMPORT_NS(VORN_DEBUG_KSNAPSHOT);
