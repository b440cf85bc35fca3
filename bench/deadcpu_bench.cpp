/* One snapshot, ksnapshot_info() on CPU 0 of a 4-CPU machine with a small
 * task set, with the unresponsive-CPU collection off and on: off, a pass
 * does not wait; on, every collector waits 1 ms before its scan, and with
 * CPU 3 hung one of them also writes its report. The time is CPU 0's call
 * measured from inside CPU 0; each snapshot has a load of its own, outside
 * the timed part. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "klog.h"
#include "ks_api.h"
#include "loader.h"
#include "machine.h"
#include "tasks.h"

namespace
{

constexpr size_t k_threads = 32;
constexpr uint64_t k_seed = 20261222;

enum class dead_case {
	off,
	on,
	on_with_cpu3_hung,
};

void bm_deadcpu_snapshot(benchmark::State &state, dead_case which)
{
	std::string error;
	sim::machine_config config;
	if (!sim::create_machine(config, &error)) {
		state.SkipWithError(error.c_str());
		return;
	}
	sim::generate_task_set(k_threads, k_seed);
	const std::vector<std::string> args = {which == dead_case::off
						       ? "enable_dead_info=0"
						       : "enable_dead_info=1"};
	std::vector<uint64_t> times;
	for (auto _ : state) {
		if (sim::module_loaded())
			sim::unload_module();
		sim::clear_log();
		if (sim::load_module(args, 0) != 0) {
			state.SkipWithError("the module did not load");
			break;
		}
		if (which == dead_case::on_with_cpu3_hung)
			sim::hang(3);
		uint64_t ns = 0;
		bool ran = sim::run_on(0, [&ns] {
			auto start = std::chrono::steady_clock::now();
			ksnapshot_info();
			ns = (uint64_t)std::chrono::duration_cast<
				     std::chrono::nanoseconds>(
				     std::chrono::steady_clock::now() - start)
				     .count();
		});
		sim::unhang(3);
		if (!ran || !sim::quiesce()) {
			state.SkipWithError("the snapshot did not finish");
			break;
		}
		state.SetIterationTime((double)ns * 1e-9);
		times.push_back(ns);
	}
	if (sim::module_loaded())
		sim::unload_module();
	sim::reset_tasks();
	sim::destroy_machine();
	if (times.empty())
		return;
	std::sort(times.begin(), times.end());
	state.counters["median_ns"] = (double)times[times.size() / 2];
	state.counters["worst_ns"] = (double)times.back();
}

bool register_deadcpu_benchmarks()
{
	const struct {
		const char *name;
		dead_case which;
	} cases[] = {
		{"deadcpu_snapshot/enable_dead_info=0", dead_case::off},
		{"deadcpu_snapshot/enable_dead_info=1", dead_case::on},
		{"deadcpu_snapshot/enable_dead_info=1,cpu3_hung",
		 dead_case::on_with_cpu3_hung},
	};
	for (const auto &c : cases)
		benchmark::RegisterBenchmark(c.name, bm_deadcpu_snapshot,
					     c.which)
			->Iterations(200)
			->UseManualTime()
			->Unit(benchmark::kMicrosecond);
	return true;
}

const bool registered = register_deadcpu_benchmarks();

} // namespace
