/* The fast interrupt: request_fiq() / free_fiq() / fiq_get_regs() of the
 * host, delivery to a CPU (at once or armed at its k-th interrupt point of
 * a kind), and taking it at an interrupt point: nested on the CPU's own
 * thread, with the interrupted frame saved, interrupts disabled and the
 * CPU in NMI-class interrupt context until the handler returns. It is
 * taken whatever the CPU is doing: in a pass, with interrupts disabled,
 * while hung, inside another fast interrupt. */
#include <cstring>

#include "cpu_state.h"
#include "klog.h"
#include "ks_frame.h"
#include "ks_module_info.h"
#include "machine.h"

/* A host built without the task part has no interrupted frames to save;
 * the handler then finds a zeroed frame. */
const struct pt_regs *sim_interrupted_frame(int cpu) __attribute__((weak));

namespace sim
{

namespace
{

std::atomic<fiq_handler_t> installed{nullptr};
/* The module code the installed handler belongs to (sim_module_text() at
 * the request). */
std::atomic<unsigned long> installed_text{0};
std::atomic<int> request_result{0};
/* The CPU deliver_fiq_on_install() names, -1 for none. */
std::atomic<int> deliver_on_install{-1};
std::atomic<int> free_result{0};
/* Handler runs under way on all CPUs; free_fiq() waits for them. */
std::atomic<int> handlers_running{0};
thread_local int handlers_on_this_thread = 0;

/* One fast interrupt asked to come without a frame takes it. */
bool takes_frameless(cpu_state *c)
{
	int left = c->frameless_fiqs.load(std::memory_order_relaxed);
	while (left > 0)
		if (c->frameless_fiqs.compare_exchange_weak(
			    left, left - 1, std::memory_order_relaxed))
			return true;
	return false;
}

void save_interrupted_frame(cpu_state *c, int depth)
{
	ks_frame *slot = &c->fiq_frames[depth];
	c->fiq_frame_saved[depth] = !takes_frameless(c);
	const struct pt_regs *frame =
		sim_interrupted_frame ? sim_interrupted_frame(c->id) : nullptr;
	if (frame && c->fiq_frame_saved[depth])
		memcpy(slot, ks_frame_of(frame), sizeof(*slot));
	else
		memset(slot, 0, sizeof(*slot));
}

void run_handler(cpu_state *c)
{
	/* Counted before the handler is looked up, so that free_fiq(),
	 * which clears it first and then waits for the count, never
	 * returns while a run that saw it is still to start. */
	handlers_running.fetch_add(1, std::memory_order_seq_cst);
	fiq_handler_t handler = installed.load(std::memory_order_seq_cst);
	if (handler && sim_module_text_freed(installed_text.load(
			       std::memory_order_seq_cst))) {
		sim_bug("BUG: Unable to handle kernel instruction fetch on "
			"CPU %d: the fast-interrupt handler of %s, freed at "
			"its unload",
			c->id, KS_MODULE_NAME);
	} else if (handler) {
		int depth_before =
			c->preempt_depth.load(std::memory_order_relaxed);
		handlers_on_this_thread++;
		handler();
		handlers_on_this_thread--;
		int depth_after =
			c->preempt_depth.load(std::memory_order_relaxed);
		if (depth_after != depth_before) {
			sim_bug("BUG: fast interrupt handler on CPU %d "
				"returned "
				"with preemption depth %d (entered with %d)",
				c->id, depth_after, depth_before);
			c->preempt_depth.store(depth_before,
					       std::memory_order_relaxed);
		}
	}
	handlers_running.fetch_sub(1, std::memory_order_seq_cst);
}

bool take_one_pending(cpu_state *c)
{
	int pending = c->fiq_pending.load(std::memory_order_relaxed);
	while (pending > 0) {
		if (c->fiq_pending.compare_exchange_weak(
			    pending, pending - 1, std::memory_order_acq_rel))
			return true;
	}
	return false;
}

} // namespace

void reset_fiq_state()
{
	installed.store(nullptr, std::memory_order_seq_cst);
	installed_text.store(0, std::memory_order_seq_cst);
	deliver_on_install.store(-1, std::memory_order_relaxed);
	request_result.store(0, std::memory_order_relaxed);
	free_result.store(0, std::memory_order_relaxed);
}

void take_fast_interrupts(cpu_state *c)
{
	for (;;) {
		int depth = c->fiq_depth.load(std::memory_order_relaxed);
		if (depth >= k_fiq_max_depth || !take_one_pending(c))
			return;
		save_interrupted_frame(c, depth);
		bool irqs_were_off =
			c->irqs_off.load(std::memory_order_relaxed);
		c->irqs_off.store(true, std::memory_order_relaxed);
		c->fiq_depth.store(depth + 1, std::memory_order_relaxed);
		c->fiqs_taken.fetch_add(1, std::memory_order_relaxed);

		run_handler(c);

		c->fiq_depth.store(depth, std::memory_order_relaxed);
		c->irqs_off.store(irqs_were_off, std::memory_order_relaxed);
	}
}

void count_armed_point(cpu_state *c, sim_point_kind kind)
{
	unsigned int left = c->arm_countdown.load(std::memory_order_acquire);
	int armed_kind = c->arm_kind.load(std::memory_order_relaxed);
	if (armed_kind != SIM_POINT_CALL && armed_kind != kind)
		return;
	while (left > 0) {
		if (c->arm_countdown.compare_exchange_weak(
			    left, left - 1, std::memory_order_acq_rel)) {
			if (left == 1) {
				c->fiq_pending.fetch_add(
					1, std::memory_order_relaxed);
				raise_attention(c);
			}
			return;
		}
	}
}

void deliver_fiq(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	if (!c)
		return;
	c->fiq_pending.fetch_add(1, std::memory_order_relaxed);
	raise_attention(c);
	kick_cpu(c);
}

void deliver_fiq_without_frame(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	if (!c)
		return;
	c->frameless_fiqs.fetch_add(1, std::memory_order_relaxed);
	deliver_fiq(cpu);
}

void arm_fiq(int cpu, sim_point_kind kind, unsigned int k)
{
	cpu_state *c = online_cpu_state(cpu);
	if (!c)
		return;
	c->arm_countdown.store(0, std::memory_order_relaxed);
	c->arm_kind.store(kind, std::memory_order_relaxed);
	c->arm_countdown.store(k, std::memory_order_release);
	if (k)
		raise_attention(c);
}

void deliver_fiq_on_install(int cpu)
{
	deliver_on_install.store(cpu, std::memory_order_relaxed);
}

unsigned long fiq_count(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c ? c->fiqs_taken.load(std::memory_order_relaxed) : 0;
}

void set_request_fiq_result(int result)
{
	request_result.store(result, std::memory_order_relaxed);
}

void set_free_fiq_result(int result)
{
	free_result.store(result, std::memory_order_relaxed);
}

fiq_handler_t installed_fiq_handler()
{
	return installed.load(std::memory_order_seq_cst);
}

} // namespace sim

/* A second request replaces the handler installed before. */
extern "C" int request_fiq(fiq_handler_t handler, int flags)
{
	(void)flags;
	sim_interrupt_point(SIM_POINT_CALL);
	int r = sim::request_result.load(std::memory_order_relaxed);
	if (r != 0)
		return r;
	if (!handler)
		return -KS_EINVAL;
	sim::installed_text.store(sim_module_text(), std::memory_order_seq_cst);
	sim::installed.store(handler, std::memory_order_seq_cst);
	int target = sim::deliver_on_install.exchange(-1);
	if (target >= 0)
		sim::deliver_fiq(target);
	return 0;
}

/* Removing when nothing is installed gives the set result (0 by default);
 * removing another handler than the installed one is -EINVAL. Once it
 * returns, no CPU runs the removed handler any more. */
extern "C" int free_fiq(fiq_handler_t handler, int flags)
{
	(void)flags;
	sim_interrupt_point(SIM_POINT_CALL);
	int r = sim::free_result.load(std::memory_order_relaxed);
	if (r < 0)
		return r;
	fiq_handler_t current = sim::installed.load(std::memory_order_seq_cst);
	if (!current)
		return r;
	if (current != handler)
		return -KS_EINVAL;
	sim::installed.store(nullptr, std::memory_order_seq_cst);

	auto start = std::chrono::steady_clock::now();
	while (sim::handlers_running.load(std::memory_order_seq_cst) >
	       sim::handlers_on_this_thread) {
		sim_interrupt_point(SIM_POINT_CALL);
		std::this_thread::yield();
		if (std::chrono::steady_clock::now() - start >
		    sim::k_sim_wait_limit) {
			sim_bug("BUG: free_fiq: a fast interrupt handler still "
				"runs after %lld ms",
				static_cast<long long>(
					sim::k_sim_wait_limit.count()));
			break;
		}
	}
	return r;
}

extern "C" struct pt_regs *fiq_get_regs(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::cpu_state *c = sim::this_cpu_state();
	if (!c)
		return nullptr;
	int depth = c->fiq_depth.load(std::memory_order_relaxed);
	if (depth <= 0 || !c->fiq_frame_saved[depth - 1])
		return nullptr;
	return reinterpret_cast<struct pt_regs *>(&c->fiq_frames[depth - 1]);
}
