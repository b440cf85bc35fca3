/* One whole snapshot, ksnapshot_info() on CPU 0 of a 4-CPU machine, as the
 * task set grows, beside its floor, in one run.
 *
 * The floor is every line CPU 0's pass formats at that size, as the pass
 * formats and copies it, and nothing else: the record writer's records
 * (into a zeroed 440-byte buffer on the stack, appended when the store
 * kept them) and the host printers' lines (into the kernel log's record
 * buffer, copied into a log ring, and appended when the store kept them),
 * each formatted again from its own format string and arguments, taken by
 * the record capture from the pass's own formatting calls. A kept record
 * is appended as the pass appends it, through the store's write path
 * (zarn_write()) into a region of the same store: one floor region for
 * each region the pass wrote, as large as what the pass kept there,
 * created anew before each floor run as a load creates the pass's. Past the
 * point where the main region fills, a pass formats none of the writer's
 * records for it any more but still every host printer's line, for the
 * kernel log: the floor holds just those. Before timing, every record
 * formatted again must give the text the pass wrote, the records the
 * main region kept must make up its text exactly, and the records a plain
 * pass formats must be those that the writer's rule leaves of the records
 * a pass would make if it formatted everything.
 *
 * Each iteration times, on CPU 0: a pass (fresh load, not timed), the
 * floor, and a second pass with the host meter armed, which gives the
 * host's own share (kernel log, symbol text, stack walks, store calls) of
 * that pass. The meter's own cost per scope is measured first and taken
 * out of both the host's ticks and the pass's, so the share is that of an
 * unmetered pass; the metered pass's slowdown is reported too.
 *
 * The benchmark fails when the core allocated anything during a pass. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "bench_sizes.h"
#include "host_meter.h"
#include "klog.h"
#include "ks_core.h"
#include "machine.h"
#include "record_capture.h"
#include "region_store.h"
#include "snapshot_machine.h"

namespace
{

constexpr std::chrono::milliseconds k_wait{120000};
/* Region ids the store hands out. */
constexpr size_t k_store_ids = sim::k_store_max_regions;

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The meter's cost of one timed scope, in its ticks: the whole of it
 * (what a metered pass is slower by) and the part between its two clock
 * reads (what the host's ticks gain). Measured in a loop, where it costs
 * more than amid a pass's work: the correction it gives is an upper bound,
 * small since one scope in k_meter_sample is timed. */
struct meter_cost {
	double per_scope = 0;
	double inside = 0;
};

bool measure_meter(meter_cost *cost)
{
	constexpr int k_scopes = 200000;
	uint64_t total = 0;
	sim::host_meter_totals t;
	bool ran = sim::run_on(0, [&] {
		sim::host_meter_arm(0);
		uint64_t c0 = sim::host_meter_now();
		for (int i = 0; i < k_scopes; i++) {
			sim::host_meter_scope s(sim::host_cost::log);
			benchmark::ClobberMemory();
		}
		total = sim::host_meter_now() - c0;
		t = sim::host_meter_disarm();
	});
	uint64_t timed = t.scopes[(int)sim::host_cost::log];
	if (!ran || !timed)
		return false;
	/* The untimed scopes' cost is spread over the timed ones: it is
	 * paid once per timed scope too. */
	cost->per_scope = (double)total / (double)timed;
	cost->inside =
		(double)t.ticks[(int)sim::host_cost::log] / (double)timed;
	return true;
}

struct host_share {
	double part[sim::k_host_costs] = {};
	double total = 0;
	/* The metered pass's ticks less the meter's own cost. */
	double pass_ticks = 0;
};

host_share share_of(const bench::pass_stats &p, const meter_cost &m)
{
	host_share s;
	double scopes = 0;
	for (int i = 0; i < sim::k_host_costs; i++)
		scopes += (double)p.host.scopes[i];
	double pass = (double)p.ticks - scopes * m.per_scope;
	if (pass <= 0)
		return s;
	s.pass_ticks = pass;
	for (int i = 0; i < sim::k_host_costs; i++) {
		double ticks = (double)p.host.ticks[i] -
			       (double)p.host.scopes[i] * m.inside;
		s.part[i] = std::max(0.0, ticks) * sim::k_meter_sample / pass;
		s.total += s.part[i];
	}
	return s;
}

/* Why the captured records are not the pass's, or "" when they are. */
std::string check_capture(const bench::capture_result &c, int main_region,
			  const std::string &main_text)
{
	if (c.unmatched_writes)
		return std::to_string(c.unmatched_writes) +
		       " writes of CPU 0 followed no formatting of their text";
	if (c.unreadable_formats)
		return std::to_string(c.unreadable_formats) +
		       " formats take more arguments than the capture keeps";
	std::string kept_main;
	for (size_t i = 0; i < c.records.size(); i++) {
		const bench::captured_record &r = c.records[i];
		std::string again = bench::format_again(r);
		if (again != r.text)
			return "record " + std::to_string(i) + " (\"" + r.fmt +
			       "\") formats again as \"" + again +
			       "\", not \"" + r.text + "\"";
		if (r.region == main_region && r.stored)
			kept_main += r.text;
	}
	if (kept_main != main_text)
		return "the records kept do not make up the main region's "
		       "text (" +
		       std::to_string(kept_main.size()) + " bytes against " +
		       std::to_string(main_text.size()) + ")";
	return "";
}

/* The records a plain pass formats, from those it would format if it
 * formatted everything: the writer leaves out its records for a region
 * that has refused one of its records before, unless their format may
 * come out empty; the host printers' lines are formatted always, and a
 * refusal of one of theirs is not seen by the writer. */
std::vector<const bench::captured_record *>
formatted_subset(const bench::capture_result &all)
{
	std::vector<bool> refused(k_store_ids);
	std::vector<const bench::captured_record *> out;
	for (const bench::captured_record &r : all.records) {
		size_t id = (size_t)r.region;
		bool full = id < refused.size() && refused[id];
		if (r.writer && full && ks_print_least_len(r.fmt.c_str()) > 0)
			continue;
		out.push_back(&r);
		if (r.writer && !r.stored && id < refused.size())
			refused[id] = true;
	}
	return out;
}

/* Why the records a plain pass formatted are not those derived from the
 * full capture, or "". */
std::string
check_subset(const std::vector<const bench::captured_record *> &derived,
	     const bench::capture_result &plain)
{
	if (plain.unmatched_writes || plain.unreadable_formats)
		return "the plain capture missed writes or formats";
	if (derived.size() != plain.records.size())
		return "a plain pass formatted " +
		       std::to_string(plain.records.size()) +
		       " records, not the " + std::to_string(derived.size()) +
		       " expected";
	/* The same formats into the same regions; the texts may differ
	 * where they hold the time. */
	for (size_t i = 0; i < derived.size(); i++)
		if (derived[i]->fmt != plain.records[i].fmt ||
		    derived[i]->region != plain.records[i].region ||
		    derived[i]->stored != plain.records[i].stored)
			return "record " + std::to_string(i) +
			       " of a plain pass is \"" +
			       plain.records[i].text + "\", not \"" +
			       derived[i]->text + "\"";
	return "";
}

/* Where the floor appends what the pass kept: for each region the pass
 * kept records in, a region of the floor's own in the same store, as
 * large as what the pass kept there. */
struct floor_regions {
	/* The floor region of each pass region id, -1 for none. */
	int of[k_store_ids];
	uint32_t bytes[k_store_ids];
	size_t kept = 0;

	explicit floor_regions(
		const std::vector<const bench::captured_record *> &records)
	{
		for (size_t id = 0; id < k_store_ids; id++) {
			of[id] = -1;
			bytes[id] = 0;
		}
		for (const bench::captured_record *r : records)
			if (r->stored && r->region >= 0 &&
			    (size_t)r->region < k_store_ids) {
				bytes[r->region] += (uint32_t)r->text.size();
				kept += r->text.size();
			}
	}
	int id_for(const bench::captured_record &r) const
	{
		return r.region >= 0 && (size_t)r.region < k_store_ids
			       ? of[r.region]
			       : -1;
	}
	/* Every floor region created anew, empty: a content of this load
	 * that takes writes. */
	bool create(std::string *error)
	{
		for (size_t id = 0; id < k_store_ids; id++) {
			if (!bytes[id])
				continue;
			struct zarn_region_desc d = {};
			snprintf(d.name, sizeof(d.name), "floor_%zu", id);
			d.size = bytes[id];
			of[id] = zarn_create_region(&d);
			if (of[id] < 0) {
				*error = std::string("the floor's region ") +
					 d.name + " (" +
					 std::to_string(d.size) +
					 " bytes) was refused: " +
					 std::to_string(of[id]);
				return false;
			}
		}
		return true;
	}
};

/* The floor a profile looks at: callgrind's --toggle-collect=floor_replay
 * counts it alone. */
extern "C" __attribute__((noinline)) size_t
floor_replay(const std::vector<const bench::captured_record *> *records,
	     const floor_regions *to)
{
	size_t n = 0;
	for (const bench::captured_record *r : *records)
		n += bench::replay_record(*r, to->id_for(*r), r->stored);
	return n;
}

/* The floor once, on CPU 0: its time. False with *error when its regions
 * could not be had or did not take every record the pass kept. */
bool run_floor(const std::vector<const bench::captured_record *> &records,
	       floor_regions *to, uint64_t *ns, std::string *error)
{
	size_t n = 0;
	bool created = false;
	bool ran = sim::run_on(
		0,
		[&] {
			created = to->create(error);
			if (!created)
				return;
			auto t0 = std::chrono::steady_clock::now();
			n = floor_replay(&records, to);
			auto t1 = std::chrono::steady_clock::now();
			benchmark::DoNotOptimize(n);
			benchmark::ClobberMemory();
			*ns = (uint64_t)std::chrono::duration_cast<
				      std::chrono::nanoseconds>(t1 - t0)
				      .count();
		},
		k_wait);
	if (ran && created && n != to->kept)
		*error = "the floor's regions took " + std::to_string(n) +
			 " of the " + std::to_string(to->kept) +
			 " bytes the pass kept";
	return ran && created && n == to->kept;
}

void bm_snapshot(benchmark::State &state, size_t threads)
{
	std::string error;
	if (!bench::replay_supported()) {
		state.SkipWithError("arguments cannot be replayed on this ABI");
		return;
	}
	bench::snapshot_machine m;
	if (!m.start(threads, &error)) {
		state.SkipWithError(error.c_str());
		return;
	}

	/* Every record the pass makes, formatted; then what a plain pass
	 * formats, which must be the part of the first that the writer's
	 * rule leaves. */
	bench::pass_stats all_pass, plain_capture;
	bench::pass_options capture_all;
	capture_all.capture = true;
	capture_all.capture_all = true;
	bench::pass_options capture;
	capture.capture = true;
	meter_cost meter;
	if (!m.reload(&error) || !m.pass(capture_all, &all_pass, &error) ||
	    !measure_meter(&meter)) {
		state.SkipWithError(error.empty() ? "no meter" : error.c_str());
		return;
	}
	const bench::capture_result &all = all_pass.capture;
	bench::snapshot_counts c = m.counts();
	error = check_capture(all, m.main_region(), m.main_text());
	std::vector<const bench::captured_record *> formatted =
		formatted_subset(all);
	if (error.empty() &&
	    (!m.reload(&error) || !m.pass(capture, &plain_capture, &error)))
		error = "the plain capture did not run: " + error;
	if (error.empty())
		error = check_subset(formatted, plain_capture.capture);
	if (error.empty() && m.main_text() != std::string())
		error = check_capture(plain_capture.capture, m.main_region(),
				      m.main_text());
	if (!error.empty()) {
		state.SkipWithError(error.c_str());
		return;
	}
	/* A pass that left out threads it had room for measured something
	 * else than a snapshot. */
	if (c.main.dropped_records == 0 && c.task_lines != threads) {
		error = "the main region holds " +
			std::to_string(c.task_lines) + " thread entries of " +
			std::to_string(threads);
		state.SkipWithError(error.c_str());
		return;
	}
	floor_regions floor_to(formatted);

	std::vector<double> pass_ns, floor_ns, ratio, slowdown, corrected,
		faults;
	std::vector<double> shares[sim::k_host_costs + 1];
	uint64_t core_allocations = std::max(all_pass.core_allocations,
					     plain_capture.core_allocations);
	uint64_t host_allocations = 0;
	bench::pass_options metered;
	metered.meter = true;
	for (auto _ : state) {
		bench::pass_stats plain, timed;
		uint64_t f_ns = 0;
		/* Each timed run starts right after a load, as cold as the
		 * others: a load touches megabytes, and a floor run right
		 * after a pass would find the formatter warm. */
		if (!m.reload(&error) ||
		    !m.pass(bench::pass_options(), &plain, &error) ||
		    !m.reload(&error) ||
		    !run_floor(formatted, &floor_to, &f_ns, &error) ||
		    !m.reload(&error) || !m.pass(metered, &timed, &error)) {
			state.SkipWithError(error.empty()
						    ? "a floor did not run"
						    : error.c_str());
			return;
		}
		state.SetIterationTime((double)plain.ns * 1e-9);
		faults.push_back((double)plain.page_faults);
		pass_ns.push_back((double)plain.ns);
		floor_ns.push_back((double)f_ns);
		ratio.push_back((double)plain.ns /
				(double)std::max<uint64_t>(f_ns, 1));
		slowdown.push_back((double)timed.ns /
				   (double)std::max<uint64_t>(plain.ns, 1));
		host_share s = share_of(timed, meter);
		corrected.push_back(s.pass_ticks /
				    (double)std::max<uint64_t>(plain.ticks, 1));
		for (int i = 0; i < sim::k_host_costs; i++)
			shares[i].push_back(s.part[i]);
		shares[sim::k_host_costs].push_back(s.total);
		core_allocations =
			std::max({core_allocations, plain.core_allocations,
				  timed.core_allocations});
		host_allocations =
			std::max({host_allocations, plain.host_allocations,
				  timed.host_allocations});
	}
	c = m.counts();
	m.stop();
	if (core_allocations != 0) {
		error = "the core allocated " +
			std::to_string(core_allocations) + " times in a pass";
		state.SkipWithError(error.c_str());
		return;
	}

	state.counters["threads"] = (double)threads;
	state.counters["pass_ns"] = median(pass_ns);
	state.counters["floor_ns"] = median(floor_ns);
	state.counters["ratio"] = median(ratio);
	state.counters["metered_slowdown"] = median(slowdown);
	state.counters["metered_corrected"] = median(corrected);
	state.counters["meter_scope_ticks"] = meter.per_scope;
	state.counters["page_faults"] = median(faults);
	state.counters["host_share"] = median(shares[sim::k_host_costs]);
	state.counters["host_log"] = median(shares[(int)sim::host_cost::log]);
	state.counters["host_symbols"] =
		median(shares[(int)sim::host_cost::symbols]);
	state.counters["host_stack_walk"] =
		median(shares[(int)sim::host_cost::stack_walk]);
	state.counters["host_store"] =
		median(shares[(int)sim::host_cost::store]);
	state.counters["core_allocations"] = (double)core_allocations;
	state.counters["host_allocations"] = bench::allocation_counting_works()
						     ? (double)host_allocations
						     : -1;
	state.counters["bytes"] = (double)c.main.bytes;
	state.counters["records"] = (double)c.main.records;
	state.counters["dropped_records"] = (double)c.main.dropped_records;
	state.counters["dropped_bytes"] = (double)c.main.dropped_bytes;
	state.counters["task_lines"] = (double)c.task_lines;
	state.counters["all_records"] = (double)all.records.size();
	state.counters["formatted_records"] = (double)formatted.size();
	state.counters["unformatted_records"] =
		(double)plain_capture.capture.unformatted;
	state.counters["cpu_region_bytes"] = (double)c.cpus.bytes;
	state.counters["cpu_region_dropped"] = (double)c.cpus.dropped_records;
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
