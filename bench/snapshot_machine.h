/* A 4-CPU simulated machine with a generated task set, on which the module
 * is loaded anew for each snapshot: what the whole-snapshot benchmarks
 * stand on. One exists at a time (the simulated machine is global). */
#ifndef BENCH_SNAPSHOT_MACHINE_H
#define BENCH_SNAPSHOT_MACHINE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "host_meter.h"
#include "record_capture.h"

namespace bench
{

/* The main region at the store's largest (4096 KiB) beside four per-CPU
 * regions of the default 4 KiB. */
constexpr unsigned int k_log_size_kib = 4096 + 4 * 4;
/* The store's area: a board's of 32 MiB, which holds those regions and
 * the floor's as large (each with the previous content a new load or a
 * new floor run leaves). */
constexpr uint64_t k_store_area = uint64_t(32) << 20;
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

/* What one pass does besides the snapshot. */
struct pass_options {
	/* Time CPU 0's host calls by part (sim/host_meter.h). */
	bool meter = false;
	/* Keep the records CPU 0 formats (record_capture.h), all of them
	 * with capture_all. */
	bool capture = false;
	bool capture_all = false;
};

struct pass_stats {
	/* CPU 0's ksnapshot_info(), from inside CPU 0 (its window without
	 * preemption), on the steady clock and on the host meter's. */
	uint64_t ns = 0;
	uint64_t ticks = 0;
	/* With pass_options::meter. */
	sim::host_meter_totals host;
	/* kern_alloc() calls by every CPU from the trigger until all
	 * passes were done. */
	uint64_t core_allocations = 0;
	/* C library allocations on CPU 0 during its call (alloc_count.h). */
	uint64_t host_allocations = 0;
	/* Page faults CPU 0's thread took during its call. */
	uint64_t page_faults = 0;
	/* With pass_options::capture. */
	capture_result capture;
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
	/* The same, with what else the options ask for. */
	bool pass(const pass_options &options, pass_stats *stats,
		  std::string *error);

	/* The main region's id in the store (after a load). */
	int main_region() const;
	/* What the last snapshot left in the regions. */
	snapshot_counts counts() const;
	/* The text the main region holds in this load. */
	std::string main_text() const;

      private:
	bool running_ = false;
};

} // namespace bench

#endif /* BENCH_SNAPSHOT_MACHINE_H */
