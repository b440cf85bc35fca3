/* What can be read of a task on a CPU that no longer answers: its saved
 * kernel stack pointer, its saved registers, a symbolic trace and a raw
 * window of its kernel stack. The stack memory is read through the host's
 * fault-tolerant read: a dying CPU's saved pointer can be garbage. */
#include "ks_core.h"
#include "ks_frame.h"
#include "ks_kernel.h"

#define KS_TRACE_ENTRIES 32
#define KS_THREAD_SIZE 8192u
#define KS_DUMP_MAX 1024u
#define KS_DUMP_ROW 16u /* bytes; rows are counted with >> 4 */

void show_kern_regs_info(struct task_struct *task)
{
	ks_print("<deaded core last cpu context>\n");
	ks_print("ksp: %08lx\n", kern_task_ksp(task));
	ks_print("</deaded core last cpu context>\n");
}

void show_user_regs_info(struct task_struct *task)
{
	struct pt_regs *regs = kern_task_regs(task);
	if (!regs)
		return;
	const struct ks_frame *f = ks_frame_of(regs);
	ks_print("<deaded core user regs info>\n");
	for (unsigned int k = 0; k < 16; k++)
		ks_print("gpr%d : %08lx gpr%d : %08lx\n", (int)(2 * k),
			 (unsigned long)f->gpr[2 * k], (int)(2 * k + 1),
			 (unsigned long)f->gpr[2 * k + 1]);
	ks_print("nip : %08lx msr : %08lx\n", (unsigned long)f->nip,
		 (unsigned long)f->msr);
	ks_print("orig_gpr3 : %08lx ctr : %08lx\n", (unsigned long)f->orig_gpr3,
		 (unsigned long)f->ctr);
	ks_print("link : %08lx xer : %08lx\n", (unsigned long)f->link,
		 (unsigned long)f->xer);
	ks_print("ccr : %08lx mq : %08lx\n", (unsigned long)f->ccr,
		 (unsigned long)f->mq);
	ks_print("trap : %08lx dar : %08lx\n", (unsigned long)f->trap,
		 (unsigned long)f->dar);
	ks_print("dsisr : %08lx result : %08lx\n", (unsigned long)f->dsisr,
		 (unsigned long)f->result);
	ks_print("</deaded core user regs info>\n");
}

void dump_stack_snapshot(struct task_struct *task)
{
	unsigned long trace[KS_TRACE_ENTRIES];
	__builtin_memset(trace, 0, sizeof(trace));

	const char *version = kern_uts_version();
	ks_print("CPU:%u PID:%d Comm:%s %s %.*s\n", kern_task_cpu(task),
		 kern_task_pid(task), kern_task_comm(task), kern_uts_release(),
		 (int)__builtin_strlen(version), version);

	unsigned int n =
		kern_stack_trace_save_tsk(task, trace, KS_TRACE_ENTRIES, 0);
	for (unsigned int i = 0; i < n && i < KS_TRACE_ENTRIES; i++) {
		if ((uint32_t)trace[i] == 0xffffffffu)
			break;
		ks_print("[<%08lx>]%pS\n", trace[i],
			 reinterpret_cast<void *>(trace[i]));
	}
}

struct ks_dump_window {
	uint32_t begin;
	uint32_t rows;
};

/* The window of the raw dump around ksp, inside the 8 KiB block that holds
 * it: from ksp - start_off (16-aligned down, not below the block) to
 * ksp + end_off (16-aligned up, not past the block's end), at most 1 KiB.
 * Worked in 64 bits so that a pointer below start_off or in the topmost
 * block of the address space cannot wrap the window out of its block; for
 * every other pointer this is the 32-bit arithmetic exactly. */
static struct ks_dump_window dump_window(uint32_t ksp, uint32_t start_off,
					 uint32_t end_off)
{
	const uint64_t sp = ksp;
	const uint64_t block = sp & ~(uint64_t)(KS_THREAD_SIZE - 1);
	uint64_t low = sp >= start_off ? (sp - start_off) & ~(uint64_t)15 : 0;
	uint64_t begin = low > block ? low : block;

	uint64_t end = (sp + end_off + 15) & ~(uint64_t)15;
	uint64_t block_end =
		(sp + KS_THREAD_SIZE - 1) & ~(uint64_t)(KS_THREAD_SIZE - 1);
	if (block_end < end)
		end = block_end;
	if (begin + KS_DUMP_MAX < end)
		end = begin + KS_DUMP_MAX;

	struct ks_dump_window w;
	w.begin = (uint32_t)begin;
	w.rows = end > begin ? (uint32_t)((end - begin) >> 4) : 0;
	return w;
}

void dump_kernel_stack(struct task_struct *task, unsigned long start_off,
		       unsigned long end_off)
{
	uint32_t ksp = (uint32_t)kern_task_ksp(task);
	if (ksp == 0)
		return;
	if (start_off == 0 && end_off == 0) {
		ks_print("====%s begin dump 0x%px,len 0x%lx:\n",
			 "dump_kernel_stack",
			 reinterpret_cast<void *>((uintptr_t)ksp), 0ul);
		return;
	}

	struct ks_dump_window w =
		dump_window(ksp, (uint32_t)start_off, (uint32_t)end_off);
	ks_print("====%s begin dump 0x%px,len 0x%lx:\n", "dump_kernel_stack",
		 reinterpret_cast<void *>((uintptr_t)w.begin),
		 (unsigned long)w.rows * KS_DUMP_ROW);

	bool in_zero_run = false;
	for (uint32_t row = 0; row < w.rows; row++) {
		uint32_t p = w.begin + row * KS_DUMP_ROW;
		void *at = reinterpret_cast<void *>((uintptr_t)p);
		uint32_t words[4];
		if (kern_copy_from_kernel_nofault(words, p, sizeof(words)) !=
		    0) {
			ks_print("%px: unreadable\n", at);
			in_zero_run = false;
			continue;
		}
		if (words[0] | words[1] | words[2] | words[3]) {
			ks_print("%px:", at);
			for (uint32_t word : words)
				ks_print(" %08lx", (unsigned long)word);
			ks_print("\n");
			in_zero_run = false;
		} else if (!in_zero_run) {
			ks_print("%px: 0 0 0 0 ...\n", at);
			in_zero_run = true;
		}
	}
}
