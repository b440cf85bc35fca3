/* kern_udelay(): a real busy wait on the clock that passes interrupt
 * points all along, so that a CPU waiting takes its fast interrupt and,
 * with interrupts enabled, its cross-CPU calls. It yields the host CPU
 * while it spins, so that machines with more simulated CPUs than host
 * cores (and ThreadSanitizer) still make progress. A test's udelay hook
 * runs first (machine.h). */
#include <chrono>
#include <thread>

#include "cpu_state.h"
#include "ks_kernel.h"
#include "sim_internal.h"

extern "C" void kern_udelay(unsigned long usecs)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::act_at_udelay(usecs);
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::microseconds(usecs);
	while (std::chrono::steady_clock::now() < end) {
		sim_interrupt_point(SIM_POINT_CALL);
		std::this_thread::yield();
	}
}
