/* Cross-CPU calls: kern_smp_call_function() queues the call on every other
 * online CPU, and each CPU runs what is queued for it at an interrupt point
 * or in its idle loop, as a hard interrupt with interrupts disabled, when
 * its interrupts are enabled and it is not in interrupt context already.
 * A hung CPU takes nothing: its calls stay queued until it is released.
 * As in the kernel, a CPU has one call slot per target: sending again to a
 * target that has not taken the last call waits until it does. A call sent
 * while the module was loaded runs the module's code: if the module is
 * gone by the time the target takes it, the target would fetch freed
 * instructions, which is a BUG here and the call does not run. */
#include <cstdio>

#include "cpu_state.h"
#include "klog.h"
#include "ks_kernel.h"
#include "ks_module_info.h"

namespace sim
{

namespace
{

/* The line of kernel/smp.c whose WARN_ON_ONCE(!in_task()) catches a call
 * made from interrupt context. */
constexpr int k_smp_warn_line = 923;

bool calls_allowed(const cpu_state *c)
{
	return !c->irqs_off.load(std::memory_order_relaxed) &&
	       !in_interrupt_context(c) &&
	       !c->hung.load(std::memory_order_relaxed);
}

void run_call(cpu_state *c, const cross_call &call)
{
	/* An asynchronous call's slot is free once the target has it, before
	 * the function runs, as the kernel's call queue does. */
	if (call.slot)
		call.slot->store(false, std::memory_order_release);
	int depth_before = c->preempt_depth.load(std::memory_order_relaxed);
	c->hardirq_depth.fetch_add(1, std::memory_order_relaxed);
	c->irqs_off.store(true, std::memory_order_relaxed);

	if (sim_module_text_freed(call.text))
		sim_bug("BUG: Unable to handle kernel instruction fetch on "
			"CPU %d: a cross-CPU call into the code of %s, freed "
			"at its unload",
			c->id, KS_MODULE_NAME);
	else
		call.fn(call.info);

	int depth_after = c->preempt_depth.load(std::memory_order_relaxed);
	if (depth_after != depth_before) {
		sim_bug("BUG: cross-CPU call on CPU %d returned with "
			"preemption "
			"depth %d (entered with %d)",
			c->id, depth_after, depth_before);
		c->preempt_depth.store(depth_before, std::memory_order_relaxed);
	}
	if (!c->irqs_off.load(std::memory_order_relaxed))
		sim_bug("BUG: cross-CPU call on CPU %d enabled interrupts",
			c->id);
	c->irqs_off.store(false, std::memory_order_relaxed);
	c->hardirq_depth.fetch_sub(1, std::memory_order_relaxed);
	c->calls_taken.fetch_add(1, std::memory_order_relaxed);
	if (call.remaining)
		call.remaining->fetch_sub(1, std::memory_order_release);
}

bool queue_call(cpu_state *c, const cross_call &call)
{
	{
		std::lock_guard<std::mutex> guard(c->lock);
		if (c->stop)
			return false;
		c->calls.push_back(call);
		c->calls_queued.fetch_add(1, std::memory_order_relaxed);
	}
	raise_attention(c);
	kick_cpu(c);
	return true;
}

bool machine_stopping(cpu_state *self)
{
	if (!self || !self->real)
		return false;
	std::lock_guard<std::mutex> guard(self->lock);
	return self->stop;
}

/* Waits, as csd_lock_wait() does, with interrupts as they are: the caller
 * keeps taking calls sent to it meanwhile, so two CPUs waiting for each
 * other both go on. */
void wait_for_calls(cpu_state *self, const std::atomic<int> &remaining)
{
	auto start = std::chrono::steady_clock::now();
	auto next_check = start;
	while (remaining.load(std::memory_order_acquire) > 0) {
		sim_interrupt_point(SIM_POINT_CALL);
		std::this_thread::yield();
		auto now = std::chrono::steady_clock::now();
		if (now < next_check)
			continue;
		next_check = now + std::chrono::milliseconds(1);
		if (now - start > k_sim_wait_limit) {
			sim_bug("csd: Detected non-responsive CSD lock on "
				"CPU#%d, "
				"%d CPU(s) did not run the call within %lld ms",
				self ? self->id : -1,
				remaining.load(std::memory_order_relaxed),
				static_cast<long long>(
					k_sim_wait_limit.count()));
			return;
		}
		if (machine_stopping(self))
			return;
	}
}

/* csd_lock(): the sender's slot for target must be free before it can
 * send again; it spins meanwhile with interrupts as they are. A target
 * that never takes its call keeps the sender here; the kernel's CSD lock
 * debugging reports that, and so does this, after the wait limit. */
void wait_for_slot(cpu_state *self, int target)
{
	std::atomic<bool> &slot = self->call_slot_busy[target];
	auto start = std::chrono::steady_clock::now();
	while (slot.load(std::memory_order_acquire)) {
		sim_interrupt_point(SIM_POINT_CALL);
		std::this_thread::yield();
		if (std::chrono::steady_clock::now() - start >
		    k_sim_wait_limit) {
			sim_bug("csd: Detected non-responsive CSD lock on "
				"CPU#%d, waiting for CPU#%02d to take its last "
				"call",
				self->id, target);
			return;
		}
		if (machine_stopping(self))
			return;
	}
}

} // namespace

void take_cross_calls(cpu_state *c)
{
	while (calls_allowed(c)) {
		cross_call call;
		{
			std::lock_guard<std::mutex> guard(c->lock);
			if (c->calls.empty())
				return;
			call = c->calls.front();
			c->calls.pop_front();
			c->calls_queued.fetch_sub(1, std::memory_order_relaxed);
		}
		run_call(c, call);
	}
}

void cancel_cross_calls(cpu_state *c)
{
	std::lock_guard<std::mutex> guard(c->lock);
	for (const cross_call &call : c->calls)
		if (call.slot)
			call.slot->store(false, std::memory_order_release);
	c->calls.clear();
	c->calls_queued.store(0, std::memory_order_relaxed);
}

} // namespace sim

/* From a thread that is no CPU (a test) the call goes to every online CPU:
 * there is no calling CPU to leave out. */
extern "C" void kern_smp_call_function(void (*fn)(void *), void *info, int wait)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::machine *m = sim::active_machine();
	if (!m || !fn)
		return;
	sim::cpu_state *self = sim::this_cpu_state();
	if (self && sim::in_interrupt_context(self)) {
		sim::task_ident who = sim::current_task_ident();
		sim_bug("WARNING: CPU: %d PID: %d at kernel/smp.c:%d "
			"smp_call_function_many_cond: called from interrupt "
			"context",
			self->id, who.pid, sim::k_smp_warn_line);
	}
	if (self && wait && self->irqs_off.load(std::memory_order_relaxed))
		sim_bug("BUG: smp_call_function() waits with interrupts "
			"disabled on CPU %d: can deadlock",
			self->id);

	kern_preempt_disable();
	auto remaining = wait ? std::make_shared<std::atomic<int>>(0) : nullptr;
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
		if (!m->online[cpu] || (self && self->id == cpu))
			continue;
		std::atomic<bool> *slot = nullptr;
		if (self && self->real) {
			sim::wait_for_slot(self, cpu);
			slot = &self->call_slot_busy[cpu];
			slot->store(true, std::memory_order_relaxed);
		}
		if (remaining)
			remaining->fetch_add(1, std::memory_order_relaxed);
		if (!sim::queue_call(&m->cpus[cpu],
				     sim::cross_call{fn, info, remaining, slot,
						     sim_module_text()})) {
			if (remaining)
				remaining->fetch_sub(1,
						     std::memory_order_relaxed);
			if (slot)
				slot->store(false, std::memory_order_relaxed);
		}
	}
	if (remaining)
		sim::wait_for_calls(self, *remaining);
	kern_preempt_enable();
}
