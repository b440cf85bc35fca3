#include "snapshot_machine.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

#include "alloc.h"
#include "alloc_count.h"
#include "klog.h"
#include "ks_core.h"
#include "ks_state.h"
#include "loader.h"
#include "machine.h"
#include "region_store.h"
#include "sim_internal.h"
#include "stack_area.h"
#include "tasks.h"

namespace bench
{

namespace
{

/* A generated set of 100,000 threads takes its time to build and walk. */
constexpr std::chrono::milliseconds k_wait{120000};

region_counts counts_of(const sim::region_readback *r)
{
	region_counts c;
	if (!r)
		return c;
	c.bytes = r->current.used;
	c.records = r->current.records;
	c.dropped_records = r->current.dropped_records;
	c.dropped_bytes = r->current.dropped_bytes;
	return c;
}

void add(region_counts &sum, const region_counts &c)
{
	sum.bytes += c.bytes;
	sum.records += c.records;
	sum.dropped_records += c.dropped_records;
	sum.dropped_bytes += c.dropped_bytes;
}

uint64_t count_of(const std::string &text, const std::string &what)
{
	uint64_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos;
	     at = text.find(what, at + what.size()))
		n++;
	return n;
}

/* CPUs 1 to 3 kept running during a pass, as the CPUs of a machine that
 * is snapshotted mostly are: each spins in process context through
 * interrupt points, where it takes CPU 0's cross-CPU call at once. An idle
 * simulated CPU is a sleeping thread, and waking three of them costs the
 * sender some 20 us of the host's time, which a kernel's interrupts to
 * other CPUs do not. */
class busy_cpus
{
      public:
	bool start()
	{
		/* Under valgrind, which runs one thread at a time, spinning
		 * CPUs would only slow the pass down: scripts/profile.sh
		 * leaves them idle. */
		const char *idle = getenv("BENCH_IDLE_CPUS");
		if (idle && *idle && strcmp(idle, "0") != 0)
			return true;
		for (int cpu = 1; cpu < k_cpus; cpu++)
			if (!sim::run_on_async(cpu, [this] { spin(); }))
				return false;
		auto deadline = std::chrono::steady_clock::now() + k_wait;
		while (spinning_.load() < k_cpus - 1)
			if (std::chrono::steady_clock::now() > deadline)
				return false;
		return true;
	}
	/* The passes they took may still run; quiesce() waits for them. */
	void stop()
	{
		stop_.store(true);
	}
	~busy_cpus()
	{
		stop();
		sim::quiesce(k_wait);
	}

      private:
	void spin()
	{
		spinning_.fetch_add(1);
		while (!stop_.load(std::memory_order_relaxed))
			sim_interrupt_point(SIM_POINT_CALL);
	}

	std::atomic<int> spinning_{0};
	std::atomic<bool> stop_{false};
};

} // namespace

size_t task_capacity()
{
	/* Every slot of the area but its never-mapped first block, less one
	 * stack per idle task (init_task among them). */
	size_t slots = sim::stack_area_size() / sim::k_thread_size - 1;
	return slots - k_cpus;
}

snapshot_machine::~snapshot_machine()
{
	stop();
}

bool snapshot_machine::start(size_t threads, std::string *error)
{
	if (threads > task_capacity()) {
		*error = std::to_string(threads) +
			 " threads need as many 8 KiB stacks; the "
			 "simulated stack area holds " +
			 std::to_string(task_capacity()) +
			 " beside the idle tasks";
		return false;
	}
	/* The stack area first: under valgrind, whose mappings grow up from
	 * low addresses, the store's 4 GiB mapping would otherwise take all
	 * the room below 4 GiB the stacks need. */
	if (!sim::stack_area_base()) {
		*error = "no room below 4 GiB for the simulated kernel stacks";
		return false;
	}
	sim::machine_config config;
	config.store = sim::store_kind::anonymous;
	config.store_size = k_store_area;
	if (!sim::create_machine(config, error))
		return false;
	running_ = true;
	sim::generate_task_set(threads, k_task_seed, k_cpus);
	return true;
}

void snapshot_machine::stop()
{
	if (!running_)
		return;
	if (sim::module_loaded())
		sim::unload_module(k_wait);
	sim::quiesce(k_wait);
	sim::reset_tasks();
	sim::destroy_machine(k_wait);
	running_ = false;
}

bool snapshot_machine::reload(std::string *error)
{
	if (sim::module_loaded()) {
		int r = sim::unload_module(k_wait);
		if (r != 0) {
			*error = "unload failed: " + std::to_string(r);
			return false;
		}
	}
	sim::clear_log();
	int r = sim::load_module({"log_size=" + std::to_string(k_log_size_kib)},
				 0, k_wait);
	if (r != 0) {
		*error = "load failed: " + std::to_string(r) + "\n" +
			 sim::log_text();
		return false;
	}
	return true;
}

/* The pass a profile looks at: callgrind's --toggle-collect=plain_pass
 * counts it alone, not the metered or capturing ones. */
extern "C" __attribute__((noinline)) void plain_pass(void)
{
	ksnapshot_info();
	/* No tail call: a sampling profiler finds plain_pass in the
	 * call chain. */
	asm volatile("" ::: "memory");
}

bool snapshot_machine::snapshot(uint64_t *ns, std::string *error)
{
	pass_stats stats;
	if (!pass(pass_options(), &stats, error))
		return false;
	*ns = stats.ns;
	return true;
}

bool snapshot_machine::pass(const pass_options &options, pass_stats *stats,
			    std::string *error)
{
	std::chrono::steady_clock::duration took{};
	uint64_t ticks = 0;
	uint64_t core_before = sim::allocator_stats().calls;
	busy_cpus busy;
	if (!busy.start()) {
		*error = "the other CPUs did not start spinning";
		return false;
	}
	take_allocation_count();
	bool ran = sim::run_on(
		0,
		[&] {
			if (options.capture)
				capture_cpu(0, options.capture_all);
			if (options.meter)
				sim::host_meter_arm(0);
			count_allocations_here(true);
			struct rusage u0, u1;
			getrusage(RUSAGE_THREAD, &u0);
			auto t0 = std::chrono::steady_clock::now();
			uint64_t c0 = sim::host_meter_now();
			if (options.meter || options.capture)
				ksnapshot_info();
			else
				plain_pass();
			uint64_t c1 = sim::host_meter_now();
			auto t1 = std::chrono::steady_clock::now();
			getrusage(RUSAGE_THREAD, &u1);
			count_allocations_here(false);
			stats->page_faults =
				(uint64_t)(u1.ru_minflt - u0.ru_minflt +
					   u1.ru_majflt - u0.ru_majflt);
			if (options.meter)
				stats->host = sim::host_meter_disarm();
			if (options.capture)
				stats->capture = end_capture();
			took = t1 - t0;
			ticks = c1 - c0;
		},
		k_wait);
	busy.stop();
	if (!ran || !sim::quiesce(k_wait)) {
		*error = "the snapshot did not finish";
		return false;
	}
	stats->ns =
		(uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
			took)
			.count();
	stats->ticks = ticks;
	stats->core_allocations = sim::allocator_stats().calls - core_before;
	stats->host_allocations = take_allocation_count();
	return true;
}

int snapshot_machine::main_region() const
{
	return get_ks_region_id(0);
}

std::string snapshot_machine::main_text() const
{
	sim::store_readback rb = sim::store_read();
	const sim::region_readback *main = rb.find("ks_main");
	return main ? main->current.text : std::string();
}

snapshot_counts snapshot_machine::counts() const
{
	sim::store_readback rb = sim::store_read();
	snapshot_counts c;
	const sim::region_readback *main = rb.find("ks_main");
	c.main = counts_of(main);
	for (int cpu = 0; cpu < k_cpus; cpu++)
		add(c.cpus, counts_of(rb.find("ks_" + std::to_string(cpu))));
	if (main)
		c.task_lines = count_of(main->current.text, "TASK: [pid ");
	return c;
}

} // namespace bench
