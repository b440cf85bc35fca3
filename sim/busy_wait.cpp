/* kern_udelay(): a real busy wait on the clock that passes interrupt
 * points all along, so that a CPU waiting takes its fast interrupt and,
 * with interrupts enabled, its cross-CPU calls. It yields the host CPU
 * while it spins, so that machines with more simulated CPUs than host
 * cores (and ThreadSanitizer) still make progress. */
#include <chrono>
#include <thread>

#include "ks_kernel.h"
#include "sim_internal.h"

extern "C" void kern_udelay(unsigned long usecs)
{
	sim_interrupt_point(SIM_POINT_CALL);
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::microseconds(usecs);
	while (std::chrono::steady_clock::now() < end) {
		sim_interrupt_point(SIM_POINT_CALL);
		std::this_thread::yield();
	}
}
