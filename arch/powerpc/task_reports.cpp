/* What a snapshot says about one task: its status line, the register block
 * of a saved PowerPC frame, and its kernel stack trace (printed by the
 * host's stack printer). */
#include "ks_core.h"
#include "ks_frame.h"
#include "ks_host.h"
#include "ks_kernel.h"

void show_task_info(struct task_struct *task)
{
	if (!task) {
		kern_log(KS_LOGLEVEL_ERR, "%s : Invalid argument!\n",
			 "show_task_info");
		return;
	}
	ks_print("TASK: [pid %d], [tgid %d], [%s] [state %c] [policy %u] "
		 "[cpu %u]\n",
		 kern_task_pid(task), kern_task_tgid(task),
		 kern_task_comm(task), get_task_state(task),
		 kern_task_policy(task), kern_task_cpu(task));
}

void show_task_regs(struct pt_regs *regs)
{
	if (!regs) {
		ks_print("No related regs info\n");
		return;
	}
	const struct ks_frame *f = ks_frame_of(regs);
	ks_print("NIP : <0x%08lx> LR: <0x%08lx> CTR : <0x%08lx> MSR : "
		 "<0x%08lx>\nORIG : <0x%08lx> XER : <0x%08lx> CCR : <0x%08lx> "
		 "MQ : <0x%08lx>\nTRAP: <0x%08lx> DAR : <0x%08lx> DSISR: "
		 "<0x%08lx> RESULT: <0x%08lx>\n",
		 (unsigned long)f->nip, (unsigned long)f->link,
		 (unsigned long)f->ctr, (unsigned long)f->msr,
		 (unsigned long)f->orig_gpr3, (unsigned long)f->xer,
		 (unsigned long)f->ccr, (unsigned long)f->mq,
		 (unsigned long)f->trap, (unsigned long)f->dar,
		 (unsigned long)f->dsisr, (unsigned long)f->result);
	for (unsigned int i = 0; i < 32; i++) {
		ks_print("GPR%02u: <0x%08lx>", i, (unsigned long)f->gpr[i]);
		if ((i + 1) % 4 == 0)
			ks_print("\n");
		else
			ks_print(" ");
	}
}

void show_task_stack(struct task_struct *task, unsigned long sp)
{
	if (!task) {
		ks_print("task null\n");
		return;
	}
	if (sp != 0) {
		kern_show_stack(task, sp);
		return;
	}
	if (task == kern_current()) {
		/* 0: from the reporter's own stack position. */
		kern_show_stack(task, 0);
		return;
	}
	kern_show_stack(task, kern_task_ksp(task));
}

static void show_regs_unless_dead(struct task_struct *task,
				  struct pt_regs *regs)
{
	if (kern_task_state(task) == KS_TASK_DEAD)
		kern_log(KS_LOGLEVEL_ERR, "This task is in TASK_DEAD state!\n");
	else
		show_task_regs(regs);
}

void hook_task_info(void *arg)
{
	struct task_struct *task = static_cast<struct task_struct *>(arg);
	if (!task) {
		kern_log(KS_LOGLEVEL_ERR, "%s : Invalid argument!\n",
			 "hook_task_info");
		return;
	}
	/* The task running the pass is reported by its CPU's block. */
	if (task == kern_current())
		return;
	struct pt_regs *regs = kern_task_regs(task);
	show_task_info(task);
	show_regs_unless_dead(task, regs);
	show_task_stack(task, 0);
}

void hook_on_cpu_task(void *arg)
{
	(void)arg;
	struct task_struct *task = kern_current();
	const bool dying = is_ks_dying() == 1;
	struct pt_regs *regs = dying ? fiq_get_regs() : kern_task_regs(task);
	/* In the dying state the trace starts where the fast interrupt
	 * stopped the CPU. Otherwise the task's saved frame is where it last
	 * entered the kernel from user space, and its gpr1 a user stack
	 * address: the trace starts from the reporter's own position. */
	unsigned long sp = dying && regs ? ks_frame_of(regs)->gpr[1] : 0;

	ks_print("<task on cpu>\n");
	show_task_info(task);
	show_regs_unless_dead(task, regs);
	ks_print("</task on cpu>\n");
	ks_print("<stack>\n");
	show_task_stack(task, sp);
	ks_print("</stack>\n");
}
