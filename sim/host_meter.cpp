/* The host meter: a stack of open scopes per thread, totals for the armed
 * CPU's thread alone. */
#include "host_meter.h"

#include <chrono>

#include "sim_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace sim
{

namespace detail
{
std::atomic<int> meter_cpu{-1};
}

namespace
{

/* Deeper nesting than this (a fast interrupt's pass inside a host call)
 * is counted for the scope at the limit. */
constexpr int k_max_depth = 16;

struct open_scopes {
	int depth = 0;
	host_cost part[k_max_depth];
	uint64_t since = 0;
	uint32_t draw = 1;
};

/* Which scopes are timed is drawn (xorshift32), not counted off: a pass
 * makes the same run of host calls for every thread, and a count would
 * fall on the same calls of each run, never on the others. */
bool timed_turn(open_scopes &s)
{
	uint32_t x = s.draw;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	s.draw = x;
	return x % k_meter_sample == 0;
}

thread_local open_scopes scopes;
/* Written only by the armed CPU's thread between arm and disarm. */
host_meter_totals totals;

} // namespace

uint64_t host_meter_now()
{
#if defined(__x86_64__) || defined(__i386__)
	return __rdtsc();
#else
	return (uint64_t)std::chrono::steady_clock::now()
		.time_since_epoch()
		.count();
#endif
}

void host_meter_arm(int cpu)
{
	totals = host_meter_totals();
	scopes.draw = 0x9e3779b9u;
	detail::meter_cpu.store(cpu, std::memory_order_release);
}

host_meter_totals host_meter_disarm()
{
	detail::meter_cpu.store(-1, std::memory_order_release);
	return totals;
}

bool detail::meter_enter(host_cost c)
{
	open_scopes &s = scopes;
	/* Inside a timed scope every scope is timed, so that the outer
	 * one's time is told apart. */
	if (s.depth == 0 && !timed_turn(s))
		return false;
	if (sim_this_cpu() != meter_cpu.load(std::memory_order_acquire))
		return false;
	uint64_t now = host_meter_now();
	if (s.depth > 0)
		totals.ticks[(int)s.part[s.depth - 1]] += now - s.since;
	if (s.depth < k_max_depth)
		s.part[s.depth] = c;
	s.depth++;
	s.since = now;
	totals.scopes[(int)c]++;
	return true;
}

void detail::meter_leave()
{
	uint64_t now = host_meter_now();
	open_scopes &s = scopes;
	if (s.depth <= 0)
		return;
	int top = s.depth <= k_max_depth ? s.depth - 1 : k_max_depth - 1;
	totals.ticks[(int)s.part[top]] += now - s.since;
	s.depth--;
	s.since = now;
}

} // namespace sim
