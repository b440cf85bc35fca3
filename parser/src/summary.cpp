/* The summary a person reads first. */
#include "vorn_report/summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include "report_counts.h"
#include "vorn_report/groups.h"
#include "vorn_report/verdict.h"

namespace vorn::report
{

// Turns snapshot bytes into text that stays on one line: a quote or backslash gets a backslash in
// front, printable ASCII passes unchanged, and any other byte becomes \x with two hex digits, so a
// newline comes out as \x0a.
std::string printable(std::string_view s)
{
	static const char hex[] = "0123456789abcdef";
	std::string out;
	// Plain char may be signed, which would make a byte such as 0xe9 negative and let c >> 4 index
	// before the table; as unsigned it gives the digits e and 9.
	for (unsigned char c : s) {
		if (c == '\\' || c == '"') {
			out.push_back('\\');
			out.push_back(char(c));
		} else if (c >= 0x20 && c < 0x7f) {
			out.push_back(char(c));
		} else {
			out.append("\\x");
			out.push_back(hex[c >> 4]);
			out.push_back(hex[c & 15]);
		}
	}
	return out;
}

// Cuts a symbol at its offset or at the first blank, whichever comes first: "schedule+0x1c/0x80"
// and "schedule [mod]" both give "schedule". The result is a view into the argument, so it must
// not outlive that string.
std::string_view function_of(std::string_view symbol)
{
	size_t end = symbol.find("+0x");
	size_t blank = symbol.find(' ');
	// A failed find gives npos, the largest size_t, so a blank wins over a missing offset, and
	// with neither present substr keeps the whole symbol.
	if (blank < end)
		end = blank;
	return symbol.substr(0, end);
}

namespace
{

// The attribute makes the compiler check the arguments against the format string. It needs a
// declaration of its own because GCC does not accept it in this place on a definition.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list args;
	va_start(args, f);
	int n = vsnprintf(buf, sizeof(buf), f, args);
	va_end(args);
	if (n < 0)
		return {};
	// vsnprintf returns the length the full text would have had, not what it stored. A text of 600
	// bytes is therefore cut to the 511 that fit before the terminator, and using n directly would
	// read past the buffer.
	return std::string(buf, size_t(n) < sizeof(buf) ? size_t(n)
							: sizeof(buf) - 1);
}

std::string region_name(const report &r, const place &at)
{
	/* What the store says of no one region (one it dropped). */
	if (at.region < 0)
		return "store";
	if (size_t(at.region) >= r.regions.size())
		return "?";
	return printable(r.regions[size_t(at.region)].name);
}

/* How many of a trace's first frames are the snapshot module's own
 * (the stack printer names a module's functions "fn+0x../0x.. [module]"). */
size_t reporter_frames(const std::vector<trace_frame> &frames)
{
	size_t n = 0;
	while (n < frames.size() &&
	       frames[n].symbol.find(" [vorn_snapshot]") != std::string::npos)
		n++;
	// When every frame is the module's own, skipping them all would leave nothing to show, so the
	// trace is then kept whole.
	return n == frames.size() ? 0 : n;
}

/* The first n functions of a trace (the stack printer's frames or a
 * dead-CPU report's entries), innermost first. */
template <typename Frame>
std::string frames_of(const std::vector<Frame> &frames, unsigned n)
{
	std::string out;
	for (size_t i = 0; i < frames.size() && i < n; i++) {
		if (i)
			out += " < ";
		out += printable(function_of(frames[i].symbol));
	}
	if (frames.size() > n)
		out += " < ...";
	return out.empty() ? "-" : out;
}

std::string time_text(const time_block &t)
{
	if (!t.has_stamp)
		return "unknown";
	/* The region's own text when its fields make no date. */
	std::string s = iso8601(t);
	// iso8601 returns an empty string for fields that make no date; the raw numbers are still
	// shown then, marked as invalid, so the reader can judge them.
	if (s.empty())
		s = fmt("%04d.%02d.%02d %02d:%02d:%02d-%" PRId64
			" (not a valid date)",
			t.year, t.month, t.day, t.hour, t.minute, t.second,
			t.subsec);
	if (t.has_sched_clock)
		s += fmt(" (sched_clock %" PRIu64 " ns)", t.sched_clock_ns);
	if (t.updating)
		s += " (the time of day was being updated)";
	return s;
}

/* A name in double quotes, escaped. Built by appending: GCC 12 at -O3
 * takes "literal" + std::string for an overlapping copy (-Wrestrict). */
std::string quoted(std::string_view s)
{
	std::string q(1, '"');
	q += printable(s);
	q += '"';
	return q;
}

/* A state letter is a byte of the snapshot like any other. */
std::string state_text(char state)
{
	return printable(std::string_view(&state, 1));
}

std::string task_cells(const task_entry &e)
{
	return fmt("%-7d %-18s %s", e.pid, quoted(e.comm).c_str(),
		   state_text(e.state).c_str());
}

void cpu_table(const report &r, const summary_options &opt, std::string *out)
{
	std::vector<const cpu_block *> blocks;
	for (const cpu_block &c : r.cpus)
		blocks.push_back(&c);
	// The sort is stable so that several blocks of one CPU, such as a nested pass and the pass
	// around it, keep the order they have in the report.
	std::stable_sort(blocks.begin(), blocks.end(),
			 [](const cpu_block *a, const cpu_block *b) {
				 return a->cpu < b->cpu;
			 });
	// CPUs that already have a row. The two loops after the blocks consult it, so a CPU gets a
	// "did not answer" or "no block" row only when nothing above spoke for it.
	std::set<int32_t> listed;
	*out += "CPUs\n";
	*out += "  CPU  PID     COMM               ST NIP         TOP FRAMES\n";
	for (const cpu_block *c : blocks) {
		listed.insert(c->cpu);
		std::string row = fmt("  %-4d ", c->cpu);
		if (c->task) {
			row += task_cells(*c->task);
			const task_entry &e = *c->task;
			if (e.regs_state == regs_kind::frame &&
			    e.regs.has(fw_nip))
				row += fmt("  0x%08" PRIx32, e.regs.w[fw_nip]);
			else
				row += "  -         ";
		} else {
			// The widths match those of task_cells and the NIP column, which takes two blanks and
			// ten characters, so the frames still line up in a row without a task.
			row += fmt("%-7s %-18s %c  %-10s", "-", "-", '-', "-");
		}
		row += "  ";
		/* A CPU that ran its own pass traces from the reporter's
		 * position: its first frames are the snapshot's own, then
		 * the way into the pass (the cross-CPU call, the interrupt),
		 * which say nothing about what the CPU was doing. */
		std::vector<trace_frame> shown(
			c->stack.frames.begin() +
				long(reporter_frames(c->stack.frames)),
			c->stack.frames.end());
		// When this list has names, they replace the raw frames in the row; otherwise the trace is
		// shown from the first frame after the reporter's own.
		std::vector<std::string> running = running_functions(c->stack);
		if (running.empty()) {
			row += frames_of(shown, opt.top_frames);
		} else {
			for (size_t i = 0;
			     i < running.size() && i < opt.top_frames; i++)
				row += (i ? " < " : "") + printable(running[i]);
			if (running.size() > opt.top_frames)
				row += " < ...";
			// Drops frames until the first one is the function the row begins with, so that the
			// source position printed below belongs to that name. If no frame matches, shown ends
			// up empty and no position is printed.
			while (!shown.empty() &&
			       function_of(shown[0].symbol) != running[0])
				shown.erase(shown.begin());
		}
		if (c->depth)
			row += " (nested pass)";
		if (!c->closed)
			row += " (block cut short)";
		if (c->chain_skipped)
			row += " (per-cpu chain was busy)";
		*out += row + "\n";
		if (!shown.empty() && !shown[0].source.empty())
			*out += "       at " + printable(shown[0].source[0]) +
				"\n";
	}
	// A CPU that has a block and was also reported dead is passed over here, but dead_list still
	// gives its report in full.
	for (const dead_cpu_report &d : r.dead) {
		if (listed.count(d.cpu))
			continue;
		listed.insert(d.cpu);
		*out += fmt("  %-4d did not answer: reported by CPU %d\n",
			    d.cpu, d.collector);
	}
	// What remains are CPUs known only by their region: no block was read for them and no other
	// CPU reported them.
	for (const region_info &g : r.regions)
		if (g.kind == region_kind::cpu && !listed.count(g.cpu)) {
			listed.insert(g.cpu);
			*out += fmt("  %-4d no block: region %s holds none\n",
				    g.cpu, printable(g.name).c_str());
		}
}

/* One word of a raw stack row, as the crash utility's "rd -s" shows it:
 * the symbol it points at, or its value. */
std::string dump_word(const dump_row &row, size_t k)
{
	if (row.symbol[k].empty())
		return fmt("%08" PRIx32, row.w[k]);
	/* The function's size adds nothing to a pointer into it. */
	std::string sym = row.symbol[k];
	// Removes the size but keeps a module name after it: "fn+0x10/0x80 [mod]" becomes "fn+0x10
	// [mod]". Without a blank after the slash, everything from the slash on goes.
	size_t slash = sym.find('/');
	if (slash != std::string::npos) {
		size_t blank = sym.find(' ', slash);
		sym.erase(slash, blank == std::string::npos ? std::string::npos
							    : blank - slash);
	}
	return printable(sym);
}

// Writes each dead-CPU report with whatever parts it has; the has_ flags decide which fields are
// printed, so a value that was not read is left out instead of appearing as zero.
void dead_list(const report &r, const summary_options &opt, std::string *out)
{
	if (r.dead.empty())
		return;
	*out += "\nUnresponsive CPUs\n";
	for (const dead_cpu_report &d : r.dead) {
		std::string row = fmt("  CPU %d (collected by CPU %d):", d.cpu,
				      d.collector);
		if (d.has_task)
			row += fmt(" pid %d \"%s\" state %s", d.pid,
				   printable(d.comm).c_str(),
				   state_text(d.state).c_str());
		if (d.has_ksp)
			row += fmt(", ksp 0x%08" PRIx32, d.ksp);
		if (d.has_regs && d.regs.has(fw_nip))
			row += fmt(", nip 0x%08" PRIx32, d.regs.w[fw_nip]);
		else if (d.has_task)
			row += ", no saved registers";
		*out += row + "\n";
		*out += "      trace: ";
		*out += frames_of(d.trace, opt.top_frames);
		if (!d.closed)
			*out += " (report cut short)";
		*out += "\n";
		// A report without a raw stack is finished here; the rows below are printed only when a
		// dump was read.
		if (!d.dump.present)
			continue;
		*out += fmt("      raw stack 0x%08" PRIx64 ", %" PRIu64
			    " bytes:\n",
			    d.dump.begin, d.dump.length);
		for (const dump_row &dr : d.dump.rows) {
			std::string line =
				fmt("        %08" PRIx64 ":", dr.address);
			// Only an ordinary row has its four words printed. A zero run or an unreadable row
			// gets a fixed text instead, and its words are not looked at.
			if (dr.what == dump_row::zero_run)
				line += " 0 0 0 0 ...";
			else if (dr.what == dump_row::unreadable)
				line += " unreadable";
			else
				for (size_t k = 0; k < 4; k++) {
					line += ' ';
					line += dump_word(dr, k);
				}
			*out += line + "\n";
		}
	}
}

/* The frames of a group's trace by function, innermost first. */
std::string group_frames(const stack_group &g, unsigned n)
{
	std::string out;
	for (size_t i = 0; i < g.frames.size() && i < n; i++) {
		if (i)
			out += " < ";
		out += printable(function_of(g.frames[i]));
	}
	if (g.frames.size() > n)
		out += " < ...";
	return out.empty() ? "(no trace)" : out;
}

// Joins the states of a group into one cell, such as "D 3, S 12", in the key order of the map.
std::string states_text(const std::map<char, uint64_t> &states)
{
	std::string out;
	for (const auto &[state, n] : states)
		out += fmt("%s%s %" PRIu64, out.empty() ? "" : ", ",
			   state_text(state).c_str(), n);
	return out;
}

/* Where the group's top frame is in the source, from its first thread's
 * trace, when the kernel image said. */
std::string group_source(const report &r, const stack_group &g)
{
	if (g.frames.empty() || g.threads.empty())
		return {};
	// The indices of a thread_ref are used unchecked, so the groups must have been built from this
	// same report, with its mains and tasks not reordered since.
	const task_entry &e =
		r.mains[g.threads[0].main].tasks[g.threads[0].task];
	// The group's frames lack the scheduler's own, so its top frame may sit deeper in the thread's
	// trace. The search goes by frame_key and takes the first match that has a source position.
	for (const trace_frame &f : e.trace.frames)
		if (!f.source.empty() && frame_key(f.symbol) == g.frames[0])
			return f.source[0];
	return {};
}

void group_list(const report &r, const summary_options &opt, std::string *out)
{
	if (r.groups.empty())
		return;
	// Adds up all groups, including those the max_groups limit leaves out below, so the heading
	// gives the full totals.
	size_t threads = 0;
	for (const stack_group &g : r.groups)
		threads += g.threads.size();
	*out += fmt("\nThreads by stack: %zu threads in %zu groups (the "
		    "scheduler's own frames folded out)\n",
		    threads, r.groups.size());
	*out += "  COUNT  STATES          WAITS IN                        "
		"TOP FRAMES\n";
	size_t shown = 0;
	for (const stack_group &g : r.groups) {
		if (shown == opt.max_groups)
			break;
		shown++;
		*out += fmt("  %-6zu %-15s %-31s %s\n", g.threads.size(),
			    states_text(g.states).c_str(),
			    g.waits_in.empty() ? "-"
					       : printable(g.waits_in).c_str(),
			    group_frames(g, opt.group_frames).c_str());
		std::string pids = "         pids";
		size_t listed = 0;
		for (const thread_ref &t : g.threads) {
			// Only the first group_pids threads are named. With 12 threads and a limit of 8, the
			// line ends in "... (4 more)".
			if (listed == opt.group_pids)
				break;
			pids += fmt("%s %d", listed ? "," : "",
				    r.mains[t.main].tasks[t.task].pid);
			listed++;
		}
		if (g.threads.size() > listed)
			pids += fmt(" ... (%zu more)",
				    g.threads.size() - listed);
		if (g.running_elsewhere)
			pids += fmt("; %" PRIu64 " running on another CPU "
				    "(their trace is stale)",
				    g.running_elsewhere);
		*out += pids + "\n";
		std::string src = group_source(r, g);
		if (!src.empty()) {
			*out += "         at ";
			*out += printable(src);
			*out += '\n';
		}
	}
	if (shown < r.groups.size()) {
		size_t rest = 0;
		// shown is also the index of the first group left out, since groups are printed from the
		// front without gaps.
		for (size_t i = shown; i < r.groups.size(); i++)
			rest += r.groups[i].threads.size();
		*out += fmt("  ... %zu more groups with %zu threads (--json "
			    "has them all)\n",
			    r.groups.size() - shown, rest);
	}
}

/* The longest a lock-up line gives a thread, hung tasks before soft
 * lockups: what the blocked table is sorted by. */
struct thread_rank {
	int kind = 0; /* 2 hung, 1 soft lockup, 0 none */
	int64_t seconds = 0;
	std::string flag;
};

// Works out where a thread stands in the table and the text of its FLAG column from the lock-up
// lines tied to it. The entries of e.lockups index m.lockups, so m must be the main block that
// holds e.
thread_rank rank_of(const main_block &m, const task_entry &e)
{
	thread_rank k;
	for (uint32_t i : e.lockups) {
		const lockup &l = m.lockups[i];
		int kind = l.kind == lockup_kind::hung_task ? 2 : 1;
		// A higher kind wins whatever its seconds, and within a kind the longer time wins. A soft
		// lockup of 40 s, then hung tasks of 120 s and 240 s, give (1, 40), (2, 120) and finally
		// (2, 240).
		if (kind > k.kind ||
		    (kind == k.kind && l.seconds > k.seconds)) {
			k.kind = kind;
			k.seconds = l.seconds;
		}
	}
	bool hung = false, soft = false;
	for (uint32_t i : e.lockups) {
		const lockup &l = m.lockups[i];
		if (l.kind == lockup_kind::hung_task && !hung) {
			k.flag += fmt("%shung %" PRId64 "s",
				      k.flag.empty() ? "" : ",", l.seconds);
			hung = true;
		} else if (l.kind == lockup_kind::softlockup && !soft) {
			k.flag += fmt("%ssoftlockup %" PRId64 "s",
				      k.flag.empty() ? "" : ",", l.seconds);
			soft = true;
		}
	}
	return k;
}

void thread_list(const report &r, const summary_options &opt, std::string *out)
{
	// A row points into the report instead of copying the entry, so it is valid only while r is
	// unchanged.
	struct row {
		const main_block *m;
		const task_entry *e;
		thread_rank rank;
	};
	std::vector<row> chosen;
	size_t idle = 0;
	for (const main_block &m : r.mains)
		for (const task_entry &e : m.tasks) {
			thread_rank k = rank_of(m, e);
			idle += e.state == 'D' && e.idle_wait;
			bool blocked = e.state == 'D' && !e.idle_wait;
			// A thread is chosen for any one of three reasons: it is blocked, a lock-up line is
			// about it, or it runs on another CPU. An idle wait alone does not list it, but it is
			// still counted for the closing line.
			if (!blocked && k.kind == 0 && e.running_on < 0)
				continue;
			chosen.push_back({&m, &e, std::move(k)});
		}
	/* The threads a detector reports first, the longest first; the
	 * rest in walk order. */
	std::stable_sort(chosen.begin(), chosen.end(),
			 [](const row &a, const row &b) {
				 // Threads without a lock-up line all compare equal here, with kind 0 and 0
				 // seconds, so the stable sort leaves them in walk order behind the flagged ones.
				 if (a.rank.kind != b.rank.kind)
					 return a.rank.kind > b.rank.kind;
				 return a.rank.seconds > b.rank.seconds;
			 });
	std::string rows;
	size_t listed = 0, more = 0;
	for (const row &w : chosen) {
		const task_entry &e = *w.e;
		// Past the limit the loop goes on only to count what is left out. Because the list is
		// already sorted, the threads with the highest ranks are the ones kept.
		if (listed == opt.max_threads) {
			more++;
			continue;
		}
		listed++;
		std::string flag = w.rank.flag;
		if (e.running_on >= 0)
			flag += fmt("%son CPU %d", flag.empty() ? "" : ",",
				    e.running_on);
		// A grouped thread shows its group's frames, without the scheduler's own, so its row reads
		// like the group's. A negative group means it is in none, and its own trace is used.
		std::string frames =
			e.group >= 0
				? group_frames(r.groups[size_t(e.group)],
					       opt.top_frames)
				: frames_of(e.trace.frames, opt.top_frames);
		rows += fmt("  %-7d %-7d %-18s %s  %-17s %s\n", e.pid, e.tgid,
			    quoted(e.comm).c_str(), state_text(e.state).c_str(),
			    flag.c_str(), frames.c_str());
	}
	if (!rows.empty()) {
		*out += "\nBlocked (D), lock-up flagged and running threads\n";
		*out += "  PID     TGID    COMM               ST FLAG        "
			"      TOP FRAMES\n";
		*out += rows;
		if (more)
			*out += fmt("  ... and %zu more (the groups above hold "
				    "them; --json lists every one)\n",
				    more);
	}
	if (idle)
		*out += fmt("  %zu thread(s) in D wait for work (an idle wait: "
			    "a worker, an RCU thread), not listed as "
			    "blocked\n",
			    idle);
}

/* The host's lock-up lines in one line each, and a detector that is off,
 * so that no lock-up flagged never passes for none found. */
void lockup_list(const report &r, std::string *out)
{
	// The rows are gathered first so that the heading appears only when there is a lock-up line or
	// a detector note to put under it.
	std::string rows;
	for (const main_block &m : r.mains) {
		for (const lockup &l : m.lockups) {
			if (l.kind == lockup_kind::softlockup)
				rows += fmt("  soft lockup: CPU#%d stuck for "
					    "%" PRId64 "s (threshold %" PRIu64
					    "s), running pid %d %s\n",
					    l.cpu, l.seconds, l.threshold,
					    l.pid, quoted(l.comm).c_str());
			else
				rows += fmt(
					"  hung task: pid %d %s blocked for "
					"more than %" PRId64
					"s (timeout %" PRIu64 "s)\n",
					l.pid, quoted(l.comm).c_str(),
					l.seconds, l.threshold);
		}
		for (const raw_line &n : m.detector_notes)
			rows += "  " + printable(n.text) + "\n";
	}
	if (rows.empty())
		return;
	*out += "\nLock-ups (the kernel's detectors)\n";
	*out += rows;
}

/* The kernel log the store kept at the crash, its last lines. */
void kernel_log_tail(const report &r, const summary_options &opt,
		     std::string *out)
{
	const kernel_log &k = r.klog;
	if (!k.present)
		return;
	// A log region without a dump is still mentioned, which tells it apart from a snapshot where
	// no kernel log was present at all.
	if (k.dumps == 0) {
		*out += "\nKernel log: " + region_name(r, {k.region, 0, 0}) +
			" holds no dump\n";
		return;
	}
	*out += fmt("\nKernel log: %s, dump %u of %u, reason %s%s\n",
		    region_name(r, {k.region, 0, 0}).c_str(), k.dumps, k.dumps,
		    printable(k.reason).c_str(),
		    k.cut ? ", cut (its end is missing)" : "");
	// The comparison guards the unsigned subtraction, which would wrap for a short log. With 500
	// lines and a limit of 40, from is 460; with 30 lines it is 0 and the whole log is printed.
	size_t from = k.lines.size() > opt.kernel_log_lines
			      ? k.lines.size() - opt.kernel_log_lines
			      : 0;
	if (from)
		*out += fmt("  ... %zu lines before (--json has them all)\n",
			    from);
	for (size_t i = from; i < k.lines.size(); i++)
		*out += "  " + printable(k.lines[i].text) + "\n";
}

// Gives the thread totals, then the reasons why they may fall short: records the store could not
// place, a task walk that was stopped or never started, or no main block at all.
void counts(const report &r, std::string *out)
{
	const detail::report_counts c = detail::count(r);
	std::string line = fmt("\nThreads: %" PRIu64, c.tasks);
	if (!c.by_state.empty()) {
		line += " (";
		bool first = true;
		for (const auto &[state, n] : c.by_state) {
			line += fmt(
				"%s%s %" PRIu64, first ? "" : ", ",
				printable(std::string_view(&state, 1)).c_str(),
				n);
			first = false;
		}
		line += ")";
	}
	if (c.tasks)
		line += fmt("; blocked %" PRIu64 ", waiting for work %" PRIu64
			    ", lock-up flagged %" PRIu64,
			    c.blocked, c.idle, c.lockup_flagged);
	*out += line + "\n";
	if (c.running_elsewhere)
		*out += fmt(
			"  %" PRIu64 " thread(s) running on another CPU "
			"while the list was printed: their trace comes from "
			"a stale stack pointer; their CPU's block has the "
			"live one\n",
			c.running_elsewhere);
	// The store's counters mean something only when counts_known is set, so the loss is reported
	// only then.
	if (r.store.counts_known && r.store.unplaced_records)
		*out += fmt("  the store counted %" PRIu64 " records (%" PRIu64
			    " bytes) written to no region: that text is "
			    "lost\n",
			    r.store.unplaced_records, r.store.unplaced_bytes);
	for (const main_block &m : r.mains) {
		if (m.tasklist_lock_busy)
			*out += "  tasklist_lock is held by someone else: no "
				"thread entries\n";
		if (m.per_task_chain_skipped)
			*out += "  the per-task chain was busy: the task walk "
				"stopped\n";
		if (m.once_chain_skipped)
			*out += "  the once chain was busy: no time or module "
				"list in the main block\n";
		if (m.modules.lsmod_error)
			*out += "  lsmod error: the module list is not whole\n";
		if (!m.has_task_info)
			*out += "  the main block has no task list\n";
	}
	if (r.mains.empty())
		*out += "  no main block: CPU 0 wrote no system-wide part\n";
}

void problems(const report &r, const summary_options &opt, std::string *out)
{
	if (!r.notices.empty()) {
		*out += "\nNotices\n";
		for (const notice &n : r.notices)
			*out += fmt("  %s line %" PRIu32 ": %s\n",
				    region_name(r, n.at).c_str(), n.at.line,
				    printable(n.text).c_str());
	}
	if (r.issues.empty())
		return;
	*out += fmt("\nCould not read (%zu)\n", r.issues.size());
	size_t shown = 0;
	for (const issue &i : r.issues) {
		// The test uses the count before this issue, so exactly max_issues rows are printed. With
		// 73 issues and a limit of 50, the loop stops at the 51st after writing "and 23 more".
		if (shown++ == opt.max_issues) {
			*out += fmt("  ... and %zu more\n",
				    r.issues.size() - opt.max_issues);
			break;
		}
		std::string row = fmt("  %s line %" PRIu32,
				      region_name(r, i.at).c_str(), i.at.line);
		if (i.lines > 1)
			row += fmt("-%" PRIu32, i.at.line + i.lines - 1);
		row += fmt(": %s: %s", issue_kind_name(i.kind),
			   printable(i.message).c_str());
		if (!i.excerpt.empty()) {
			row += ' ';
			row += quoted(i.excerpt);
		}
		*out += row + "\n";
	}
}

} // namespace

// Formats the stamp as an ISO 8601 time with a Z suffix, or returns an empty string when there is
// no stamp or its fields make no valid date. time_text relies on the empty result to fall back to
// the raw fields.
std::string iso8601(const time_block &t)
{
	static const int days[] = {31, 29, 31, 30, 31, 30,
				   31, 31, 30, 31, 30, 31};
	// The month is tested before the day because it indexes the table, and || stops at the first
	// failure. February is allowed 29 days here and checked again below; second 60 is let through
	// for a leap second.
	if (!t.has_stamp || t.year < 0 || t.year > 9999 || t.month < 1 ||
	    t.month > 12 || t.day < 1 || t.day > days[t.month - 1] ||
	    t.hour > 23 || t.minute > 59 || t.second > 60 || t.hour < 0 ||
	    t.minute < 0 || t.second < 0)
		return {};
	// Years divisible by 100 are leap years only when 400 divides them too, so 29 February is
	// accepted for 2000 but not for 1900.
	bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
	if (t.month == 2 && t.day == 29 && !leap)
		return {};
	std::string s = fmt("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month,
			    t.day, t.hour, t.minute, t.second);
	// Six digits hold values up to 999999; any other subsecond value is left out and the time
	// stays valid to the second. A value of 42 prints as .000042.
	if (t.subsec >= 0 && t.subsec < 1000000)
		s += fmt(".%06" PRId64, t.subsec);
	return s + "Z";
}

std::string to_summary(const report &r, const summary_options &opt)
{
	std::string out;
	switch (r.status) {
	case snapshot_status::none:
		out += "No snapshot found";
		break;
	case snapshot_status::partial:
		out += "Snapshot: partial";
		break;
	case snapshot_status::complete:
		out += "Snapshot: complete";
		break;
	}
	out += fmt(" (%zu regions read)\n", r.regions.size());
	// The title is known to matter most to the reader, so it and the signature go in front of the
	// status line already built, not after it.
	if (!r.what.title.empty())
		out = printable(r.what.title) +
		      "\nSignature: " + r.what.signature + "\n" + out;
	for (const std::string &why : r.partial_reasons) {
		out += "  ";
		out += why;
		out += '\n';
	}
	// Without a snapshot the tables would be empty, so they are skipped, but the kernel log and
	// the problems below are still written, since they can exist without one.
	if (r.status != snapshot_status::none) {
		// Takes the first stamp found, with the main blocks searched before the CPU blocks; once t
		// is set, the later candidates are passed over.
		const time_block *t = nullptr;
		for (const main_block &m : r.mains)
			if (!t && m.time.has_stamp)
				t = &m.time;
		for (const cpu_block &c : r.cpus)
			if (!t && c.time.has_stamp)
				t = &c.time;
		out += "Time: " + (t ? time_text(*t) : std::string("unknown")) +
		       "\n\n";
		cpu_table(r, opt, &out);
		dead_list(r, opt, &out);
		lockup_list(r, &out);
		group_list(r, opt, &out);
		thread_list(r, opt, &out);
		counts(r, &out);
	}
	kernel_log_tail(r, opt, &out);
	problems(r, opt, &out);
	return out;
}

} // namespace vorn::report
