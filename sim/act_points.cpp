/* Points where a test can act inside the simulated kernel: at the start of
 * each kern_udelay() and around each kern_atomic_cmpxchg() a CPU makes.
 * A hook runs on the CPU's own thread, in whatever context the CPU is in,
 * and may take its time there (the CPU is then slow at that point), or
 * release, hang or interrupt other CPUs, so that a test drives a race to
 * the interleaving it wants instead of waiting for it by chance. */
#include <memory>
#include <mutex>

#include "cpu_state.h"
#include "machine.h"

namespace sim
{

namespace
{

std::mutex hook_lock;
std::shared_ptr<const udelay_hook> udelay_fn;
std::shared_ptr<const cmpxchg_hook> cmpxchg_fn;
/* Cheap tests for the common case of no hook at all. */
std::atomic<bool> udelay_armed{false};
std::atomic<bool> cmpxchg_armed{false};

template <typename F>
void install(std::shared_ptr<const F> *slot, std::atomic<bool> *armed, F fn)
{
	std::lock_guard<std::mutex> guard(hook_lock);
	bool set = static_cast<bool>(fn);
	*slot = set ? std::make_shared<const F>(std::move(fn)) : nullptr;
	armed->store(set, std::memory_order_release);
}

template <typename F>
std::shared_ptr<const F> current(const std::shared_ptr<const F> &slot,
				 const std::atomic<bool> &armed)
{
	if (!armed.load(std::memory_order_acquire))
		return nullptr;
	std::lock_guard<std::mutex> guard(hook_lock);
	return slot;
}

} // namespace

void set_udelay_hook(udelay_hook hook)
{
	install(&udelay_fn, &udelay_armed, std::move(hook));
}

void set_cmpxchg_hook(cmpxchg_hook hook)
{
	install(&cmpxchg_fn, &cmpxchg_armed, std::move(hook));
}

void clear_act_hooks()
{
	set_udelay_hook(nullptr);
	set_cmpxchg_hook(nullptr);
}

void act_at_udelay(unsigned long usecs)
{
	cpu_state *c = this_cpu_state();
	if (!c)
		return;
	if (auto fn = current(udelay_fn, udelay_armed))
		(*fn)(c->id, usecs);
}

void act_at_cmpxchg(cmpxchg_phase phase, int *p, int old_value, int new_value,
		    int found)
{
	cpu_state *c = this_cpu_state();
	if (!c)
		return;
	if (auto fn = current(cmpxchg_fn, cmpxchg_armed))
		(*fn)(cmpxchg_call{c->id, phase, p, old_value, new_value,
				   found});
}

} // namespace sim
