/* The report as JSON. Every field is documented in docs/report-json.md;
 * a change to the shape raises k_json_schema_version. */
#include "vorn_report/json.h"

#include <map>

#include "json_writer.h"
#include "report_counts.h"
#include "vorn_report/summary.h"

namespace vorn::report
{

namespace
{

using detail::json_writer;

class emitter
{
      public:
	emitter(const report &r, std::string *out) : r_(r), w_(out)
	{
	}
	void all();

      private:
	void region_of(const place &at)
	{
		w_.key("region");
		if (at.region >= 0 && size_t(at.region) < r_.regions.size())
			w_.string(r_.regions[size_t(at.region)].name);
		else
			w_.null();
	}
	void where(const place &at)
	{
		region_of(at);
		w_.key("line");
		w_.unsigned_number(at.line);
	}
	void lines(const char *name, const std::vector<raw_line> &v)
	{
		w_.key(name);
		w_.begin_array();
		for (const raw_line &l : v) {
			w_.begin_object();
			w_.key("line");
			w_.unsigned_number(l.at.line);
			w_.key("text");
			w_.string(l.text);
			w_.end_object();
		}
		w_.end_array();
	}
	void regs(const frame &f);
	void trace(const host_trace &t);
	void time(const time_block &t);
	void task(const task_entry &e);
	void regions();
	void cpus();
	void mains();
	void dead();
	void tail();

	const report &r_;
	json_writer w_;
};

void emitter::regs(const frame &f)
{
	w_.begin_object();
	w_.key("complete");
	w_.boolean(f.complete());
	for (unsigned k = 0; k < fw_count; k++) {
		if (!f.has(k))
			continue;
		w_.key(frame_word_name(k));
		w_.unsigned_number(f.w[k]);
	}
	w_.end_object();
}

void emitter::trace(const host_trace &t)
{
	w_.begin_object();
	w_.key("call_trace");
	w_.boolean(t.call_trace);
	w_.key("frames");
	w_.begin_array();
	for (const trace_frame &f : t.frames) {
		w_.begin_object();
		w_.key("line");
		w_.unsigned_number(f.at.line);
		w_.key("sp");
		w_.unsigned_number(f.sp);
		w_.key("address");
		w_.unsigned_number(f.address);
		w_.key("symbol");
		w_.string(f.symbol);
		w_.key("function");
		w_.string(function_of(f.symbol));
		w_.end_object();
	}
	w_.end_array();
	lines("text", t.text);
	w_.end_object();
}

void emitter::time(const time_block &t)
{
	if (!t.present) {
		w_.null();
		return;
	}
	w_.begin_object();
	w_.key("line");
	w_.unsigned_number(t.at.line);
	w_.key("closed");
	w_.boolean(t.closed);
	w_.key("updating");
	w_.boolean(t.updating);
	w_.key("stamp");
	if (t.has_stamp) {
		w_.begin_object();
		w_.key("year");
		w_.number(t.year);
		w_.key("month");
		w_.number(t.month);
		w_.key("day");
		w_.number(t.day);
		w_.key("hour");
		w_.number(t.hour);
		w_.key("minute");
		w_.number(t.minute);
		w_.key("second");
		w_.number(t.second);
		w_.key("subsec");
		w_.number(t.subsec);
		w_.end_object();
	} else {
		w_.null();
	}
	w_.key("sched_clock_ns");
	if (t.has_sched_clock)
		w_.unsigned_number(t.sched_clock_ns);
	else
		w_.null();
	w_.end_object();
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

void emitter::task(const task_entry &e)
{
	w_.begin_object();
	w_.key("line");
	w_.unsigned_number(e.at.line);
	w_.key("pid");
	w_.number(e.pid);
	w_.key("tgid");
	w_.number(e.tgid);
	w_.key("comm");
	w_.string(e.comm);
	w_.key("state");
	w_.string(std::string_view(&e.state, 1));
	w_.key("policy");
	w_.unsigned_number(e.policy);
	w_.key("cpu");
	w_.unsigned_number(e.cpu);
	w_.key("regs_status");
	w_.string(regs_status(e.regs_state));
	w_.key("regs");
	if (e.regs_state == regs_kind::frame)
		regs(e.regs);
	else
		w_.null();
	w_.key("trace");
	trace(e.trace);
	lines("diagnostics", e.diagnostics);
	w_.end_object();
}

void emitter::regions()
{
	w_.key("regions");
	w_.begin_array();
	for (const region_info &g : r_.regions) {
		w_.begin_object();
		w_.key("name");
		w_.string(g.name);
		w_.key("kind");
		w_.string(g.kind == region_kind::main  ? "main"
			  : g.kind == region_kind::cpu ? "cpu"
						       : "other");
		w_.key("cpu");
		if (g.kind == region_kind::cpu)
			w_.number(g.cpu);
		else
			w_.null();
		w_.key("bytes");
		w_.unsigned_number(g.bytes);
		w_.key("lines");
		w_.unsigned_number(g.lines);
		w_.key("store_counts");
		if (g.counts_known) {
			w_.begin_object();
			w_.key("dropped_records");
			w_.unsigned_number(g.dropped_records);
			w_.key("dropped_bytes");
			w_.unsigned_number(g.dropped_bytes);
			w_.key("unfinished_records");
			w_.unsigned_number(g.unfinished_records);
			w_.end_object();
		} else {
			w_.null();
		}
		w_.end_object();
	}
	w_.end_array();
}

void emitter::cpus()
{
	w_.key("cpus");
	w_.begin_array();
	for (const cpu_block &c : r_.cpus) {
		w_.begin_object();
		w_.key("cpu");
		w_.number(c.cpu);
		where(c.at);
		w_.key("closed");
		w_.boolean(c.closed);
		w_.key("depth");
		w_.unsigned_number(c.depth);
		w_.key("chain_skipped");
		w_.boolean(c.chain_skipped);
		w_.key("time");
		time(c.time);
		w_.key("task");
		if (c.task)
			task(*c.task);
		else
			w_.null();
		w_.key("task_closed");
		w_.boolean(c.task_closed);
		w_.key("stack");
		if (c.has_stack)
			trace(c.stack);
		else
			w_.null();
		w_.key("stack_closed");
		w_.boolean(c.stack_closed);
		w_.key("task_null");
		w_.boolean(c.task_null);
		w_.end_object();
	}
	w_.end_array();
}

void emitter::mains()
{
	w_.key("main");
	w_.begin_array();
	for (const main_block &m : r_.mains) {
		w_.begin_object();
		where(m.at);
		w_.key("log_size");
		w_.unsigned_number(m.log_size);
		w_.key("closed");
		w_.boolean(m.closed);
		w_.key("depth");
		w_.unsigned_number(m.depth);
		w_.key("once_chain_skipped");
		w_.boolean(m.once_chain_skipped);
		w_.key("time");
		time(m.time);
		w_.key("module_list");
		if (m.modules.present) {
			w_.begin_object();
			w_.key("line");
			w_.unsigned_number(m.modules.at.line);
			w_.key("closed");
			w_.boolean(m.modules.closed);
			w_.key("lsmod_error");
			w_.boolean(m.modules.lsmod_error);
			lines("lines", m.modules.lines);
			w_.end_object();
		} else {
			w_.null();
		}
		lines("once_text", m.once_text);
		w_.key("task_info");
		if (m.has_task_info) {
			w_.begin_object();
			w_.key("line");
			w_.unsigned_number(m.task_info_at.line);
			w_.key("tasklist_lock_busy");
			w_.boolean(m.tasklist_lock_busy);
			w_.key("per_task_chain_skipped");
			w_.boolean(m.per_task_chain_skipped);
			w_.key("tasks");
			w_.begin_array();
			for (const task_entry &e : m.tasks)
				task(e);
			w_.end_array();
			lines("trailing_text", m.trailing_text);
			w_.end_object();
		} else {
			w_.null();
		}
		w_.end_object();
	}
	w_.end_array();
}

void emitter::dead()
{
	w_.key("unresponsive");
	w_.begin_array();
	for (const dead_cpu_report &d : r_.dead) {
		w_.begin_object();
		w_.key("cpu");
		w_.number(d.cpu);
		w_.key("collector");
		w_.number(d.collector);
		where(d.at);
		w_.key("closed");
		w_.boolean(d.closed);
		w_.key("depth");
		w_.unsigned_number(d.depth);
		w_.key("task");
		if (d.has_task) {
			w_.begin_object();
			w_.key("pid");
			w_.number(d.pid);
			w_.key("tgid");
			w_.number(d.tgid);
			w_.key("comm");
			w_.string(d.comm);
			w_.key("state");
			w_.string(std::string_view(&d.state, 1));
			w_.key("policy");
			w_.unsigned_number(d.policy);
			w_.end_object();
		} else {
			w_.null();
		}
		w_.key("ksp");
		if (d.has_ksp)
			w_.unsigned_number(d.ksp);
		else
			w_.null();
		w_.key("regs");
		if (d.has_regs)
			regs(d.regs);
		else
			w_.null();
		w_.key("regs_closed");
		w_.boolean(d.regs_closed);
		w_.key("stack");
		if (d.has_stack) {
			w_.begin_object();
			w_.key("closed");
			w_.boolean(d.stack_closed);
			w_.key("header");
			if (d.has_header) {
				w_.begin_object();
				w_.key("cpu");
				w_.unsigned_number(d.header_cpu);
				w_.key("pid");
				w_.number(d.header_pid);
				w_.key("comm");
				w_.string(d.header_comm);
				w_.key("release");
				w_.string(d.release);
				w_.key("version");
				w_.string(d.version);
				w_.end_object();
			} else {
				w_.null();
			}
			w_.key("trace");
			w_.begin_array();
			for (const snapshot_trace_entry &e : d.trace) {
				w_.begin_object();
				w_.key("line");
				w_.unsigned_number(e.at.line);
				w_.key("address");
				w_.unsigned_number(e.address);
				w_.key("symbol");
				w_.string(e.symbol);
				w_.key("function");
				w_.string(function_of(e.symbol));
				w_.end_object();
			}
			w_.end_array();
			w_.key("dump");
			if (d.dump.present) {
				w_.begin_object();
				w_.key("line");
				w_.unsigned_number(d.dump.at.line);
				w_.key("begin");
				w_.unsigned_number(d.dump.begin);
				w_.key("length");
				w_.unsigned_number(d.dump.length);
				w_.key("rows");
				w_.begin_array();
				for (const dump_row &row : d.dump.rows) {
					w_.begin_object();
					w_.key("address");
					w_.unsigned_number(row.address);
					w_.key("kind");
					w_.string(
						row.what == dump_row::words
							? "words"
						: row.what == dump_row::zero_run
							? "zero_run"
							: "unreadable");
					if (row.what == dump_row::words) {
						w_.key("words");
						w_.begin_array();
						for (uint32_t v : row.w)
							w_.unsigned_number(v);
						w_.end_array();
					}
					w_.end_object();
				}
				w_.end_array();
				w_.end_object();
			} else {
				w_.null();
			}
			w_.end_object();
		} else {
			w_.null();
		}
		w_.end_object();
	}
	w_.end_array();
}

void emitter::tail()
{
	w_.key("notices");
	w_.begin_array();
	for (const notice &n : r_.notices) {
		w_.begin_object();
		where(n.at);
		w_.key("text");
		w_.string(n.text);
		w_.end_object();
	}
	w_.end_array();

	w_.key("issues");
	w_.begin_array();
	for (const issue &i : r_.issues) {
		w_.begin_object();
		w_.key("kind");
		w_.string(issue_kind_name(i.kind));
		where(i.at);
		w_.key("lines");
		w_.unsigned_number(i.lines);
		w_.key("bytes");
		w_.unsigned_number(i.bytes);
		w_.key("message");
		w_.string(i.message);
		w_.key("excerpt");
		w_.string(i.excerpt);
		w_.end_object();
	}
	w_.end_array();

	const detail::report_counts c = detail::count(r_);
	w_.key("counts");
	w_.begin_object();
	w_.key("tasks");
	w_.unsigned_number(c.tasks);
	w_.key("by_state");
	w_.begin_object();
	for (const auto &[state, n] : c.by_state) {
		w_.key(std::string_view(&state, 1));
		w_.unsigned_number(n);
	}
	w_.end_object();
	w_.key("blocked");
	w_.unsigned_number(c.blocked);
	w_.key("lockup_flagged");
	w_.unsigned_number(c.lockup_flagged);
	w_.key("cpus_answered");
	w_.begin_array();
	for (int32_t cpu : c.answered)
		w_.number(cpu);
	w_.end_array();
	w_.key("cpus_unresponsive");
	w_.begin_array();
	for (int32_t cpu : c.unresponsive)
		w_.number(cpu);
	w_.end_array();
	w_.end_object();
}

void emitter::all()
{
	w_.begin_object();
	w_.key("schema");
	w_.string("vorn-snapshot-report");
	w_.key("version");
	w_.number(k_json_schema_version);
	w_.key("status");
	w_.string(status_name(r_.status));
	w_.key("partial_reasons");
	w_.begin_array();
	for (const std::string &s : r_.partial_reasons)
		w_.string(s);
	w_.end_array();
	regions();
	cpus();
	mains();
	dead();
	tail();
	w_.end_object();
}

} // namespace

std::string to_json(const report &r)
{
	std::string out;
	emitter(r, &out).all();
	out.push_back('\n');
	return out;
}

} // namespace vorn::report
