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

/* The register block: one record for the twelve control registers, then
 * for each general register its own and a separator, a line end after
 * every fourth. */
#define KS_REGS_LINES                                                          \
	"NIP : <0x%08lx> LR: <0x%08lx> CTR : <0x%08lx> MSR : "                 \
	"<0x%08lx>\nORIG : <0x%08lx> XER : <0x%08lx> CCR : <0x%08lx> "         \
	"MQ : <0x%08lx>\nTRAP: <0x%08lx> DAR : <0x%08lx> DSISR: "              \
	"<0x%08lx> RESULT: <0x%08lx>\n"
#define KS_GPR_ENTRY "GPR%02u: <0x%08lx>"
static constexpr uint32_t k_regs_records = 1 + 2 * 32;
static constexpr uint32_t k_regs_least = ks_print_least_len(KS_REGS_LINES) +
					 32 * ks_print_least_len(KS_GPR_ENTRY) +
					 8 * ks_print_least_len("\n") +
					 24 * ks_print_least_len(" ");

void show_task_regs(struct pt_regs *regs)
{
	if (!regs) {
		ks_print("No related regs info\n");
		return;
	}
	/* Into a region that refuses the writer's records: the 65 of them
	 * at once, as they would be one by one, without reading the frame. */
	if (ks_print_refused_block(k_regs_records, k_regs_least))
		return;
	const struct ks_frame *f = ks_frame_of(regs);
	ks_print(KS_REGS_LINES, (unsigned long)f->nip, (unsigned long)f->link,
		 (unsigned long)f->ctr, (unsigned long)f->msr,
		 (unsigned long)f->orig_gpr3, (unsigned long)f->xer,
		 (unsigned long)f->ccr, (unsigned long)f->mq,
		 (unsigned long)f->trap, (unsigned long)f->dar,
		 (unsigned long)f->dsisr, (unsigned long)f->result);
	for (unsigned int i = 0; i < 32; i++) {
		ks_print(KS_GPR_ENTRY, i, (unsigned long)f->gpr[i]);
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
	int dying = is_ks_dying();
	struct pt_regs *regs = dying ? fiq_get_regs() : kern_task_regs(task);
	/* The task's own saved frame is its entry from user space: its gpr1
	 * is the user stack pointer, where no kernel trace starts. Outside
	 * the dying state the trace starts from this reporter's position. */
	unsigned long sp = dying && regs ? ks_frame_of(regs)->gpr[1] : 0;

	ks_print("<task on cpu>\n");
	show_task_info(task);
	show_regs_unless_dead(task, regs);
	ks_print("</task on cpu>\n");
	ks_print("<stack>\n");
	show_task_stack(task, sp);
	ks_print("</stack>\n");
}
