/* The report as JSON, built with nlohmann::json (members in the order the
 * documentation gives them). Every field is documented in
 * docs/report-json.md; a change to the shape raises
 * k_json_schema_version. */
#include "vorn_report/json.h"

#include <nlohmann/json.hpp>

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
	const auto b = [&](size_t k) { return (unsigned char)s[i + k]; };
	unsigned char c = b(0);
	size_t n;
	uint32_t cp;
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
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++) {
		if ((b(k) & 0xc0) != 0x80)
			return 0;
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
			out.push_back(char(0xc0 | c >> 6));
			out.push_back(char(0x80 | (c & 0x3f)));
			i++;
		}
	}
	return out;
}

json letter(char c)
{
	return text(std::string_view(&c, 1));
}

class builder
{
      public:
	explicit builder(const report &r) : r_(r)
	{
	}
	json all() const;

      private:
	json region_name(const place &at) const
	{
		if (at.region >= 0 && size_t(at.region) < r_.regions.size())
			return text(r_.regions[size_t(at.region)].name);
		return nullptr;
	}
	void where(json &o, const place &at) const
	{
		o["region"] = region_name(at);
		o["line"] = at.line;
	}
	static json lines(const std::vector<raw_line> &v)
	{
		json a = json::array();
		for (const raw_line &l : v)
			a.push_back(
				{{"line", l.at.line}, {"text", text(l.text)}});
		return a;
	}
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
	json regions() const;
	json cpus() const;
	json mains() const;
	json dead() const;
	json groups() const;
	json counts() const;

	const report &r_;
};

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
	for (const trace_frame &f : t.frames)
		frames.push_back({{"line", f.at.line},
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
	o["cpu"] = l.cpu >= 0 ? json(l.cpu) : json(nullptr);
	o["seconds"] = l.seconds;
	o["threshold"] = l.threshold;
	o["task"] = l.task >= 0 ? json(l.task) : json(nullptr);
	return o;
}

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
	o["regs"] =
		e.regs_state == regs_kind::frame ? regs(e.regs) : json(nullptr);
	o["trace"] = trace(e.trace);
	o["diagnostics"] = lines(e.diagnostics);
	json lockups = json::array();
	for (uint32_t k : e.lockups)
		lockups.push_back(k);
	o["lockups"] = std::move(lockups);
	o["idle_wait"] = e.idle_wait;
	o["running_on_cpu"] =
		e.running_on >= 0 ? json(e.running_on) : json(nullptr);
	o["group"] = e.group >= 0 ? json(e.group) : json(nullptr);
	return o;
}

json builder::regions() const
{
	json a = json::array();
	for (const region_info &g : r_.regions) {
		json o;
		o["name"] = text(g.name);
		o["kind"] = g.kind == region_kind::main		? "main"
			    : g.kind == region_kind::cpu	? "cpu"
			    : g.kind == region_kind::kernel_log ? "kernel_log"
			    : g.kind == region_kind::store	? "store"
								: "other";
		o["cpu"] = g.kind == region_kind::cpu ? json(g.cpu)
						      : json(nullptr);
		o["bytes"] = g.bytes;
		o["lines"] = g.lines;
		if (g.counts_known)
			o["store_counts"] = {
				{"dropped_records", g.dropped_records},
				{"dropped_bytes", g.dropped_bytes},
				{"unfinished_records", g.unfinished_records}};
		else
			o["store_counts"] = nullptr;
		a.push_back(std::move(o));
	}
	return a;
}

json builder::cpus() const
{
	json a = json::array();
	for (const cpu_block &c : r_.cpus) {
		json o;
		o["cpu"] = c.cpu;
		where(o, c.at);
		o["closed"] = c.closed;
		o["depth"] = c.depth;
		o["chain_skipped"] = c.chain_skipped;
		o["time"] = time(c.time);
		o["task"] = c.task ? task(*c.task) : json(nullptr);
		o["task_closed"] = c.task_closed;
		o["stack"] = c.has_stack ? trace(c.stack) : json(nullptr);
		o["stack_closed"] = c.stack_closed;
		o["task_null"] = c.task_null;
		a.push_back(std::move(o));
	}
	return a;
}

json builder::mains() const
{
	json a = json::array();
	for (const main_block &m : r_.mains) {
		json o;
		where(o, m.at);
		o["log_size"] = m.log_size;
		o["closed"] = m.closed;
		o["depth"] = m.depth;
		o["once_chain_skipped"] = m.once_chain_skipped;
		o["time"] = time(m.time);
		if (m.modules.present)
			o["module_list"] = {
				{"line", m.modules.at.line},
				{"closed", m.modules.closed},
				{"lsmod_error", m.modules.lsmod_error},
				{"lines", lines(m.modules.lines)}};
		else
			o["module_list"] = nullptr;
		o["once_text"] = lines(m.once_text);
		if (m.has_task_info) {
			json tasks = json::array();
			for (const task_entry &e : m.tasks)
				tasks.push_back(task(e));
			json lockups = json::array();
			for (const lockup &l : m.lockups)
				lockups.push_back(lockup_of(l));
			o["task_info"] = {
				{"line", m.task_info_at.line},
				{"tasklist_lock_busy", m.tasklist_lock_busy},
				{"per_task_chain_skipped",
				 m.per_task_chain_skipped},
				{"tasks", std::move(tasks)},
				{"lockups", std::move(lockups)},
				{"detector_notes", lines(m.detector_notes)}};
		} else {
			o["task_info"] = nullptr;
		}
		a.push_back(std::move(o));
	}
	return a;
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

json builder::dead() const
{
	json a = json::array();
	for (const dead_cpu_report &d : r_.dead) {
		json o;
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
		if (!d.has_stack) {
			o["stack"] = nullptr;
			a.push_back(std::move(o));
			continue;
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
				if (row.what == dump_row::words) {
					json words = json::array(),
					     symbols = json::array();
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
		a.push_back(std::move(o));
	}
	return a;
}

json builder::groups() const
{
	json a = json::array();
	for (const stack_group &g : r_.groups) {
		json frames = json::array();
		for (const std::string &f : g.frames)
			frames.push_back(text(f));
		json states = json::object();
		for (const auto &[state, n] : g.states)
			states[text(std::string_view(&state, 1))] = n;
		json pids = json::array();
		for (const thread_ref &t : g.threads)
			pids.push_back(r_.mains[t.main].tasks[t.task].pid);
		json o;
		o["count"] = g.threads.size();
		o["frames"] = std::move(frames);
		o["top_frame"] = g.frames.empty() ? json(nullptr)
						  : json(text(g.frames[0]));
		o["waits_in"] = g.waits_in.empty() ? json(nullptr)
						   : json(text(g.waits_in));
		o["states"] = std::move(states);
		o["pids"] = std::move(pids);
		o["running_elsewhere"] = g.running_elsewhere;
		a.push_back(std::move(o));
	}
	return a;
}

json builder::counts() const
{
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
	const struct kernel_log &k = r_.klog;
	if (!k.present)
		return nullptr;
	json o;
	o["region"] = k.region >= 0
			      ? json(text(r_.regions[size_t(k.region)].name))
			      : json(nullptr);
	o["dumps"] = k.dumps;
	if (k.dumps == 0) {
		o["line"] = nullptr;
		o["reason"] = nullptr;
		o["cut"] = false;
	} else {
		o["line"] = k.at.line;
		o["reason"] = text(k.reason);
		o["cut"] = k.cut;
	}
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
	o["signature"] = v.signature;
	return o;
}

json builder::all() const
{
	json o;
	o["schema"] = "vorn-snapshot-report";
	o["version"] = k_json_schema_version;
	o["status"] = status_name(r_.status);
	json reasons = json::array();
	for (const std::string &s : r_.partial_reasons)
		reasons.push_back(text(s));
	o["partial_reasons"] = std::move(reasons);
	o["title"] = r_.what.title.empty() ? json(nullptr)
					   : json(text(r_.what.title));
	o["signature"] = r_.what.signature.empty() ? json(nullptr)
						   : json(r_.what.signature);
	o["verdict"] = r_.what.title.empty() ? json(nullptr) : verdict();
	if (r_.store.counts_known)
		o["store"] = {{"written_to_no_region",
			       {{"records", r_.store.unplaced_records},
				{"bytes", r_.store.unplaced_bytes}}}};
	else
		o["store"] = nullptr;
	o["regions"] = regions();
	o["cpus"] = cpus();
	o["main"] = mains();
	o["unresponsive"] = dead();
	o["groups"] = groups();
	o["kernel_log"] = kernel_log();
	json notices = json::array();
	for (const notice &n : r_.notices) {
		json no;
		where(no, n.at);
		no["text"] = text(n.text);
		notices.push_back(std::move(no));
	}
	o["notices"] = std::move(notices);
	json issues = json::array();
	for (const issue &i : r_.issues) {
		json io;
		io["kind"] = issue_kind_name(i.kind);
		where(io, i.at);
		io["lines"] = i.lines;
		io["bytes"] = i.bytes;
		io["message"] = text(i.message);
		io["excerpt"] = text(i.excerpt);
		issues.push_back(std::move(io));
	}
	o["issues"] = std::move(issues);
	o["counts"] = counts();
	return o;
}

} // namespace

std::string to_json(const report &r)
{
	return builder(r).all().dump() + "\n";
}

} // namespace vorn::report
