/* One whole snapshot, ksnapshot_info() on CPU 0 of a 4-CPU machine, as the
 * task set grows. The time is CPU 0's call from inside CPU 0 (its window
 * without preemption); each snapshot has a load of its own, outside the
 * timed part. Counters give what the main region received; the table in
 * scripts/bench.sh derives the cost per thread and per record. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_sizes.h"
#include "snapshot_machine.h"

namespace
{

void bm_snapshot(benchmark::State &state, size_t threads)
{
	bench::snapshot_machine m;
	std::string error;
	if (!m.start(threads, &error)) {
		state.SkipWithError(error.c_str());
		return;
	}
	std::vector<uint64_t> times;
	for (auto _ : state) {
		if (!m.reload(&error)) {
			state.SkipWithError(error.c_str());
			break;
		}
		uint64_t ns = 0;
		if (!m.snapshot(&ns, &error)) {
			state.SkipWithError(error.c_str());
			break;
		}
		state.SetIterationTime((double)ns * 1e-9);
		times.push_back(ns);
	}
	bench::snapshot_counts c = m.counts();
	m.stop();
	if (times.empty())
		return;
	/* A pass that left out threads it had room for measured something
	 * else than a snapshot. */
	if (c.main.dropped_records == 0 && c.task_lines != threads) {
		std::string e = "the main region holds " +
				std::to_string(c.task_lines) +
				" thread entries of " + std::to_string(threads);
		state.SkipWithError(e.c_str());
		return;
	}
	std::sort(times.begin(), times.end());

	state.counters["threads"] = (double)threads;
	state.counters["bytes"] = (double)c.main.bytes;
	state.counters["records"] = (double)c.main.records;
	state.counters["dropped_records"] = (double)c.main.dropped_records;
	state.counters["dropped_bytes"] = (double)c.main.dropped_bytes;
	state.counters["task_lines"] = (double)c.task_lines;
	state.counters["cpu_region_bytes"] = (double)c.cpus.bytes;
	state.counters["cpu_region_dropped"] = (double)c.cpus.dropped_records;
	state.counters["median_ns"] = (double)times[times.size() / 2];
	state.counters["worst_ns"] = (double)times.back();
}

bool register_snapshot_benchmarks()
{
	for (const bench::bench_size &s : bench::k_sizes)
		benchmark::RegisterBenchmark("snapshot", bm_snapshot, s.threads)
			->Arg((int64_t)s.threads)
			->Iterations(s.iterations)
			->UseManualTime()
			->Unit(benchmark::kMicrosecond);
	return true;
}

const bool registered = register_snapshot_benchmarks();

} // namespace
