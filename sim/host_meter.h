/* A meter of the simulated host's own cost inside a pass: the time one CPU
 * spends in the host's kernel log, symbol text, stack walks and region
 * store, each apart. The benchmarks use it to tell what the simulator
 * costs from what the module costs.
 *
 * Host functions mark their work with a host_meter_scope. Unarmed, a scope
 * costs one relaxed load. Armed for one CPU, one in k_meter_sample of the
 * scopes that thread enters (drawn at random, with a seed fixed at the
 * arm) reads a cheap clock (the time-stamp counter
 * where there is one) at entry and exit, so that the meter slows the pass
 * it measures little: the totals are those of the timed scopes, to be
 * scaled by k_meter_sample. A scope entered inside a timed one takes its
 * time from the outer one, so each tick is counted once, for the
 * innermost part. Only the armed CPU's thread counts, so the totals need
 * no lock; read them once that CPU is done (host_meter_disarm). */
#ifndef SIM_HOST_METER_H
#define SIM_HOST_METER_H

#include <atomic>
#include <cstdint>

namespace sim
{

enum class host_cost : uint8_t {
	log,	    /* storing kernel log records */
	symbols,    /* the text of "%pS" */
	stack_walk, /* reading frames and stack words */
	store,	    /* the region store's calls */
	count
};

constexpr int k_host_costs = static_cast<int>(host_cost::count);
/* One scope in this many is timed, on average. */
constexpr int k_meter_sample = 8;

struct host_meter_totals {
	uint64_t ticks[k_host_costs] = {};
	/* Timed scopes of each part, nested ones included: each costs the
	 * meter two clock reads. */
	uint64_t scopes[k_host_costs] = {};
};

/* The meter's clock, in its own ticks. */
uint64_t host_meter_now();

/* Starts counting the scopes the thread of cpu enters, from zero. */
void host_meter_arm(int cpu);
/* Stops counting; what was counted since the arm. */
host_meter_totals host_meter_disarm();

namespace detail
{
extern std::atomic<int> meter_cpu;
/* True when the calling thread is the armed CPU's: the scope then
 * counts and must leave. */
bool meter_enter(host_cost c);
void meter_leave();
} // namespace detail

class host_meter_scope
{
      public:
	explicit host_meter_scope(host_cost c)
	{
		if (detail::meter_cpu.load(std::memory_order_relaxed) < 0)
			return;
		counting_ = detail::meter_enter(c);
	}
	~host_meter_scope()
	{
		if (counting_)
			detail::meter_leave();
	}
	host_meter_scope(const host_meter_scope &) = delete;
	host_meter_scope &operator=(const host_meter_scope &) = delete;

      private:
	bool counting_ = false;
};

} // namespace sim

#endif /* SIM_HOST_METER_H */
