/* The report as JSON, built with nlohmann::json (members in the order the
 * documentation gives them) one element at a time and written out as it
 * is made, so a report of 100,000 threads never stands in memory as one
 * JSON document. Every field is documented in docs/report-json.md; a
 * change to the shape raises k_json_schema_version. */
#include "vorn_report/json.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "report_counts.h"
#include "vorn_report/summary.h"

namespace vorn::report
{

namespace
{

using json = nlohmann::ordered_json;

/* The length of the valid UTF-8 sequence at s[i], or 0. */
size_t utf8_length(std::string_view s, size_t i)
{
	// Reads s[i + k] without a bounds check: b(0) needs i < s.size(), and the later bytes are read
	// only after the size check below. The cast keeps bytes from 0x80 up from comparing as
	// negative numbers.
	const auto b = [&](size_t k) { return (unsigned char)s[i + k]; };
	unsigned char c = b(0);
	size_t n;
	uint32_t cp;
	// Lead bytes 0x80 to 0xc1 match no branch: they are continuation bytes, or could only begin an
	// overlong two-byte form. ASCII ends in the same 0, so text() must deal with it before calling
	// here.
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2;
		cp = c & 0x1f;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		cp = c & 0x0f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	// A sequence cut off by the end of the string is not valid; text() then converts its bytes one
	// by one.
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++) {
		if ((b(k) & 0xc0) != 0x80)
			return 0;
		// Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
		cp = cp << 6 | (b(k) & 0x3f);
	}
	/* Overlong forms, surrogates and values above U+10FFFF. */
	if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
	    (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
		return 0;
	return n;
}

/* A JSON string takes UTF-8 only, and a snapshot's bytes are anything:
 * valid UTF-8 is kept and every other byte becomes the code point of the
 * same value (U+0080 to U+00FF), so that no byte is lost or changed into
 * another and the output is always valid. The serializer escapes the
 * control characters. */
std::string text(std::string_view s)
{
	// A string that is ASCII throughout is copied in one go; otherwise the scanned prefix is kept
	// and the slower loop starts at the first byte from 0x80 up.
	size_t i = 0;
	while (i < s.size() && (unsigned char)s[i] < 0x80)
		i++;
	if (i == s.size())
		return std::string(s);
	std::string out(s.substr(0, i));
	while (i < s.size()) {
		unsigned char c = (unsigned char)s[i];
		if (c < 0x80) {
			out.push_back(char(c));
			i++;
		} else if (size_t n = utf8_length(s, i)) {
			out.append(s.substr(i, n));
			i += n;
		} else {
			// The two-byte UTF-8 form of code point c: 0xff becomes c3 bf. Just one input byte is
			// consumed, since the byte after it may begin a valid sequence.
			out.push_back(char(0xc0 | c >> 6));
			out.push_back(char(0x80 | (c & 0x3f)));
			i++;
		}
	}
	return out;
}

// Goes through text() because a char given straight to json would be stored as a number, and
// because the byte may lie outside ASCII.
json letter(char c)
{
	return text(std::string_view(&c, 1));
}

// Turns parts of a report into JSON. The private methods each return the value for one element,
// with null standing for a part that is absent; write() puts them in order on the stream. Only a
// reference to the report is held, so the report must outlive the builder.
class builder
{
      public:
	explicit builder(const report &r) : r_(r)
	{
	}
	void write(std::ostream &os) const;

      private:
	// Null when the place has an index outside the report's region list, negative ones included.
	json region_name(const place &at) const
	{
		if (at.region >= 0 && size_t(at.region) < r_.regions.size())
			return text(r_.regions[size_t(at.region)].name);
		return nullptr;
	}
	// Adds its two members at the point of the call. The JSON type keeps insertion order, so
	// moving a call to where() moves "region" and "line" in the output.
	void where(json &o, const place &at) const
	{
		o["region"] = region_name(at);
		o["line"] = at.line;
	}
	static json lines(const std::vector<raw_line> &v)
	{
		// Starts as an array so that an empty list is written as [] and not as null, which a
		// default-made json would give.
		json a = json::array();
		for (const raw_line &l : v)
			a.push_back(
				{{"line", l.at.line}, {"text", text(l.text)}});
		return a;
	}
	// Unlike lines(), an empty list here becomes null, not [].
	static json source(const std::vector<std::string> &v)
	{
		if (v.empty())
			return nullptr;
		json a = json::array();
		for (const std::string &s : v)
			a.push_back(text(s));
		return a;
	}
	static json regs(const frame &f);
	static json trace(const host_trace &t);
	static json time(const time_block &t);
	json task(const task_entry &e) const;
	static json lockup_of(const lockup &l);
	json kernel_log() const;
	json verdict() const;
	json region(const region_info &g) const;
	json cpu(const cpu_block &c) const;
	/* A main block without its task walk's threads. */
	json main_head(const main_block &m) const;
	json dead(const dead_cpu_report &d) const;
	json group(const stack_group &g) const;
	json notice_of(const notice &n) const;
	json issue_of(const issue &i) const;
	json store() const;
	json counts() const;

	const report &r_;
};

// A word the frame does not hold gets no member at all, rather than null; "complete" tells a
// reader whether to expect gaps.
json builder::regs(const frame &f)
{
	json o;
	o["complete"] = f.complete();
	for (unsigned k = 0; k < fw_count; k++)
		if (f.has(k))
			o[frame_word_name(k)] = f.w[k];
	return o;
}

json builder::trace(const host_trace &t)
{
	json frames = json::array();
	// Each frame carries the symbol as read and, beside it, the function name that function_of()
	// takes from it. Both, like the call site, pass through text() because they come from the
	// snapshot.
	for (const trace_frame &f : t.frames)
		frames.push_back(
			{{"line", f.at.line},
			 {"sp", f.sp},
			 {"address", f.address},
			 {"symbol", text(f.symbol)},
			 {"function", text(function_of(f.symbol))},
			 {"source", source(f.source)},
			 {"call_site", f.call_site.empty()
					       ? json(nullptr)
					       : json(text(f.call_site))}});
	json o;
	o["call_trace"] = t.call_trace;
	o["frames"] = std::move(frames);
	o["text"] = lines(t.text);
	return o;
}

json builder::time(const time_block &t)
{
	// An absent block is null as a whole. In a block that is present, the stamp and the scheduler
	// clock can still each be missing, and are null on their own.
	if (!t.present)
		return nullptr;
	json o;
	o["line"] = t.at.line;
	o["closed"] = t.closed;
	o["updating"] = t.updating;
	if (t.has_stamp)
		o["stamp"] = {{"year", t.year},	    {"month", t.month},
			      {"day", t.day},	    {"hour", t.hour},
			      {"minute", t.minute}, {"second", t.second},
			      {"subsec", t.subsec}};
	else
		o["stamp"] = nullptr;
	std::string iso = iso8601(t);
	// An empty string from iso8601() means there is no date to give. Both arms are wrapped in json
	// because a conditional needs one common type.
	o["iso8601"] = iso.empty() ? json(nullptr) : json(iso);
	o["sched_clock_ns"] =
		t.has_sched_clock ? json(t.sched_clock_ns) : json(nullptr);
	return o;
}

const char *regs_status(regs_kind k)
{
	switch (k) {
	case regs_kind::none:
		return "none";
	case regs_kind::frame:
		return "frame";
	case regs_kind::no_regs_info:
		return "no_related_regs_info";
	}
	// Reached only by a value that is none of the enumerators.
	return "none";
}

json builder::lockup_of(const lockup &l)
{
	json o;
	o["line"] = l.at.line;
	o["kind"] =
		l.kind == lockup_kind::softlockup ? "softlockup" : "hung_task";
	o["pid"] = l.pid;
	o["comm"] = text(l.comm);
	// A negative CPU or task number means unknown and is written as null, so 0 stays a real CPU
	// and a real index.
	o["cpu"] = l.cpu >= 0 ? json(l.cpu) : json(nullptr);
	o["seconds"] = l.seconds;
	o["threshold"] = l.threshold;
	// An index into the tasks of the same main block. Where it is still negative after reading,
	// attach_lockups() fills it by pid if the walk has that thread.
	o["task"] = l.task >= 0 ? json(l.task) : json(nullptr);
	return o;
}

// Serves both the threads of a main block's walk and the task shown in a CPU block.
json builder::task(const task_entry &e) const
{
	json o;
	o["line"] = e.at.line;
	o["pid"] = e.pid;
	o["tgid"] = e.tgid;
	o["comm"] = text(e.comm);
	o["state"] = letter(e.state);
	o["policy"] = e.policy;
	o["cpu"] = e.cpu;
	o["regs_status"] = regs_status(e.regs_state);
	// The registers are written only when the state says a frame was read; for the other states
	// "regs_status" gives the reason for the null.
	o["regs"] =
		e.regs_state == regs_kind::frame ? regs(e.regs) : json(nullptr);
	o["trace"] = trace(e.trace);
	o["diagnostics"] = lines(e.diagnostics);
	json lockups = json::array();
	// These are indexes into the main block's "lockups" array, the reverse of each lock-up's
	// "task", so both arrays must keep the report's order.
	for (uint32_t k : e.lockups)
		lockups.push_back(k);
	o["lockups"] = std::move(lockups);
	o["idle_wait"] = e.idle_wait;
	// Set by mark_running_elsewhere() when a CPU's own block or an unresponsive CPU's report shows
	// the same pid as running; otherwise negative and written as null.
	o["running_on_cpu"] =
		e.running_on >= 0 ? json(e.running_on) : json(nullptr);
	o["group"] = e.group >= 0 ? json(e.group) : json(nullptr);
	return o;
}

json builder::region(const region_info &g) const
{
	json o;
	o["name"] = text(g.name);
	o["kind"] = g.kind == region_kind::main		? "main"
		    : g.kind == region_kind::cpu	? "cpu"
		    : g.kind == region_kind::kernel_log ? "kernel_log"
		    : g.kind == region_kind::store	? "store"
							: "other";
	// Only a CPU region has a number; kind_of_region() leaves -1 for the others, which must not
	// reach the output as a CPU.
	o["cpu"] = g.kind == region_kind::cpu ? json(g.cpu) : json(nullptr);
	o["bytes"] = g.bytes;
	o["lines"] = g.lines;
	o["missing"] = g.missing;
	// Null says the counts are not known, which differs from an object of zeros, where nothing was
	// lost.
	if (g.counts_known)
		o["store_counts"] = {{"dropped_records", g.dropped_records},
				     {"dropped_bytes", g.dropped_bytes},
				     {"unfinished_bytes", g.unfinished_bytes}};
	else
		o["store_counts"] = nullptr;
	return o;
}

json builder::cpu(const cpu_block &c) const
{
	{
		json o;
		o["cpu"] = c.cpu;
		where(o, c.at);
		o["closed"] = c.closed;
		o["depth"] = c.depth;
		o["chain_skipped"] = c.chain_skipped;
		o["time"] = time(c.time);
		// The task is optional; it is dereferenced only after the test, and a block without one
		// gives null.
		o["task"] = c.task ? task(*c.task) : json(nullptr);
		o["task_closed"] = c.task_closed;
		o["stack"] = c.has_stack ? trace(c.stack) : json(nullptr);
		o["stack_closed"] = c.stack_closed;
		o["task_null"] = c.task_null;
		return o;
	}
}

json builder::main_head(const main_block &m) const
{
	json o;
	where(o, m.at);
	o["log_size"] = m.log_size;
	o["closed"] = m.closed;
	o["depth"] = m.depth;
	o["once_chain_skipped"] = m.once_chain_skipped;
	o["time"] = time(m.time);
	if (m.modules.present)
		o["module_list"] = {{"line", m.modules.at.line},
				    {"closed", m.modules.closed},
				    {"lsmod_error", m.modules.lsmod_error},
				    {"lines", lines(m.modules.lines)}};
	else
		o["module_list"] = nullptr;
	o["once_text"] = lines(m.once_text);
	return o;
}

const char *row_kind(dump_row::kind k)
{
	switch (k) {
	case dump_row::words:
		return "words";
	case dump_row::zero_run:
		return "zero_run";
	case dump_row::unreadable:
		return "unreadable";
	}
	return "unreadable";
}

json builder::dead(const dead_cpu_report &d) const
{
	{
		json o;
		// "cpu" is the CPU the report is about, "collector" the one that wrote it.
		o["cpu"] = d.cpu;
		o["collector"] = d.collector;
		where(o, d.at);
		o["closed"] = d.closed;
		o["depth"] = d.depth;
		if (d.has_task)
			o["task"] = {{"pid", d.pid},
				     {"tgid", d.tgid},
				     {"comm", text(d.comm)},
				     {"state", letter(d.state)},
				     {"policy", d.policy}};
		else
			o["task"] = nullptr;
		o["ksp"] = d.has_ksp ? json(d.ksp) : json(nullptr);
		o["regs"] = d.has_regs ? regs(d.regs) : json(nullptr);
		o["regs_closed"] = d.regs_closed;
		// "stack" is the last member, so returning here still leaves the object whole, with the
		// same members as a report that has a stack.
		if (!d.has_stack) {
			o["stack"] = nullptr;
			return o;
		}
		json stack;
		stack["closed"] = d.stack_closed;
		if (d.has_header)
			stack["header"] = {{"cpu", d.header_cpu},
					   {"pid", d.header_pid},
					   {"comm", text(d.header_comm)},
					   {"release", text(d.release)},
					   {"version", text(d.version)}};
		else
			stack["header"] = nullptr;
		json trace_entries = json::array();
		for (const snapshot_trace_entry &e : d.trace)
			trace_entries.push_back(
				{{"line", e.at.line},
				 {"address", e.address},
				 {"symbol", text(e.symbol)},
				 {"function", text(function_of(e.symbol))},
				 {"source", source(e.source)}});
		stack["trace"] = std::move(trace_entries);
		if (d.dump.present) {
			json rows = json::array();
			for (const dump_row &row : d.dump.rows) {
				json ro;
				ro["address"] = row.address;
				ro["kind"] = row_kind(row.what);
				// "words" and "symbols" exist only in a row of kind "words"; other rows have just
				// their address and kind.
				if (row.what == dump_row::words) {
					json words = json::array(),
					     symbols = json::array();
					// The two arrays run in parallel, four entries each: symbols[k] belongs to
					// words[k] and is null where the word has no symbol, so no position shifts.
					for (size_t k = 0; k < 4; k++) {
						words.push_back(row.w[k]);
						symbols.push_back(
							row.symbol[k].empty()
								? json(nullptr)
								: json(text(
									  row.symbol
										  [k])));
					}
					ro["words"] = std::move(words);
					ro["symbols"] = std::move(symbols);
				}
				rows.push_back(std::move(ro));
			}
			stack["dump"] = {{"line", d.dump.at.line},
					 {"begin", d.dump.begin},
					 {"length", d.dump.length},
					 {"rows", std::move(rows)}};
		} else {
			stack["dump"] = nullptr;
		}
		o["stack"] = std::move(stack);
		return o;
	}
}

json builder::group(const stack_group &g) const
{
	{
		json frames = json::array();
		for (const std::string &f : g.frames)
			frames.push_back(text(f));
		json states = json::object();
		// The state letter becomes the member name: three threads in state D give {"D":3}. text()
		// maps different bytes to different names, so no two states share a member.
		for (const auto &[state, n] : g.states)
			states[text(std::string_view(&state, 1))] = n;
		json pids = json::array();
		// A thread is held as a pair of indexes, block and task, used here unchecked. The blocks
		// and their tasks must therefore not be reordered or removed once the groups are made.
		for (const thread_ref &t : g.threads)
			pids.push_back(r_.mains[t.main].tasks[t.task].pid);
		json o;
		// Equal to the length of "pids", which has one entry for each thread of the group.
		o["count"] = g.threads.size();
		o["frames"] = std::move(frames);
		o["top_frame"] = g.frames.empty() ? json(nullptr)
						  : json(text(g.frames[0]));
		o["waits_in"] = g.waits_in.empty() ? json(nullptr)
						   : json(text(g.waits_in));
		o["states"] = std::move(states);
		o["pids"] = std::move(pids);
		o["running_elsewhere"] = g.running_elsewhere;
		return o;
	}
}

json builder::counts() const
{
	// Counted afresh from the report on each call; only the number of groups is taken straight
	// from the report's own list.
	const detail::report_counts c = detail::count(r_);
	json by_state = json::object();
	for (const auto &[state, n] : c.by_state)
		by_state[text(std::string_view(&state, 1))] = n;
	json o;
	o["tasks"] = c.tasks;
	o["by_state"] = std::move(by_state);
	o["blocked"] = c.blocked;
	o["idle_wait"] = c.idle;
	o["lockup_flagged"] = c.lockup_flagged;
	o["hung_tasks"] = c.hung_tasks;
	o["soft_lockups"] = c.soft_lockups;
	o["running_elsewhere"] = c.running_elsewhere;
	o["groups"] = r_.groups.size();
	o["cpus_answered"] = c.answered;
	o["cpus_unresponsive"] = c.unresponsive;
	return o;
}

json builder::kernel_log() const
{
	// The word struct is needed: inside the class, plain kernel_log names this method and hides
	// the type. verdict() does the same.
	const struct kernel_log &k = r_.klog;
	if (!k.present)
		return nullptr;
	json o;
	o["region"] = k.region >= 0
			      ? json(text(r_.regions[size_t(k.region)].name))
			      : json(nullptr);
	o["dumps"] = k.dumps;
	// A region that was read but holds no dump keeps the same members, with null for the line and
	// reason that only a dump can give.
	if (k.dumps == 0) {
		o["line"] = nullptr;
		o["reason"] = nullptr;
		o["cut"] = false;
	} else {
		o["line"] = k.at.line;
		o["reason"] = text(k.reason);
		o["cut"] = k.cut;
	}
	// The last dump's lines only, as parse_kernel_log() clears the list at each opening line,
	// while "dumps" counts them all.
	o["lines"] = lines(k.lines);
	return o;
}

json builder::verdict() const
{
	const struct verdict &v = r_.what;
	json frames = json::array();
	for (const std::string &f : v.frames)
		frames.push_back(text(f));
	json o;
	o["title"] = text(v.title);
	o["kind"] = text(v.kind);
	o["function"] =
		v.function.empty() ? json(nullptr) : json(text(v.function));
	o["frames"] = std::move(frames);
	o["source"] = v.source;
	// Written without text(), so it must already be valid UTF-8: dump() throws on a string that is
	// not.
	o["signature"] = v.signature;
	return o;
}

json builder::notice_of(const notice &n) const
{
	json no;
	where(no, n.at);
	no["text"] = text(n.text);
	return no;
}

json builder::issue_of(const issue &i) const
{
	json io;
	io["kind"] = issue_kind_name(i.kind);
	where(io, i.at);
	io["lines"] = i.lines;
	io["bytes"] = i.bytes;
	io["message"] = text(i.message);
	io["excerpt"] = text(i.excerpt);
	return io;
}

json builder::store() const
{
	if (!r_.store.counts_known)
		return nullptr;
	json dropped = json::array();
	for (const std::string &d : r_.store.dropped)
		dropped.push_back(text(d));
	// A braced list becomes an object when every element is a pair that starts with a string;
	// otherwise the library makes it an array.
	return {{"written_to_no_region",
		 {{"records", r_.store.unplaced_records},
		  {"bytes", r_.store.unplaced_bytes}}},
		{"dropped_regions", std::move(dropped)}};
}

/* Members of one object written as they come: a key, then its value. */
class object_out
{
      public:
	// Writes the opening brace at once and the closing one in the destructor, so the object's
	// scope in the code is its extent in the output. A nested object_out must be gone before its
	// parent writes again.
	explicit object_out(std::ostream &os) : os_(os)
	{
		os_ << '{';
	}
	~object_out()
	{
		os_ << '}';
	}
	// Returns the stream so that the caller can write the value itself; exactly one value must
	// follow before the next key.
	std::ostream &key(const char *k)
	{
		if (!first_)
			os_ << ',';
		first_ = false;
		os_ << json(k).dump() << ':';
		return os_;
	}
	void put(const char *k, const json &v)
	{
		key(k) << v.dump();
	}
	/* Every member of o, in its order. */
	void put_all(const json &o)
	{
		for (const auto &item : o.items())
			put(item.key().c_str(), item.value());
	}
	/* An array of each element's JSON, each made only when written. */
	template <typename List, typename Make>
	void put_each(const char *k, const List &list, Make make)
	{
		key(k) << '[';
		// Separate from first_, which tracks the members of the object and not the elements of
		// this array.
		bool first = true;
		for (const auto &e : list) {
			if (!first)
				os_ << ',';
			first = false;
			os_ << make(e).dump();
		}
		os_ << ']';
	}

      private:
	std::ostream &os_;
	bool first_ = true;
};

void builder::write(std::ostream &os) const
{
	// The order of the calls below is the order of the members in the output.
	object_out o(os);
	o.put("schema", "vorn-snapshot-report");
	o.put("version", k_json_schema_version);
	o.put("status", status_name(r_.status));
	json reasons = json::array();
	for (const std::string &s : r_.partial_reasons)
		reasons.push_back(text(s));
	o.put("partial_reasons", reasons);
	o.put("title", r_.what.title.empty() ? json(nullptr)
					     : json(text(r_.what.title)));
	o.put("signature", r_.what.signature.empty() ? json(nullptr)
						     : json(r_.what.signature));
	// Tied to the title: without one, title and verdict are both null.
	o.put("verdict", r_.what.title.empty() ? json(nullptr) : verdict());
	o.put("store", store());
	o.put_each("regions", r_.regions,
		   [this](const region_info &g) { return region(g); });
	o.put_each("cpus", r_.cpus,
		   [this](const cpu_block &c) { return cpu(c); });
	// Written by hand instead of with put_each(), which would build a whole main block, threads
	// included, as one json value.
	o.key("main") << '[';
	for (size_t i = 0; i < r_.mains.size(); i++) {
		const main_block &m = r_.mains[i];
		if (i)
			os << ',';
		// Closed at the end of each pass, after ti, as locals are destroyed in reverse order. Both
		// braces are thus out before the next comma or the closing bracket. The continue below
		// closes it too.
		object_out mo(os);
		mo.put_all(main_head(m));
		if (!m.has_task_info) {
			mo.put("task_info", nullptr);
			continue;
		}
		// key() has written the name and colon, and ti opens its brace on the same stream as that
		// member's value.
		object_out ti(mo.key("task_info"));
		ti.put("line", m.task_info_at.line);
		ti.put("tasklist_lock_busy", m.tasklist_lock_busy);
		ti.put("per_task_chain_skipped", m.per_task_chain_skipped);
		ti.put_each("tasks", m.tasks,
			    [this](const task_entry &e) { return task(e); });
		ti.put_each("lockups", m.lockups,
			    [](const lockup &l) { return lockup_of(l); });
		ti.put("detector_notes", lines(m.detector_notes));
	}
	os << ']';
	o.put_each("unresponsive", r_.dead,
		   [this](const dead_cpu_report &d) { return dead(d); });
	o.put_each("groups", r_.groups,
		   [this](const stack_group &g) { return group(g); });
	o.put("kernel_log", kernel_log());
	o.put_each("notices", r_.notices,
		   [this](const notice &n) { return notice_of(n); });
	o.put_each("issues", r_.issues,
		   [this](const issue &i) { return issue_of(i); });
	o.put("counts", counts());
}

} // namespace

void write_json(const report &r, std::ostream &os)
{
	// The outer object closes as write() returns, so the newline comes after the final brace.
	builder(r).write(os);
	os << '\n';
}

std::string to_json(const report &r)
{
	std::ostringstream os;
	write_json(r, os);
	// Holds the whole text in memory, unlike write_json() on a file stream. On an rvalue stream,
	// C++20's str() moves the buffer out instead of copying it.
	return std::move(os).str();
}

} // namespace vorn::report
