/* Reading every region of a snapshot, then judging what was read: a
 * snapshot is complete when every block is whole, nothing is left over or
 * lost, and every CPU region and the main region hold their part. */
#include "vorn_report/parse.h"

#include <string>
#include <utility>

#include <unordered_map>

#include "kernel_log.h"
#include "line_scan.h"
#include "region_parser.h"
#include "vorn_report/groups.h"
#include "vorn_report/symbols.h"
#include "vorn_report/verdict.h"

namespace vorn::report
{

region_kind kind_of_region(std::string_view name, int32_t *cpu)
{
	*cpu = -1;
	if (name == "ks_main")
		return region_kind::main;
	if (name == "zarn_kmsg")
		return region_kind::kernel_log;
	if (name == "zarn_default")
		return region_kind::store;
	int32_t n = 0;
	/* "ks_%d" as the module names them: no sign, no leading zero. */
	if (name.size() > 3 && name.substr(0, 3) == "ks_" &&
	    (name[3] != '0' || name.size() == 4) &&
	    detail::scan(name, "ks_%d", &n) && n >= 0) {
		*cpu = n;
		return region_kind::cpu;
	}
	return region_kind::other;
}

namespace
{

/* What a region that filled up ends in: the last block opened there that
 * never closed (of a pass of its own before a nested one), and, for a
 * CPU's own block, the report of that CPU written before it into the same
 * room. "" when every block there closed. */
std::string cut_by_full_region(const report &r, int region, uint64_t bytes)
{
	struct open_block {
		place at;
		uint32_t depth;
		std::string what;
		int32_t cpu; /* for a CPU's own block */
	};
	std::vector<open_block> open;
	for (const cpu_block &c : r.cpus)
		if (c.at.region == region && !c.closed)
			open.push_back(
				{c.at, c.depth,
				 "the block of CPU " + std::to_string(c.cpu),
				 c.cpu});
	for (const dead_cpu_report &d : r.dead)
		if (d.at.region == region && !d.closed)
			open.push_back({d.at, d.depth,
					"CPU " + std::to_string(d.collector) +
						"'s report of CPU " +
						std::to_string(d.cpu),
					-1});
	for (const main_block &m : r.mains)
		if (m.at.region == region && !m.closed)
			open.push_back({m.at, m.depth, "the main block", -1});
	if (open.empty())
		return "";
	const open_block *cut = &open.front();
	for (const open_block &b : open)
		if (std::make_pair(b.depth != 0, -int64_t(b.at.line)) <
		    std::make_pair(cut->depth != 0, -int64_t(cut->at.line)))
			cut = &b;
	std::string text = ". Cut by it: " + cut->what + " (from line " +
			   std::to_string(cut->at.line) + ")";
	for (const dead_cpu_report &d : r.dead)
		if (cut->cpu >= 0 && d.cpu == cut->cpu && d.closed &&
		    d.at.region == region && d.at.offset < cut->at.offset)
			text += ", which came after CPU " +
				std::to_string(d.collector) +
				"'s report of CPU " + std::to_string(d.cpu) +
				" (" +
				std::to_string(cut->at.offset - d.at.offset) +
				" of the " + std::to_string(bytes) +
				" bytes the region holds)";
	return text;
}

void note_lost(report *r)
{
	for (size_t i = 0; i < r->regions.size(); i++) {
		const region_info &g = r->regions[i];
		if (!g.counts_known ||
		    (g.dropped_records == 0 && g.unfinished_bytes == 0))
			continue;
		issue is;
		is.kind = issue_kind::lost;
		is.at = {int(i), g.lines + 1, g.bytes};
		is.lines = 0;
		is.bytes = g.dropped_bytes;
		is.message = "the store could not keep " +
			     std::to_string(g.dropped_records) +
			     " records (at least " +
			     std::to_string(g.dropped_bytes) +
			     " bytes): the region was full";
		if (g.dropped_records == 0)
			is.message.clear();
		else
			is.message += cut_by_full_region(*r, int(i), g.bytes);
		if (g.unfinished_bytes != 0) {
			if (!is.message.empty())
				is.message += "; ";
			is.message += std::to_string(g.unfinished_bytes) +
				      " bytes were never finished by their "
				      "writers";
		}
		r->issues.push_back(std::move(is));
	}
}

/* The region called name, added without text when it is not there. */
size_t region_named(report *r, const std::string &name)
{
	for (size_t i = 0; i < r->regions.size(); i++)
		if (r->regions[i].name == name)
			return i;
	region_info g;
	g.name = name;
	g.kind = kind_of_region(name, &g.cpu);
	g.missing = true;
	r->regions.push_back(std::move(g));
	return r->regions.size() - 1;
}

void note_missing_region(report *r, const std::string &name,
			 const std::string &why)
{
	size_t before = r->regions.size();
	size_t i = region_named(r, name);
	if (i < before)
		return;
	issue is;
	is.kind = issue_kind::missing;
	is.at = {int(i), 0, 0};
	is.lines = 0;
	is.message = "no region " + name + ": " + why;
	r->issues.push_back(std::move(is));
}

/* The regions that should be there: every one the store lists for the
 * contents read, ks_main once any block of a snapshot is there, and the
 * region of each CPU that collected a report for another (it wrote its
 * own block first). CPUs from 8 on have no region. And each region the
 * store dropped. */
void note_missing(report *r)
{
	for (const std::string &name : r->store.listed) {
		int32_t cpu = -1;
		region_kind kind = kind_of_region(name, &cpu);
		/* The store's own regions are no part of the snapshot. */
		if (kind == region_kind::main || kind == region_kind::cpu)
			note_missing_region(
				r, name,
				"the store holds it, the input does not: its "
				"text is missing");
	}
	if (r->cpus.empty() && r->mains.empty() && r->dead.empty())
		return;
	bool main = !r->mains.empty();
	for (const region_info &g : r->regions)
		main |= g.kind == region_kind::main;
	if (!main)
		note_missing_region(r, "ks_main",
				    "the main block (time, modules, threads) "
				    "is missing");
	for (const dead_cpu_report &d : r->dead) {
		bool own_block = false;
		for (const cpu_block &c : r->cpus)
			own_block |= c.cpu == d.collector;
		if (d.collector >= 0 && d.collector < 8 && !own_block)
			note_missing_region(
				r, "ks_" + std::to_string(d.collector),
				"CPU " + std::to_string(d.collector) +
					" collected a report, so its own "
					"block is missing");
	}
	for (const std::string &d : r->store.dropped) {
		issue is;
		is.kind = issue_kind::lost;
		is.lines = 0;
		is.message = "the store dropped " + d +
			     " when it found the area: that region's text is "
			     "lost";
		r->issues.push_back(std::move(is));
	}
}

/* A thread of the walk that a CPU block (or an unresponsive CPU's
 * report) shows as that CPU's running task was running there while CPU 0
 * printed it. The idle tasks (pid 0) are never in the walk. */
void mark_running_elsewhere(report *r)
{
	// From pid to CPU. emplace() keeps the first entry, so if a pid occurs twice, a CPU block wins
	// over an unresponsive CPU's report, and an earlier block over a later one.
	std::unordered_map<int32_t, int32_t> running;
	for (const cpu_block &c : r->cpus)
		if (c.task && c.task->pid != 0)
			running.emplace(c.task->pid, c.cpu);
	for (const dead_cpu_report &d : r->dead)
		if (d.has_task && d.pid != 0)
			running.emplace(d.pid, d.cpu);
	for (main_block &m : r->mains)
		for (task_entry &e : m.tasks) {
			auto it = running.find(e.pid);
			if (it != running.end())
				e.running_on = it->second;
		}
}

/* A lock-up line that did not stand before its thread's status line is
 * still that thread's, by pid, when the walk has it. */
void attach_lockups(report *r)
{
	for (main_block &m : r->mains) {
		std::unordered_map<int32_t, uint32_t> by_pid;
		for (size_t i = 0; i < m.tasks.size(); i++)
			by_pid.emplace(m.tasks[i].pid, uint32_t(i));
		for (size_t k = 0; k < m.lockups.size(); k++) {
			lockup &l = m.lockups[k];
			if (l.task >= 0)
				continue;
			auto it = by_pid.find(l.pid);
			if (it == by_pid.end())
				continue;
			l.task = int32_t(it->second);
			m.tasks[it->second].lockups.push_back(uint32_t(k));
		}
	}
}

void judge(report *r)
{
	// Without a block of any kind the status is none, even if issues were recorded. Otherwise each
	// shortcoming adds a reason, and the snapshot is complete exactly when there is no reason.
	if (r->cpus.empty() && r->mains.empty() && r->dead.empty()) {
		r->status = snapshot_status::none;
		return;
	}
	if (!r->issues.empty())
		r->partial_reasons.push_back(std::to_string(r->issues.size()) +
					     " issue(s) in the text");
	// Counts register blocks in all three places that hold them. A thread without registers is not
	// counted, only one whose block began and lacks some.
	size_t broken = 0;
	auto check = [&](const task_entry &e) {
		broken +=
			e.regs_state == regs_kind::frame && !e.regs.complete();
	};
	for (const main_block &m : r->mains)
		for (const task_entry &e : m.tasks)
			check(e);
	for (const cpu_block &c : r->cpus)
		if (c.task)
			check(*c.task);
	for (const dead_cpu_report &d : r->dead)
		broken += d.has_regs && !d.regs.complete();
	if (r->store.counts_known && r->store.unplaced_records != 0)
		r->partial_reasons.push_back(
			"the store counted " +
			std::to_string(r->store.unplaced_records) +
			" records (" + std::to_string(r->store.unplaced_bytes) +
			" bytes) written to no region: that text is lost");
	if (broken)
		r->partial_reasons.push_back(
			std::to_string(broken) +
			" register block(s) not whole: registers are missing");
	for (size_t i = 0; i < r->regions.size(); i++) {
		const region_info &g = r->regions[i];
		// For a CPU region the block must stand in this region and be of this region's CPU. An
		// unresponsive CPU's report counts as well as the CPU's own block.
		bool held = false;
		if (g.kind == region_kind::cpu) {
			for (const cpu_block &c : r->cpus)
				held |= c.at.region == int(i) && c.cpu == g.cpu;
			for (const dead_cpu_report &d : r->dead)
				held |= d.at.region == int(i) && d.cpu == g.cpu;
			if (!held)
				r->partial_reasons.push_back(
					"region " + g.name +
					" holds no block of CPU " +
					std::to_string(g.cpu));
		} else if (g.kind == region_kind::main) {
			for (const main_block &m : r->mains)
				held |= m.at.region == int(i);
			if (!held)
				r->partial_reasons.push_back(
					"region " + g.name +
					" holds no main block");
		}
	}
	r->status = r->partial_reasons.empty() ? snapshot_status::complete
					       : snapshot_status::partial;
}

} // namespace

report parse_regions(const std::vector<region_input> &regions,
		     const store_info &store)
{
	report r;
	r.store = store;
	for (const region_input &in : regions) {
		region_info g;
		g.name = in.name;
		g.kind = kind_of_region(in.name, &g.cpu);
		g.counts_known = in.counts_known;
		g.dropped_records = in.dropped_records;
		g.dropped_bytes = in.dropped_bytes;
		g.unfinished_bytes = in.unfinished_bytes;
		r.regions.push_back(std::move(g));
	}
	for (size_t i = 0; i < regions.size(); i++) {
		if (r.regions[i].kind == region_kind::kernel_log) {
			/* The last region of that name is the one read. */
			r.klog = kernel_log();
			detail::parse_kernel_log(&r, int(i), regions[i].text);
			continue;
		}
		detail::region_parser p(&r, int(i), regions[i].text);
		p.run();
	}
	note_lost(&r);
	note_missing(&r);
	mark_running_elsewhere(&r);
	attach_lockups(&r);
	group_stacks(&r, kernel_sched_functions());
	if (!r.dead.empty())
		annotate_dumps(&r, symbols_from_snapshot(r));
	judge(&r);
	describe(&r);
	return r;
}

const char *frame_word_name(unsigned word)
{
	static const char *const gprs[32] = {
		"gpr0",	 "gpr1",  "gpr2",  "gpr3",  "gpr4",  "gpr5",  "gpr6",
		"gpr7",	 "gpr8",  "gpr9",  "gpr10", "gpr11", "gpr12", "gpr13",
		"gpr14", "gpr15", "gpr16", "gpr17", "gpr18", "gpr19", "gpr20",
		"gpr21", "gpr22", "gpr23", "gpr24", "gpr25", "gpr26", "gpr27",
		"gpr28", "gpr29", "gpr30", "gpr31"};
	// Indexed from word 32 on: word 32 is "nip" and word 35 is "ctr". fw_count must not exceed 32
	// plus the length of this table, or the lookup below would run past its end.
	static const char *const others[] = {
		"nip", "msr", "orig_gpr3", "ctr", "link",  "xer",
		"ccr", "mq",  "trap",	   "dar", "dsisr", "result"};
	if (word < 32)
		return gprs[word];
	if (word < fw_count)
		return others[word - 32];
	return "?";
}

const char *issue_kind_name(issue_kind kind)
{
	switch (kind) {
	case issue_kind::unparsed:
		return "unparsed";
	case issue_kind::unexpected:
		return "unexpected";
	case issue_kind::unclosed:
		return "unclosed";
	case issue_kind::cut_line:
		return "cut_line";
	case issue_kind::mismatch:
		return "mismatch";
	case issue_kind::repeated:
		return "repeated";
	case issue_kind::lost:
		return "lost";
	case issue_kind::missing:
		return "missing";
	}
	return "?";
}

const char *status_name(snapshot_status status)
{
	switch (status) {
	case snapshot_status::none:
		return "none";
	case snapshot_status::partial:
		return "partial";
	case snapshot_status::complete:
		return "complete";
	}
	return "?";
}

} // namespace vorn::report
