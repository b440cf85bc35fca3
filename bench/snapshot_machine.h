/* A 4-CPU simulated machine with a generated task set, on which the module
 * is loaded anew for each snapshot: what the whole-snapshot benchmarks
 * stand on. One exists at a time (the simulated machine is global). */
#ifndef BENCH_SNAPSHOT_MACHINE_H
#define BENCH_SNAPSHOT_MACHINE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench
{

/* The main region at the store's largest (4096 KiB) beside four per-CPU
 * regions of the default 4 KiB. */
constexpr unsigned int k_log_size_kib = 4096 + 4 * 4;
constexpr uint64_t k_task_seed = 20261222;
constexpr int k_cpus = 4;

/* What one region received in a snapshot. */
struct region_counts {
	uint64_t bytes = 0;
	uint64_t records = 0;
	uint64_t dropped_records = 0;
	uint64_t dropped_bytes = 0;
};

struct snapshot_counts {
	region_counts main;
	/* The four per-CPU regions together. */
	region_counts cpus;
	/* Thread entries ("TASK: ..." lines) the main region holds. */
	uint64_t task_lines = 0;
};

/* Threads a task set can have beside the idle tasks before the simulated
 * kernel runs out of 8 KiB stacks. Needs no machine. */
size_t task_capacity();

class snapshot_machine
{
      public:
	snapshot_machine() = default;
	snapshot_machine(const snapshot_machine &) = delete;
	snapshot_machine &operator=(const snapshot_machine &) = delete;
	~snapshot_machine();

	/* Creates the machine (anonymous store) with a task set of that
	 * many threads. False with *error when the machine cannot be had or
	 * the set would not fit. */
	bool start(size_t threads, std::string *error);
	/* Unloads the module and stops the machine. */
	void stop();

	/* Unloads the module if loaded, empties the kernel log, loads it
	 * again with log_size k_log_size_kib: a fresh pass count, and empty
	 * regions. */
	bool reload(std::string *error);
	/* ksnapshot_info() on CPU 0, then waits for every CPU to finish its
	 * pass. *ns is the time the call took on CPU 0, from inside CPU 0:
	 * preemption is disabled from its first statement to its last, so
	 * this is the time CPU 0 ran without preemption. */
	bool snapshot(uint64_t *ns, std::string *error);

	/* The main region's id in the store (after a load). */
	int main_region() const;
	/* What the last snapshot left in the regions. */
	snapshot_counts counts() const;

      private:
	bool running_ = false;
};

} // namespace bench

#endif /* BENCH_SNAPSHOT_MACHINE_H */
