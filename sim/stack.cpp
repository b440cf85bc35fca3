/* The kernel's stack services over simulated stacks: the PowerPC stack
 * printer, the saved-trace walk and the fault-tolerant read.
 *
 * Both walks follow the back chain as arch/powerpc does: at each stack
 * pointer the word at sp is the caller's frame and the word at sp + 4 the
 * return address into this frame's function. A walk stops at a zero back
 * chain, at a stack pointer that is not word-aligned or whose frame
 * overhead does not lie inside the task's own stack (which also covers an
 * unmapped one), and after 64 frames. Frames are read first and printed
 * afterwards, so that the stack is not held while the text goes out. */
#include <cstring>

#include "host_meter.h"
#include "sim_internal.h"
#include "stack_area.h"
#include "task_extra.h"

namespace
{

constexpr unsigned int k_max_frames = 64;
constexpr uint32_t k_frame_overhead = 16;

struct frame_word_pair {
	uint32_t sp;
	uint32_t lr;
};

bool frame_inside(const task_struct *t, unsigned long sp)
{
	unsigned long base = t->extra->stack_base;
	return sp != 0 && sp % 4 == 0 && sp >= base &&
	       sp <= base + sim::k_thread_size - k_frame_overhead;
}

unsigned int walk_frames(const task_struct *t, unsigned long sp,
			 frame_word_pair *out, unsigned int max)
{
	sim::host_meter_scope meter(sim::host_cost::stack_walk);
	/* Every frame lies in the task's own stack: pinned once for all. */
	sim::stack_pin stack(t->extra->stack_base);
	unsigned int n = 0;
	while (n < max && frame_inside(t, sp)) {
		uint32_t words[2];
		if (!stack.read(sp, words, sizeof(words)))
			break;
		out[n].sp = (uint32_t)sp;
		out[n].lr = words[1];
		n++;
		sp = words[0];
	}
	return n;
}

/* Where a walk of t starts when the caller gives no stack pointer. */
unsigned long start_of(const task_struct *t, unsigned long sp)
{
	if (sp != 0)
		return sp;
	if (t == sim::current_here())
		return t->extra->live_sp;
	return t->thread.ksp;
}

} // namespace

void kern_show_stack(struct task_struct *t, unsigned long sp)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!t)
		t = sim::current_here();
	if (!t || !sim::task_usable(t, "kern_show_stack"))
		return;
	/* As try_get_task_stack() fails for a task whose stack is gone. */
	if (!sim::task_has_stack(t))
		return;

	frame_word_pair frames[k_max_frames];
	unsigned int n = walk_frames(t, start_of(t, sp), frames, k_max_frames);

	/* The lines arch/powerpc's show_stack() prints, in its own form. */
	sim_host_print("Call Trace:\n");
	for (unsigned int i = 0; i < n; i++)
		sim_host_print("[%08lx] [%08lx] %pS\n",
			       (unsigned long)frames[i].sp,
			       (unsigned long)frames[i].lr,
			       (void *)(uintptr_t)frames[i].lr);
}

unsigned int kern_stack_trace_save_tsk(struct task_struct *t,
				       unsigned long *store, unsigned int size,
				       unsigned int skip)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!sim::task_usable(t, "kern_stack_trace_save_tsk") ||
	    !sim::task_has_stack(t) || !store)
		return 0;

	frame_word_pair frames[k_max_frames];
	unsigned int n = walk_frames(t, start_of(t, 0), frames, k_max_frames);
	unsigned int stored = 0;
	for (unsigned int i = skip; i < n && stored < size; i++)
		store[stored++] = frames[i].lr;
	return stored;
}

int kern_copy_from_kernel_nofault(void *dst, unsigned long src, size_t len)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (len == 0)
		return 0;
	if (src + len < src)
		return -KS_EFAULT;
	sim::host_meter_scope meter(sim::host_cost::stack_walk);
	return sim::stack_read(src, dst, len) ? 0 : -KS_EFAULT;
}
