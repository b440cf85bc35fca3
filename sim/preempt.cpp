/* Preemption and the checks the kernel's debug options make of the calling
 * context: kern_preempt_disable()/enable() with an underflow check,
 * kern_smp_processor_id() with the preemptible-use check
 * (CONFIG_DEBUG_PREEMPT) and the might-sleep check
 * (CONFIG_DEBUG_ATOMIC_SLEEP) that kern_alloc() makes. */
#include "cpu_state.h"
#include "klog.h"
#include "ks_kernel.h"

namespace sim
{

namespace
{

/* The kernel warns long before the 8-bit preemption depth overflows. */
constexpr int k_preempt_depth_limit = 0xff - 10;

} // namespace

// Packs the three depths into one word in the layout of the kernel's preempt_count(). Interrupts
// being disabled is not part of it, so callers test irqs_off separately. The three loads are
// separate, so a reader on another thread may combine values from different moments.
unsigned int preempt_count_of(const cpu_state *c)
{
	unsigned int depth = static_cast<unsigned int>(
		c->preempt_depth.load(std::memory_order_relaxed));
	unsigned int irq = static_cast<unsigned int>(
		c->hardirq_depth.load(std::memory_order_relaxed));
	unsigned int fiq = static_cast<unsigned int>(
		c->fiq_depth.load(std::memory_order_relaxed));
	// A fast interrupt adds both offsets, so it counts as NMI and as hard interrupt: depth 2
	// inside one gives 2 + k_nmi_offset + k_hardirq_offset.
	return depth + irq * k_hardirq_offset +
	       fiq * (k_nmi_offset + k_hardirq_offset);
}

bool in_interrupt_context(const cpu_state *c)
{
	return c->hardirq_depth.load(std::memory_order_relaxed) > 0 ||
	       c->fiq_depth.load(std::memory_order_relaxed) > 0;
}

void might_sleep_check(const char *file, int line)
{
	cpu_state *c = context_state();
	unsigned int count = preempt_count_of(c);
	bool irqs_off = c->irqs_off.load(std::memory_order_relaxed);
	// Either condition alone forbids sleeping; with only interrupts off, the report shows
	// in_atomic() 0 and irqs_disabled() 1.
	if (count == 0 && !irqs_off)
		return;
	task_ident who = current_task_ident();
	sim_bug("BUG: sleeping function called from invalid context at %s:%d\n"
		"in_atomic(): %d, irqs_disabled(): %d, non_block: 0, pid: %d, "
		"name: %s\n"
		"preempt_count: %x, expected: 0\n",
		file, line, count != 0 ? 1 : 0, irqs_off ? 1 : 0, who.pid,
		who.comm, count);
}

} // namespace sim

extern "C" void kern_preempt_disable(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::cpu_state *c = sim::context_state();
	int depth = c->preempt_depth.fetch_add(1, std::memory_order_relaxed);
	// Equality, not >=, reports once as the depth climbs through 245; the increment stands either
	// way.
	if (depth + 1 == sim::k_preempt_depth_limit)
		sim_bug("BUG: preemption depth %d on CPU %d: preempt_disable() "
			"without preempt_enable()?",
			depth + 1, c->id);
}

extern "C" void kern_preempt_enable(void)
{
	// Taken before the decrement, so an interrupt pending here still runs with preemption
	// disabled.
	sim_interrupt_point(SIM_POINT_CALL);
	sim::cpu_state *c = sim::context_state();
	int depth = c->preempt_depth.load(std::memory_order_relaxed);
	if (depth <= 0) {
		sim_bug("BUG: preempt count underflow on CPU %d: "
			"preempt_enable() with preemption enabled",
			c->id);
		// Leaves the depth at 0; a stored -1 would turn into a huge unsigned value in
		// preempt_count_of().
		return;
	}
	c->preempt_depth.store(depth - 1, std::memory_order_relaxed);
}

extern "C" int kern_smp_processor_id(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::cpu_state *c = sim::this_cpu_state();
	// A non-zero count or disabled interrupts keeps the task on this CPU, so the id stays valid
	// after return.
	if (c && (sim::preempt_count_of(c) != 0 ||
		  c->irqs_off.load(std::memory_order_relaxed)))
		return c->id;
	sim::task_ident who = sim::current_task_ident();
	sim_bug("BUG: using smp_processor_id() in preemptible [%08x] code: "
		"%s/%d",
		c ? sim::preempt_count_of(c) : 0u, who.comm, who.pid);
	// The caller still gets a usable id after the report, 0 on a thread without a CPU.
	return c ? c->id : 0;
}
