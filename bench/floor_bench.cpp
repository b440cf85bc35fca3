/* The floor under a whole snapshot: the same records the snapshot put into
 * the main region, each formatted through the kernel's bounded formatter
 * into a zeroed 440-byte stack buffer and copied into a flat buffer, and
 * nothing else (no chains, no task walk, no store, no host services).
 *
 * The records are taken from one real snapshot at the same size. They are
 * formatted from their finished text ("%s"), which is the least work the
 * formatter can do for those bytes. Records the store dropped are formatted
 * but not copied, as in the pass. */
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "bench_sizes.h"
#include "ks_core.h"
#include "ks_kernel.h"
#include "record_capture.h"
#include "snapshot_machine.h"

namespace
{

/* ks_print without the store: format on the stack, append to dst. */
__attribute__((noinline)) size_t floor_record(char *dst, bool keep,
					      const char *fmt, ...)
{
	char buf[DEFAULT_BUFFER_SIZE];
	memset(buf, 0, sizeof(buf));
	va_list args;
	va_start(args, fmt);
	int n = kern_vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (n <= 0 || !keep)
		return 0;
	memcpy(dst, buf, (size_t)n);
	return (size_t)n;
}

bool capture_snapshot(size_t threads,
		      std::vector<bench::captured_record> *records,
		      std::string *error)
{
	bench::snapshot_machine m;
	if (!m.start(threads, error) || !m.reload(error))
		return false;
	bench::capture_region(m.main_region());
	uint64_t ns = 0;
	bool ok = m.snapshot(&ns, error);
	*records = bench::end_capture();
	m.stop();
	return ok;
}

void bm_floor(benchmark::State &state, size_t threads)
{
	std::vector<bench::captured_record> records;
	std::string error;
	if (!capture_snapshot(threads, &records, &error)) {
		state.SkipWithError(error.c_str());
		return;
	}
	size_t total = 0;
	uint64_t stored = 0;
	for (const bench::captured_record &r : records) {
		total += r.text.size();
		stored += r.stored ? 1 : 0;
	}
	std::vector<char> region(total);

	size_t used = 0;
	for (auto _ : state) {
		used = 0;
		for (const bench::captured_record &r : records)
			used += floor_record(region.data() + used, r.stored,
					     "%s", r.text.c_str());
		benchmark::DoNotOptimize(region.data());
		benchmark::ClobberMemory();
	}

	state.counters["threads"] = (double)threads;
	state.counters["bytes"] = (double)used;
	state.counters["records"] = (double)stored;
	state.counters["dropped_records"] = (double)(records.size() - stored);
}

bool register_floor_benchmarks()
{
	for (const bench::bench_size &s : bench::k_sizes)
		benchmark::RegisterBenchmark("floor", bm_floor, s.threads)
			->Arg((int64_t)s.threads)
			->Unit(benchmark::kMicrosecond);
	return true;
}

const bool registered = register_floor_benchmarks();

} // namespace
