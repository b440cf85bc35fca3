/* Laying down a simulated task's kernel stack, and the registers a fast
 * interrupt finds on a CPU.
 *
 * Layout of one 8 KiB stack, from the top down:
 *
 *	top - 176 .. top	pt_regs (user tasks; zero for kernel threads),
 *				saved on entry from user space: gpr1 is the
 *				user stack pointer
 *	top - 192		outermost frame: back chain 0, return address
 *				into ret_from_syscall (with the "regshere"
 *				marker) or ret_from_kernel_thread
 *	...			the saved chain, down to thread.ksp
 *	ksp - 64 ...		the live chain's own frames, whose outermost
 *				one chains into the first frame it shares
 *				with the saved chain
 *	below those		one sim_cpu_spin frame chained to the live one
 *	base			STACK_END_MAGIC
 *
 * Each frame is as PowerPC 32-bit code leaves it: the back chain at sp,
 * the return address into the frame's own function at sp + 4 (stored
 * there by its callee), then saved registers. Frame sizes and the words in
 * them are fixed by the function and the pid, so the same set gives the
 * same stacks. */
#include <cstring>

#include "call_chains.h"
#include "stack_area.h"
#include "symbols.h"
#include "task_extra.h"

namespace sim
{

namespace
{

constexpr uint32_t k_stack_end_magic = 0x57ac6e9d;
constexpr uint32_t k_regs_marker = 0x72656773; /* "regs" */
constexpr uint32_t k_frame_overhead = 16;
/* Between the saved chain and the live one, and below the live one. */
constexpr uint32_t k_chain_gap = 64;
constexpr uint32_t k_spin_frame_size = 32;

constexpr uint32_t k_msr_kernel = 0x00029000; /* CE | EE | ME */
constexpr uint32_t k_msr_kernel_irqs_off = 0x00021000;
constexpr uint32_t k_msr_user = 0x0002d000; /* ... | PR */
constexpr uint32_t k_trap_syscall = 0xc00;
constexpr uint32_t k_trap_critical = 0x100;

/* A small fixed generator: the same pid always gives the same words. */
struct word_source {
	uint64_t s;

	explicit word_source(uint64_t seed)
	    : s(seed * 0x9e3779b97f4a7c15ull + 1)
	{
	}

	uint32_t next()
	{
		uint64_t z = (s += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return (uint32_t)((z ^ (z >> 31)) >> 16);
	}

	uint32_t below(uint32_t n)
	{
		return next() % n;
	}
};

uint32_t frame_size(const char *function)
{
	/* 16 to 96 bytes, a multiple of 16 as the ABI keeps the stack. */
	return k_frame_overhead * (1 + (call_site(function) >> 2) % 6);
}

/* What a saved register of kernel code holds: nothing, a count, a
 * pointer into kernel data or into this stack. */
uint32_t kernel_word(word_source &w, uint32_t base)
{
	switch (w.below(5)) {
	case 0:
	case 1:
		return 0;
	case 2:
		return w.below(256);
	case 3:
		return 0xc2000000u + (w.below(0x1d000000u) & ~7u);
	default:
		return base + (w.below(k_thread_size) & ~15u);
	}
}

uint32_t user_word(word_source &w)
{
	switch (w.below(4)) {
	case 0:
		return 0;
	case 1:
		return w.below(4096);
	case 2:
		return 0x10000000u + (w.below(0x00400000u) & ~3u);
	default:
		return 0xbf800000u + (w.below(0x00800000u) & ~15u);
	}
}

void write_frame(uint32_t sp, uint32_t size, uint32_t back_chain,
		 const char *function, uint32_t base, word_source &w, bool fill)
{
	stack_write_word(sp, back_chain);
	stack_write_word(sp + 4, call_site(function));
	for (uint32_t off = 8; off < size; off += 4)
		stack_write_word(sp + off, fill ? kernel_word(w, base) : 0);
}

/* The user stack pointer a thread entered the kernel with: near the top of
 * a 32-bit PowerPC process's address space (below 0xc0000000, its
 * TASK_SIZE), 16-byte aligned, a stack of its own for each thread. The
 * kernel's stack printer, given it, finds no kernel stack there. */
uint32_t user_stack_pointer(const task_struct *t)
{
	return 0xbf800000u + (((uint32_t)t->pid * 0x2f30u) & 0x007ffff0u);
}

void fill_user_regs(pt_regs *r, const task_struct *t, int nr, word_source &w)
{
	memset(r, 0, sizeof(*r));
	r->gpr[0] = (uint32_t)nr;
	r->gpr[1] = user_stack_pointer(t);
	/* The thread pointer (TLS) of this thread. */
	r->gpr[2] = 0xb7e00000u + (((uint32_t)t->pid << 12) & 0x000ff000u) +
		    0x7470u;
	r->gpr[3] = w.below(2) ? 3 + w.below(20) : user_word(w);
	for (int i = 4; i <= 12; i++)
		r->gpr[i] = user_word(w);
	/* The small data area of the process. */
	r->gpr[13] = 0x10030000u + (((uint32_t)t->tgid << 6) & 0xfff0u);
	for (int i = 14; i < 32; i++)
		r->gpr[i] = user_word(w);
	uint32_t libc = 0x0fd00000u;
	r->nip = libc + (((uint32_t)nr * 0x1a4cu + 0x40u * (uint32_t)t->tgid) &
			 0x000ffffcu);
	r->link = libc + (w.below(0x00100000u) & ~3u);
	r->ctr = libc + (w.below(0x00100000u) & ~3u);
	r->msr = k_msr_user;
	r->orig_gpr3 = r->gpr[3];
	r->xer = 0x20000000u;
	r->ccr = 0x24000422u;
	r->trap = k_trap_syscall;
}

size_t common_suffix(const std::vector<const char *> &a,
		     const std::vector<const char *> &b)
{
	size_t k = 0;
	while (k < a.size() && k < b.size() &&
	       strcmp(a[a.size() - 1 - k], b[b.size() - 1 - k]) == 0)
		k++;
	return k;
}

laid_frame laid(uint32_t sp, const char *function)
{
	return laid_frame{sp, call_site(function), function};
}

} // namespace

void lay_task_stack(task_struct *t)
{
	task_extra *x = t->extra;
	const uint32_t base = x->stack_base;
	const uint32_t top = base + k_thread_size;
	const bool user = x->kind == task_kind::user && x->idle_cpu < 0;
	call_chains c =
		choose_chains(t, user ? task_kind::user : task_kind::kernel,
			      x->wait, x->idle_cpu);
	word_source w((uint64_t)(uint32_t)t->pid << 8 |
		      (uint64_t)(x->idle_cpu + 1));

	stack_write_word(base, k_stack_end_magic);

	/* The saved chain, outermost frame first. */
	const size_t n = c.saved.size();
	std::vector<uint32_t> sps(n);
	const uint32_t outer_sp =
		top - (uint32_t)sizeof(pt_regs) - k_frame_overhead;
	sps[n - 1] = outer_sp;
	for (size_t i = n - 1; i-- > 0;)
		sps[i] = sps[i + 1] - frame_size(c.saved[i]);
	x->saved.clear();
	for (size_t i = 0; i < n; i++) {
		bool outermost = i == n - 1;
		write_frame(sps[i],
			    outermost ? k_frame_overhead : sps[i + 1] - sps[i],
			    outermost ? 0 : sps[i + 1], c.saved[i], base, w,
			    !outermost);
		x->saved.push_back(laid(sps[i], c.saved[i]));
	}
	if (user) {
		stack_write_word(outer_sp + 8, k_regs_marker);
		auto *regs = static_cast<pt_regs *>(
			stack_host_pointer(outer_sp + k_frame_overhead));
		pt_regs r;
		fill_user_regs(&r, t, c.syscall_nr, w);
		stack_write(outer_sp + k_frame_overhead, &r, sizeof(r));
		t->thread.regs = regs;
	} else {
		t->thread.regs = nullptr;
	}
	t->thread.ksp = sps[0];

	/* The live chain's own frames below, chained into the shared part. */
	const size_t shared = common_suffix(c.saved, c.live);
	const size_t own = c.live.size() - shared;
	const uint32_t joint = shared ? sps[n - shared] : 0;
	std::vector<uint32_t> lsps(own);
	uint32_t cursor = sps[0] - k_chain_gap;
	for (size_t j = own; j-- > 0;) {
		cursor -= frame_size(c.live[j]);
		lsps[j] = cursor;
	}
	x->live.clear();
	for (size_t j = 0; j < own; j++) {
		uint32_t next = j + 1 < own ? lsps[j + 1] : joint;
		write_frame(lsps[j], frame_size(c.live[j]), next, c.live[j],
			    base, w, true);
		x->live.push_back(laid(lsps[j], c.live[j]));
	}
	for (size_t i = n - shared; i < n; i++)
		x->live.push_back(x->saved[i]);
	x->live_sp = own ? lsps[0] : joint;

	const uint32_t lowest = own ? lsps[0] : sps[0];
	x->spin_sp = lowest - k_chain_gap - k_spin_frame_size;
	write_frame(x->spin_sp, k_spin_frame_size, x->live_sp, "sim_cpu_spin",
		    base, w, true);
}

void fill_interrupted_frame(pt_regs *out, const task_struct *t, int cpu,
			    bool spinning)
{
	memset(out, 0, sizeof(*out));
	out->msr = spinning ? k_msr_kernel_irqs_off : k_msr_kernel;
	out->trap = k_trap_critical;
	out->xer = 0x20000000u;
	if (!t) {
		out->nip =
			pc_inside(spinning ? "sim_cpu_spin" : "arch_cpu_idle");
		return;
	}
	const task_extra *x = t->extra;
	word_source w(((uint64_t)(uint32_t)t->pid << 8 | (uint64_t)cpu) ^
		      0x5a5a5a5aull);
	const uint32_t base = x->stack_base;
	bool have_stack = task_has_stack(t) && !x->live.empty();

	if (have_stack) {
		out->gpr[1] = spinning ? x->spin_sp : x->live_sp;
		out->nip = spinning ? pc_inside("sim_cpu_spin")
				    : pc_inside(x->live[0].function);
		if (spinning)
			out->link = x->live[0].lr;
		else if (x->live.size() > 1)
			out->link = x->live[1].lr;
	} else {
		out->gpr[1] = (uint32_t)t->thread.ksp;
		out->nip = pc_inside(spinning ? "sim_cpu_spin" : "schedule");
	}
	/* r2 holds current on 32-bit PowerPC: a made-up address of the
	 * task in kernel memory. */
	out->gpr[2] = 0xc1000000u + (((uint32_t)t->pid * 0x620u) & 0x00fffff0u);
	for (int i = 3; i < 32; i++)
		out->gpr[i] = i == 13 ? 0 : kernel_word(w, base);
	out->orig_gpr3 = out->gpr[3];
	out->ctr = call_site("schedule_timeout");
	out->ccr = 0x28002082u;
}

} // namespace sim
