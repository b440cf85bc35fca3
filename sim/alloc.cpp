/* The simulated kernel allocator: malloc under kern_alloc() / kern_free(),
 * with the might-sleep check of a GFP_KERNEL allocation, injected
 * failures and an account of every live block. */
#include "alloc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "cpu_state.h"
#include "ks_kernel.h"

namespace sim
{

namespace
{

/* Where the kernel's kmalloc() path makes its might_sleep() check
 * (might_alloc() in include/linux/sched/mm.h, 6.1). */
constexpr const char *k_might_alloc_file = "include/linux/sched/mm.h";
constexpr int k_might_alloc_line = 274;

constexpr unsigned char k_poison_inuse = 0x5a;
constexpr unsigned char k_poison_free = 0x6b;

/* A live block's address as the account keeps it: complemented, which no
 * heap address is, so that LeakSanitizer does not take the account for a
 * reference to the block. */
uintptr_t disguised(const void *p)
{
	return ~reinterpret_cast<uintptr_t>(p);
}

struct block_info {
	size_t size;
	unsigned long ordinal;
};

struct allocator {
	std::mutex lock;
	std::unordered_map<uintptr_t, block_info> live;
	size_t live_bytes = 0;
	unsigned long calls = 0;
	unsigned long failed = 0;
	unsigned long fail_at = 0; /* ordinal, 0 for none */
	std::set<unsigned long> fail_set;
};

/* Never destroyed: a CPU thread left running at exit can still free. */
allocator &the_allocator()
{
	static allocator *a = new allocator;
	return *a;
}

/* Takes the next ordinal into *ordinal; true when that allocation is to
 * fail. */
bool next_fails(unsigned long *ordinal)
{
	allocator &a = the_allocator();
	std::lock_guard<std::mutex> guard(a.lock);
	*ordinal = ++a.calls;
	bool fail = *ordinal == a.fail_at || a.fail_set.count(*ordinal) != 0;
	if (*ordinal == a.fail_at)
		a.fail_at = 0;
	if (fail)
		a.failed++;
	return fail;
}

} // namespace

alloc_stats allocator_stats()
{
	allocator &a = the_allocator();
	std::lock_guard<std::mutex> guard(a.lock);
	return alloc_stats{a.live.size(), a.live_bytes, a.calls, a.failed};
}

std::vector<live_block> live_blocks()
{
	allocator &a = the_allocator();
	std::vector<live_block> blocks;
	{
		std::lock_guard<std::mutex> guard(a.lock);
		for (const auto &[key, info] : a.live)
			blocks.push_back(
				live_block{~key, info.size, info.ordinal});
	}
	std::sort(blocks.begin(), blocks.end(),
		  [](const live_block &x, const live_block &y) {
			  return x.ordinal < y.ordinal;
		  });
	return blocks;
}

void reset_allocator()
{
	allocator &a = the_allocator();
	std::lock_guard<std::mutex> guard(a.lock);
	a.live.clear();
	a.live_bytes = 0;
	a.calls = 0;
	a.failed = 0;
	a.fail_at = 0;
	a.fail_set.clear();
}

void fail_nth_allocation(unsigned long n)
{
	allocator &a = the_allocator();
	std::lock_guard<std::mutex> guard(a.lock);
	a.fail_at = n ? a.calls + n : 0;
}

void fail_allocations(const std::set<unsigned long> &ordinals)
{
	allocator &a = the_allocator();
	std::lock_guard<std::mutex> guard(a.lock);
	a.fail_set = ordinals;
}

void clear_allocation_faults()
{
	allocator &a = the_allocator();
	std::lock_guard<std::mutex> guard(a.lock);
	a.fail_at = 0;
	a.fail_set.clear();
}

} // namespace sim

extern "C" void *kern_alloc(size_t size)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::might_sleep_check(sim::k_might_alloc_file,
			       sim::k_might_alloc_line);
	unsigned long ordinal = 0;
	if (sim::next_fails(&ordinal))
		return nullptr;
	void *p = malloc(size ? size : 1);
	if (!p)
		return nullptr;
	memset(p, sim::k_poison_inuse, size);
	sim::allocator &a = sim::the_allocator();
	std::lock_guard<std::mutex> guard(a.lock);
	a.live.emplace(sim::disguised(p), sim::block_info{size, ordinal});
	a.live_bytes += size;
	return p;
}

extern "C" void kern_free(void *p)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!p)
		return;
	sim::allocator &a = sim::the_allocator();
	size_t size = 0;
	bool known = false;
	{
		std::lock_guard<std::mutex> guard(a.lock);
		auto it = a.live.find(sim::disguised(p));
		if (it != a.live.end()) {
			known = true;
			size = it->second.size;
			a.live_bytes -= size;
			a.live.erase(it);
		}
	}
	if (!known) {
		sim_bug("BUG: kern_free() of a pointer that is not allocated "
			"(freed already, or never handed out)");
		return;
	}
	memset(p, sim::k_poison_free, size);
	free(p);
}
