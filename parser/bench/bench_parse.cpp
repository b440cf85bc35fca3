/* The reader's speed on a snapshot of 100,000 threads (or as many as the
 * first argument says), against a plain line scan of the same bytes: the
 * ratio is what structure costs over merely finding the lines. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "snapshot_text.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace
{

using namespace vorn::report;
using namespace vorn::report::fixture;
using clock_type = std::chrono::steady_clock;

// The text of one main block: the head, an entry for each thread with pids from 2 upwards, and the
// closing line. Every varying value comes from the index i, so field values repeat in fixed cycles
// and the cost per entry stays even over the whole text.
std::string big_main(size_t threads)
{
	fake_main m;
	std::string text = main_head_text(m);
	fake_task t;
	t.frames = {{0xc2000010u, 0xc0030040u, "__schedule+0x1f0/0x400"},
		    {0xc2000050u, 0xc0030100u, "schedule+0x40/0xa0"},
		    {0xc2000090u, 0xc0030200u, "do_nanosleep+0x80/0x140"},
		    {0xc20000d0u, 0xc0030300u, "ret_from_syscall+0x0/0x38"}};
	for (size_t i = 0; i < threads; i++) {
		t.pid = int32_t(i + 2);
		// Threads come in groups of four led by the first one's pid: i = 4 to 7 get pids 6 to 9
		// and all have tgid 6.
		t.tgid = int32_t(i + 2 - i % 4);
		t.comm = "worker-" + std::to_string(i % 1000);
		t.state = "SSSSRDI"[i % 7];
		t.regs_mode = i % 5 == 0 ? 1 : 0;
		t.regs = counting_regs(uint32_t(i));
		// t is reused for every entry, so a diagnostic line left from an earlier thread would be
		// repeated in the ones after it.
		t.diagnostics.clear();
		// Rare on purpose: of 100,000 threads, i = 0, 997 and so on up to 99,700 make 101 entries
		// with a hung-task line.
		if (i % 997 == 0)
			t.diagnostics = {
				hung_task_line(t.pid, t.comm, 123, 120)};
		text += task_entry_text(t);
	}
	return text + "</task info>\n";
}

/* The baseline: every line found, its length summed, nothing else. */
size_t line_scan(const std::string &s)
{
	size_t lines = 0, bytes = 0;
	const char *p = s.data(), *end = s.data() + s.size();
	while (p < end) {
		const char *nl = static_cast<const char *>(
			memchr(p, '\n', size_t(end - p)));
		// A last line without a line end still counts, up to the end of the text.
		const char *stop = nl ? nl : end;
		bytes += size_t(stop - p);
		lines++;
		p = nl ? nl + 1 : end;
	}
	// Both sums go into the result, so neither count can be dropped as unused work.
	return lines + bytes;
}

// Runs f the given number of times and keeps the shortest, the run least disturbed by other load
// on the machine.
template <class F> double best_seconds(int runs, F f)
{
	double best = 1e100;
	for (int i = 0; i < runs; i++) {
		auto t0 = clock_type::now();
		f();
		std::chrono::duration<double> d = clock_type::now() - t0;
		best = std::min(best, d.count());
	}
	return best;
}

} // namespace

int main(int argc, char **argv)
{
	size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
	int runs = argc > 2 ? std::atoi(argv[2]) : 5;
	std::vector<std::string> texts;
	texts.push_back(big_main(threads));
	for (int cpu = 0; cpu < 4; cpu++) {
		fake_task t;
		t.pid = 10 + cpu;
		t.regs = counting_regs(0);
		texts.push_back(cpu_block_text(cpu, t));
	}
	std::vector<region_input> in;
	// In the order texts was filled: the main block first, then the blocks of CPUs 0 to 3.
	const char *names[] = {"ks_main", "ks_0", "ks_1", "ks_2", "ks_3"};
	size_t bytes = 0;
	for (size_t i = 0; i < texts.size(); i++) {
		in.push_back({names[i], texts[i]});
		bytes += texts[i].size();
	}

	// Volatile, so that the compiler must keep the scan whose result nothing else uses.
	volatile size_t sink = 0;
	double scan = best_seconds(runs, [&] {
		for (const std::string &t : texts)
			sink = sink + line_scan(t);
	});
	size_t tasks = 0;
	snapshot_status status = snapshot_status::none;
	double parse = best_seconds(runs, [&] {
		// The report lives inside the timed call, so taking it down again is part of the parser's
		// time.
		report r = parse_regions(in);
		tasks = r.mains.empty() ? 0 : r.mains[0].tasks.size();
		status = r.status;
	});
	// Parsed once more outside the clock, so the two writers below are timed on a finished report.
	report whole = parse_regions(in);
	size_t json_bytes = 0, summary_bytes = 0;
	double json =
		best_seconds(runs, [&] { json_bytes = to_json(whole).size(); });
	double summary = best_seconds(
		runs, [&] { summary_bytes = to_summary(whole).size(); });
	double mb = double(bytes) / 1e6;
	std::printf("snapshot: %zu threads, %.1f MB in %zu regions, status %s, "
		    "%zu entries read\n",
		    threads, mb, in.size(), status_name(status), tasks);
	std::printf("line scan: %.4f s (%.0f MB/s)\n", scan, mb / scan);
	std::printf("parser:    %.4f s (%.0f MB/s)\n", parse, mb / parse);
	std::printf("ratio parser / line scan: %.1f\n", parse / scan);
	std::printf("to_json:   %.4f s (%.1f MB of JSON)\n", json,
		    double(json_bytes) / 1e6);
	std::printf("summary:   %.4f s (%zu bytes)\n", summary, summary_bytes);
	// A fast parse that lost entries or did not end as complete must not pass for a good one.
	return tasks == threads && status == snapshot_status::complete ? 0 : 1;
}
