/* How many threads of a generated task set the main region holds whole:
 * the largest size (found by bisection over task sets of the same seed)
 * whose snapshot the store took without dropping a record. Not a timing;
 * it runs once and reports the size as a counter. */
#include <benchmark/benchmark.h>

#include <string>

#include "snapshot_machine.h"

namespace
{

/* Whether a snapshot of that many threads fits; false with *error set
 * when no snapshot could be taken. */
bool fits(size_t threads, bench::snapshot_counts *counts, std::string *error)
{
	bench::snapshot_machine m;
	uint64_t ns = 0;
	if (!m.start(threads, error) || !m.reload(error) ||
	    !m.snapshot(&ns, error))
		return false;
	*counts = m.counts();
	m.stop();
	error->clear();
	return counts->main.dropped_records == 0;
}

void bm_main_region_fit(benchmark::State &state)
{
	/* 1,000 threads fit with room to spare, 10,000 do not. */
	size_t lo = 1000, hi = 10000;
	bench::snapshot_counts at_lo;
	std::string error;
	for (auto _ : state) {
		bench::snapshot_counts c;
		if (!fits(lo, &at_lo, &error) || fits(hi, &c, &error) ||
		    !error.empty()) {
			state.SkipWithError(error.empty() ? "the bounds of the "
							    "search do not hold"
							  : error.c_str());
			return;
		}
		while (hi - lo > 1) {
			size_t mid = lo + (hi - lo) / 2;
			bool ok = fits(mid, &c, &error);
			if (!error.empty()) {
				state.SkipWithError(error.c_str());
				return;
			}
			if (ok) {
				lo = mid;
				at_lo = c;
			} else {
				hi = mid;
			}
		}
	}
	state.counters["threads"] = (double)lo;
	state.counters["bytes"] = (double)at_lo.main.bytes;
	state.counters["records"] = (double)at_lo.main.records;
}

BENCHMARK(bm_main_region_fit)->Name("main_region_fit")->Iterations(1);

} // namespace
