/* The reader of one region. See region_parser.h for the model. Each step
 * takes at least one byte of the region, so a region of n bytes takes at
 * most n steps, whatever it holds. */
#include "region_parser.h"

#include <utility>

#include "line_scan.h"
#include "vorn_report/parse.h"

namespace vorn::report::detail
{

namespace
{

// Limits, in bytes, the piece of a line that an issue keeps as its excerpt.
constexpr size_t k_excerpt = 60;
// Counts entries of stack_, and the bottom ctx::top entry is one of them, so at most 63 real
// blocks can be open at once.
constexpr size_t k_max_open = 64;
/* The longest line start a nested pass can interrupt: a line of the
 * module's or of the host's printers is far shorter. */
constexpr size_t k_max_carry = 1024;

// Tells the blocks that begin a pass from the parts inside them. open_passes() counts with it, so
// a kind added here also changes the depth stored in later blocks.
bool is_block(ctx k)
{
	return k == ctx::cpu || k == ctx::main || k == ctx::dead;
}

// main_takes_anything() uses this to keep a closing line out of the main block's free text. A new
// closing token has to be listed here, or a stray one would be stored as text without an issue.
bool is_closing(tok k)
{
	switch (k) {
	case tok::cpu_close:
	case tok::dead_close:
	case tok::time_close:
	case tok::modlist_close:
	case tok::taskinfo_close:
	case tok::toc_close:
	case tok::stack_close:
	case tok::kctx_close:
	case tok::uregs_close:
		return true;
	default:
		return false;
	}
}

// Gives the opening line as issue messages show it, with N and M in place of the numbers. The
// switch has no default, and ctx::top yields an empty string because nothing opens it.
const char *opening_of(ctx k)
{
	switch (k) {
	case ctx::cpu:
		return "<cpu info cpu_id = N>";
	case ctx::cpu_time:
	case ctx::main_time:
		return "<time>";
	case ctx::toc:
		return "<task on cpu>";
	case ctx::cpu_stack:
	case ctx::dstack:
		return "<stack>";
	case ctx::main:
		return "<vorn_snapshot log_size=N>";
	case ctx::modlist:
		return "<module list>";
	case ctx::taskinfo:
		return "<task info>";
	case ctx::dead:
		return "<cpu info cpu_id = N, is collecting by cpu_id = M>";
	case ctx::kctx:
		return "<deaded core last cpu context>";
	case ctx::uregs:
		return "<deaded core user regs info>";
	case ctx::top:
		break;
	}
	return "";
}

bool starts_with(std::string_view s, std::string_view p)
{
	// The size test comes first so that a line shorter than the prefix gives false.
	return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

constexpr std::string_view k_interrupt_mark = "--- interrupt: ";

raw_line raw(const token &t, const place &at)
{
	return {at, std::string(t.line)};
}

// Builds an entry from a status line alone. Registers, trace and lock-up lines join it later
// through apply(), which finds the entry again with entry_for() or as the last one of the list.
task_entry entry_of(const token &t, const place &at)
{
	task_entry e;
	e.at = at;
	e.pid = t.i[0];
	e.tgid = t.i[1];
	e.comm = std::string(t.s[0]);
	e.state = t.c;
	e.policy = t.u[0];
	e.cpu = t.u[1];
	return e;
}

} // namespace

region_parser::region_parser(report *r, int region, std::string_view text)
    : r_(*r), region_(region), text_(text)
{
	// region_cpu_ is compared with a block's CPU only where kind_ is region_kind::cpu.
	kind_ = kind_of_region(r_.regions[size_t(region)].name, &region_cpu_);
	// The bottom entry stays for the whole run: accepts() refuses everything for ctx::top, and the
	// loops that pop stop at size 1. So stack_.back() is valid everywhere, and size 1 means
	// "outside any block".
	stack_.push_back({ctx::top, 0, {region, 1, 0}});
}

void region_parser::run()
{
	while (pos_ < text_.size())
		step();
	// Blocks still open when the text runs out are reported innermost first, each at its own
	// opening line, with the end of the region as the place where it was still open.
	place end{region_, line_, pos_};
	while (stack_.size() > 1)
		pop_unclosed(end);
	for (const pending_line &p : pending_)
		issue_at(issue_kind::unclosed, p.at, p.text,
			 "a line interrupted by a nested pass never goes on");
	pending_.clear();
	region_info &info = r_.regions[size_t(region_)];
	info.bytes = text_.size();
	// line_ is the number of the line that would come next, so a final newline counts one too
	// many. "a\nb\n" leaves line_ at 3 and gives 2 lines; "a\nb" leaves it at 2 and nothing is
	// taken off; an empty region gives 0.
	info.lines = line_ - (text_.empty() || text_.back() == '\n' ? 1 : 0);
}

// Parts such as "<time>" or "<stack>" are left out of the count. open_pass() calls this before it
// pushes, so an outermost pass gets depth 0 and one that interrupts it gets depth 1.
uint32_t region_parser::open_passes() const
{
	uint32_t n = 0;
	for (const open_block &b : stack_)
		n += is_block(b.kind);
	return n;
}

// Finds the task name of the innermost dead CPU report, for classify() to use on the lines after
// it. The search walks down the stack, so it also works from a part such as ctx::kctx that lies
// above the report.
std::string_view region_parser::comm_hint() const
{
	for (size_t i = stack_.size(); i-- > 0;)
		if (stack_[i].kind == ctx::dead ||
		    stack_[i].kind == ctx::dstack) {
			// The idx of ctx::dstack is that of its report, so both kinds index r_.dead. The
			// search ends here even when the report has no task yet: the name of an outer report
			// is not used. The view points into the report's own string and must not outlive the
			// next change to r_.dead.
			const dead_cpu_report &d = r_.dead[stack_[i].idx];
			return d.has_task ? std::string_view(d.comm)
					  : std::string_view();
		}
	return {};
}

// Reads one token, or two when a line was split by an opening line, and hands them to handle().
// Position and line number move forward before handle() runs, while at keeps the place where the
// token began.
void region_parser::step()
{
	/* A line start left by a pass whose blocks the stack no longer
	 * reaches cannot go on. */
	while (!pending_.empty() && pending_.back().depth > stack_.size()) {
		pending_line p = std::move(pending_.back());
		pending_.pop_back();
		issue_at(issue_kind::unparsed, p.at, p.text,
			 "a line interrupted by a nested pass never goes on");
	}

	std::string_view rest = text_.substr(pos_);
	place at{region_, line_, pos_};
	size_t carried = 0;
	// Equal depth means the nested pass has closed and the interrupted block is on top again, so
	// the next text may be the rest of its line. With a deeper stack the line start keeps waiting.
	if (!pending_.empty() && pending_.back().depth == stack_.size()) {
		pending_line p = std::move(pending_.back());
		pending_.pop_back();
		size_t nl = rest.find('\n');
		size_t take =
			nl == std::string_view::npos ? rest.size() : nl + 1;
		// The joined text lives in a member because rest, and the token made from it, refer to it
		// until handle() returns at the end of this step.
		joined_ = p.text;
		joined_.append(rest.substr(0, take));
		token t = classify(joined_, comm_hint());
		// The join counts only if the token reaches past the saved start, so that at least one new
		// byte is used. Otherwise the start is reported, and the text at pos_ is classified on its
		// own below.
		if (t.length > p.text.size()) {
			carried = p.text.size();
			at = p.at;
			rest = joined_;
		} else {
			issue_at(issue_kind::unparsed, p.at, p.text,
				 "a line interrupted by a nested pass never "
				 "goes on");
		}
	}

	token t = classify(rest, comm_hint());
	// The carried bytes were counted when the line was split and must not be counted again. With 3
	// bytes saved and "def\n" following, the token is 7 long and pos_ moves by 4.
	pos_ += t.length - carried;
	line_ += t.newlines;

	if (t.kind == tok::split) {
		// A start is also given up when the stack has no room for a pass: open_pass() makes the
		// same test and will refuse the opening line, so there would be no nested pass to wait
		// for.
		if (stack_.size() == 1 || t.line.size() > k_max_carry ||
		    stack_.size() + 2 > k_max_open) {
			/* Outside every block nothing can go on; and no line of
			 * the module's is this long. */
			issue_at(issue_kind::unparsed, at, t.line,
				 "text the reader cannot place");
		} else {
			// The depth is taken before the opening line is handled. Closing the nested pass
			// brings the stack back to exactly this size, which is how step() knows when to try
			// the join.
			pending_.push_back(
				{stack_.size(), std::string(t.line), at});
		}
		/* The opening line follows at once. */
		place open_at{region_, line_, pos_};
		// Classified from pos_ in the original text, since rest may be the joined buffer and still
		// starts at the interrupted line.
		token open = classify(text_.substr(pos_), comm_hint());
		pos_ += open.length;
		line_ += open.newlines;
		handle(open, open_at);
		return;
	}
	// A cut line gets its issue first and is then handled like a whole one, so what could be read
	// of it still reaches the report.
	if (t.cut)
		issue_at(issue_kind::cut_line, at, t.line,
			 "the region ends in the middle of a line");
	handle(t, at);
}

// Routes a token to the block it belongs to. Opening lines of a pass come first, because a pass
// can interrupt any block and so needs no block's consent. Text is offered to the innermost block
// only; other tokens are offered to each open block from the inside out.
void region_parser::handle(const token &t, const place &at)
{
	switch (t.kind) {
	case tok::cpu_open:
	case tok::dead_open:
	case tok::main_open:
		open_pass(t, at);
		return;
	case tok::cpu_curr_not_set:
	case tok::clamp_notice:
		r_.notices.push_back({at, std::string(t.line)});
		return;
	default:
		break;
	}

	if (is_host_line(t.kind) && !host_line_stands(t)) {
		// A copy is sent round again as plain text. This ends after one extra call only as long as
		// is_host_line() is false for tok::text.
		token plain = t;
		plain.kind = tok::text;
		handle(plain, at);
		return;
	}
	const open_block &top = stack_.back();
	if (t.kind == tok::text) {
		// Text never looks further out than the top block. If it did, a stray line in a part of
		// the main block would slip into the main block's free text instead of being reported.
		if (accepts(top, t) != verdict::no)
			apply(stack_.size() - 1, t, at);
		else if (stack_.size() == 1)
			issue_at(issue_kind::unparsed, at, t.line,
				 "text the reader cannot place");
		else
			issue_at(issue_kind::unparsed, at, t.line,
				 std::string(
					 "text the reader cannot place in ") +
					 opening_of(top.kind));
		return;
	}
	// The innermost block that wants the token gets it. With the block of CPU 2 open and that of
	// CPU 3 inside it, the closing line of CPU 2 is refused by the inner block and accepted by the
	// outer one.
	for (size_t level = stack_.size(); level-- > 0;) {
		verdict v = accepts(stack_[level], t);
		if (v == verdict::no)
			continue;
		if (v == verdict::close) {
			// Blocks above the one being closed lost their own closing lines, so each is reported
			// and popped first. close_at() then finds its block on top.
			while (stack_.size() > level + 1)
				pop_unclosed(at);
			close_at(level, at);
		} else {
			apply(level, t, at);
		}
		return;
	}
	// Tried last, so that lines with a meaning to some open block are not swallowed as free text.
	if (main_takes_anything(t)) {
		apply(stack_.size() - 1, t, at);
		return;
	}
	issue_at(issue_kind::unexpected, at, t.line,
		 stack_.size() == 1
			 ? std::string("a line of a snapshot outside any block")
			 : std::string("a line that cannot stand in ") +
				   opening_of(top.kind));
}

/* The host writes its module table into the module list and its lock-up
 * lines into the task list; the same text anywhere else is plain text. */
bool region_parser::host_line_stands(const token &t) const
{
	// Only the innermost block counts here: a module line inside a pass that interrupted the
	// module list is plain text.
	ctx k = stack_.back().kind;
	if (t.kind == tok::modlist_header || t.kind == tok::module_line)
		return k == ctx::modlist;
	return k == ctx::taskinfo;
}

/* Other modules' once-hooks write what they like between the module list
 * and "<task info>": the main block keeps it as it stands, unless it
 * closes a block. */
bool region_parser::main_takes_anything(const token &t) const
{
	return stack_.back().kind == ctx::main && !is_closing(t.kind);
}

/* Real passes nest a level or two deep; text that opens blocks without
 * end must not make every line walk a deep stack. */
bool region_parser::push(const open_block &b)
{
	if (stack_.size() >= k_max_open) {
		issue_at(issue_kind::unexpected, b.at, {},
			 "blocks nested too deeply: this one is not read");
		return false;
	}
	stack_.push_back(b);
	return true;
}

void region_parser::open_pass(const token &t, const place &at)
{
	/* Room for the new block and the parts it opens. */
	if (stack_.size() + 2 > k_max_open) {
		// With 62 entries on the stack the pass and one part still fit, since 62 + 2 is 64. With
		// 63 the pass is refused before any record is made for it.
		issue_at(issue_kind::unexpected, at, t.line,
			 "blocks nested too deeply: this one is not read");
		return;
	}
	// Nothing is pushed, so the stack stays at its bottom entry and the lines that follow are
	// reported as standing outside any block.
	if (kind_ == region_kind::store) {
		/* The store's own region holds what was written before the
		 * module's regions existed; a snapshot there is not one. */
		issue_at(issue_kind::mismatch, at, t.line,
			 "a snapshot's block in the store's own region " +
				 r_.regions[size_t(region_)].name +
				 ": not read as a snapshot");
		return;
	}
	// Taken before the push, so that the new pass does not count itself.
	uint32_t depth = open_passes();
	if (t.kind == tok::cpu_open) {
		cpu_block b;
		b.at = at;
		b.cpu = t.i[0];
		b.depth = depth;
		// A block in the wrong region is reported but still recorded and read. Regions of other
		// kinds than cpu and main give no ground for a mismatch here.
		if ((kind_ == region_kind::cpu && b.cpu != region_cpu_) ||
		    kind_ == region_kind::main)
			issue_at(issue_kind::mismatch, at, t.line,
				 "the block of CPU " + std::to_string(b.cpu) +
					 " stands in region " +
					 r_.regions[size_t(region_)].name);
		r_.cpus.push_back(std::move(b));
		// The stack holds an index and not a pointer, because a nested pass appends to the same
		// vector and may move its elements.
		stack_.push_back({ctx::cpu, r_.cpus.size() - 1, at});
	} else if (t.kind == tok::dead_open) {
		dead_cpu_report d;
		d.at = at;
		d.cpu = t.i[0];
		d.collector = t.i[1];
		d.depth = depth;
		if ((kind_ == region_kind::cpu && d.cpu != region_cpu_) ||
		    kind_ == region_kind::main)
			issue_at(issue_kind::mismatch, at, t.line,
				 "the report of CPU " + std::to_string(d.cpu) +
					 " stands in region " +
					 r_.regions[size_t(region_)].name);
		r_.dead.push_back(std::move(d));
		stack_.push_back({ctx::dead, r_.dead.size() - 1, at});
	} else {
		main_block m;
		m.at = at;
		m.log_size = t.u[0];
		m.depth = depth;
		// Unlike the two blocks above, the main block has no CPU number to compare, so any region
		// of kind cpu is a mismatch.
		if (kind_ == region_kind::cpu)
			issue_at(issue_kind::mismatch, at, t.line,
				 "the main block stands in region " +
					 r_.regions[size_t(region_)].name);
		r_.mains.push_back(std::move(m));
		stack_.push_back({ctx::main, r_.mains.size() - 1, at});
	}
}

// Decides, without changing anything, whether block b wants the token, and whether as content or
// as its end. A "no" is not yet an error, since handle() goes on to ask the next outer block.
region_parser::verdict region_parser::accepts(const open_block &b,
					      const token &t) const
{
	const tok k = t.kind;
	switch (b.kind) {
	case ctx::top:
		return verdict::no;
	case ctx::cpu: {
		const cpu_block &c = r_.cpus[b.idx];
		// The number must match, so that a closing line ends the block of its own CPU and not
		// simply the innermost one.
		if (k == tok::cpu_close)
			return t.i[0] == c.cpu ? verdict::close : verdict::no;
		// Each part is taken once per block. The flags tested here are set by apply() when the
		// part opens, not when it closes, so a second opening line is refused even if the first
		// part was never finished.
		if ((k == tok::time_open && !c.time.present) ||
		    (k == tok::toc_open && !c.has_task) ||
		    (k == tok::stack_open && !c.has_stack) ||
		    (k == tok::chain_skipped && t.chain == chain_name::per_cpu))
			return verdict::take;
		return verdict::no;
	}
	case ctx::cpu_time:
	case ctx::main_time:
		if (k == tok::time_close)
			return verdict::close;
		return k == tok::time_updating || k == tok::time_stamp ||
				       k == tok::sched_clock
			       ? verdict::take
			       : verdict::no;
	case ctx::toc: {
		const cpu_block &c = r_.cpus[b.idx];
		if (k == tok::toc_close)
			return verdict::close;
		// The status line must come first and only once; register lines before it have no entry to
		// go to and are refused.
		if ((k == tok::task_line && !c.task) ||
		    ((k == tok::task_regs || k == tok::no_regs) && c.task))
			return verdict::take;
		return verdict::no;
	}
	case ctx::cpu_stack:
		if (k == tok::stack_close)
			return verdict::close;
		return k == tok::call_trace || k == tok::trace_frame ||
				       k == tok::task_null || k == tok::text
			       ? verdict::take
			       : verdict::no;
	case ctx::main: {
		// There is no closing token for this block. It ends together with its task list, in
		// close_at().
		const main_block &m = r_.mains[b.idx];
		if ((k == tok::time_open && !m.time.present) ||
		    (k == tok::modlist_open && !m.modules.present) ||
		    (k == tok::taskinfo_open && !m.has_task_info) ||
		    (k == tok::chain_skipped && t.chain == chain_name::once) ||
		    k == tok::text)
			return verdict::take;
		return verdict::no;
	}
	case ctx::modlist:
		if (k == tok::modlist_close)
			return verdict::close;
		return k == tok::lsmod_error || k == tok::text ||
				       k == tok::modlist_header ||
				       k == tok::module_line
			       ? verdict::take
			       : verdict::no;
	case ctx::taskinfo: {
		const main_block &m = r_.mains[b.idx];
		if (k == tok::taskinfo_close)
			return verdict::close;
		if (k == tok::task_line || k == tok::tasklist_busy ||
		    k == tok::text || k == tok::lockup_soft ||
		    k == tok::lockup_hung || k == tok::lockup_note ||
		    (k == tok::chain_skipped &&
		     t.chain == chain_name::per_task))
			return verdict::take;
		// Before the first status line there is no entry to add to, so these lines are refused
		// here. Their order within an entry is checked later, by entry_line_in_order().
		if ((k == tok::task_regs || k == tok::no_regs ||
		     k == tok::call_trace || k == tok::trace_frame) &&
		    !m.tasks.empty())
			return verdict::take;
		return verdict::no;
	}
	case ctx::dead: {
		const dead_cpu_report &d = r_.dead[b.idx];
		// Both numbers must match: a report is identified by the dead CPU and the CPU that
		// collected it.
		if (k == tok::dead_close)
			return t.i[0] == d.cpu && t.i[1] == d.collector
				       ? verdict::close
				       : verdict::no;
		// This context has no flag of its own for being opened, so it is refused once it has given
		// its stack pointer or has been closed.
		if ((k == tok::dead_task && !d.has_task) ||
		    (k == tok::kctx_open && !d.has_ksp &&
		     !d.kern_context_closed) ||
		    (k == tok::uregs_open && !d.has_regs) ||
		    (k == tok::stack_open && !d.has_stack))
			return verdict::take;
		return verdict::no;
	}
	case ctx::kctx:
		if (k == tok::kctx_close)
			return verdict::close;
		return k == tok::ksp && !r_.dead[b.idx].has_ksp ? verdict::take
								: verdict::no;
	case ctx::uregs:
		if (k == tok::uregs_close)
			return verdict::close;
		return k == tok::dead_regs ? verdict::take : verdict::no;
	case ctx::dstack:
		if (k == tok::stack_close)
			return verdict::close;
		return k == tok::snap_header || k == tok::snap_trace ||
				       k == tok::dump_header ||
				       k == tok::dump_row ||
				       k == tok::dump_zero ||
				       k == tok::dump_unreadable
			       ? verdict::take
			       : verdict::no;
	}
	return verdict::no;
}

/* Host text between two threads' entries: the stack printer writing an
 * exception frame into the trace just printed, which it opens with "---
 * interrupt: <trap> at <symbol>" and (from Linux 5.16 on) closes with
 * "--- interrupt: <trap>". The host's lock-up lines are tokens of their
 * own; anything else waits in trailing_text and is an issue once the
 * next status line (or the list's end) shows it stood between entries. */
void region_parser::text_in_task_info(size_t level, const token &t,
				      const place &at)
{
	open_block &b = stack_[level];
	main_block &m = r_.mains[b.idx];
	task_entry *e = m.tasks.empty() ? nullptr : &m.tasks.back();
	// The size test asks for something after the mark, so a bare mark does not open a frame.
	bool marked = starts_with(t.line, k_interrupt_mark) &&
		      t.line.size() > k_interrupt_mark.size();
	// A frame opens only inside a thread's trace, with no other text waiting. If text already
	// waits, the trace is in doubt and the mark waits along with it.
	if (!b.in_exception && marked && e &&
	    b.phase == open_block::entry_phase::trace &&
	    m.trailing_text.empty())
		b.in_exception = true;
	if (!b.in_exception) {
		m.trailing_text.push_back(raw(t, at));
		return;
	}
	// A bad line is dropped with an issue, but the frame stays open so that its remaining lines
	// can still be kept.
	if (!is_exception_line(t.line)) {
		issue_at(issue_kind::unparsed, at, t.line,
			 "a line of an exception frame that is not the stack "
			 "printer's");
		return;
	}
	// e cannot be null here: in_exception is set only when an entry exists, and entries are not
	// removed.
	e->trace.text.push_back(raw(t, at));
	uint64_t trap = 0;
	// The opening line passes this test too. It must fail it for the frame to stay open, which
	// relies on scan() refusing the " at <symbol>" that follows the trap number.
	if (marked && scan(t.line, "--- interrupt: %X", &trap))
		b.in_exception = false;
}

/* A register block that ends without all 44 registers lost lines. */
void region_parser::regs_whole(const frame &f, const place &at)
{
	// No register at all is a legal entry, such as a dead task's, and gives no issue.
	if (f.seen == 0 || f.complete())
		return;
	std::string names;
	// n counts every missing register, but only the first four are named. With six missing, the
	// message says 6 and lists four names followed by ", ...".
	unsigned n = 0;
	for (unsigned k = 0; k < fw_count; k++)
		if (!f.has(k) && n++ < 4)
			names += std::string(n > 1 ? ", " : "") +
				 frame_word_name(k);
	if (n > 4)
		names += ", ...";
	issue_at(issue_kind::missing, at, {},
		 "a register block without " + std::to_string(n) +
			 " of its registers (" + names + ")");
}

/* The last thread's register block is over: a trace, another thread or
 * the end of the list follows. */
void region_parser::end_of_regs(const open_block &b, main_block &m)
{
	// The phase test makes this report a thread once: the callers move the phase on, start a new
	// entry or drop the block right after.
	if (b.phase == open_block::entry_phase::regs && !m.tasks.empty())
		regs_whole(m.tasks.back().regs, m.tasks.back().at);
}

/* Host text between entries that is not a lock-up line is damage: a
 * line of the thread before that lost its shape (the last frame of its
 * trace, most often), or a lock-up line with a changed byte. */
void region_parser::damaged_diagnostics(main_block *m)
{
	bool entry_like = false;
	// One line that looks like part of an entry labels the whole waiting batch, since the lines
	// stood together.
	for (const raw_line &l : m->trailing_text)
		entry_like |= resembles_entry_line(l.text);
	pending_text_is_damage(m, entry_like ? "a thread's entry"
					     : "the lock-up lines of a "
					       "thread");
}

/* A lock-up line of the walk: kept in order, and given to the next
 * thread when it is that thread's (the walk writes a thread's lines right
 * before its status line; the thread that runs the pass has no entry, so
 * its lines, and those of an idle CPU, stand before another thread's). */
void region_parser::lockup_in_task_info(size_t level, const token &t,
					const place &at)
{
	open_block &b = stack_[level];
	main_block &m = r_.mains[b.idx];
	// A lock-up line also ends an exception frame that never got its closing mark, so later text
	// is not added to that trace.
	b.in_exception = false;
	if (!m.trailing_text.empty())
		damaged_diagnostics(&m);
	if (t.kind == tok::lockup_note) {
		m.detector_notes.push_back(raw(t, at));
		return;
	}
	lockup l;
	l.at = at;
	l.kind = t.kind == tok::lockup_soft ? lockup_kind::softlockup
					    : lockup_kind::hung_task;
	l.pid = t.i[0];
	l.comm = std::string(t.s[0]);
	// Only the soft lock-up line carries a CPU; -1 marks a hung task's record as having none.
	l.cpu = t.kind == tok::lockup_soft ? int32_t(t.u[0]) : -1;
	l.seconds = t.subsec;
	l.threshold = t.x[0];
	l.text = std::string(t.line);
	m.lockups.push_back(std::move(l));
	// Stored as an index because m.lockups may still grow before the status line that claims it
	// arrives.
	b.pending_lockups.push_back(uint32_t(m.lockups.size() - 1));
}

/* The host's module table: its header, then one line per module. */
void region_parser::module_list_line(size_t level, const token &t,
				     const place &at)
{
	open_block &b = stack_[level];
	module_list &ml = r_.mains[b.idx].modules;
	if (t.kind == tok::modlist_header) {
		// A second header, like a module line that comes too early, is reported and still kept in
		// the list. Only plain text is left out.
		if (b.header_seen)
			issue_at(issue_kind::repeated, at, t.line,
				 "a second header in the module list");
		b.header_seen = true;
	} else if (t.kind == tok::module_line) {
		if (!b.header_seen)
			issue_at(issue_kind::unexpected, at, t.line,
				 "a module line before the module list's "
				 "header");
	} else {
		issue_at(issue_kind::unparsed, at, t.line,
			 "text the reader cannot place in <module list>");
		return;
	}
	ml.lines.push_back(raw(t, at));
}

/* Text that waited for a status line and got a line of a thread's entry
 * instead: a damaged line of the module's, never diagnostics. */
void region_parser::pending_text_is_damage(main_block *m, const char *where)
{
	for (const raw_line &l : m->trailing_text)
		issue_at(issue_kind::unparsed, l.at, l.text,
			 std::string("text the reader cannot place in ") +
				 where);
	// Cleared so that the same lines are not reported again by the next status line or by the end
	// of the list.
	m->trailing_text.clear();
}

/* A thread's entry is its status line, its register block (or "No
 * related regs info", or nothing for a dead task), then "Call Trace:" and
 * its frames. A line of an entry out of that order belongs to a thread
 * whose status line could not be read: it is an issue, and never joins
 * the thread before. */
bool region_parser::entry_line_in_order(size_t level, const token &t,
					const place &at)
{
	using phase = open_block::entry_phase;
	open_block &b = stack_[level];
	main_block &m = r_.mains[b.idx];
	// The phase moves from regs to trace and back to regs only with a new status line. Several
	// register rows are fine, and a frame may follow the registers without "Call Trace:". A
	// register row after a frame is out of order.
	bool in_order = false;
	switch (t.kind) {
	case tok::task_regs:
	case tok::no_regs:
		in_order = b.phase == phase::regs;
		break;
	case tok::call_trace:
		in_order = b.phase == phase::regs;
		break;
	case tok::trace_frame:
		in_order = b.phase == phase::regs || b.phase == phase::trace;
		break;
	default:
		return true;
	}
	if (!in_order) {
		pending_text_is_damage(&m, "a thread's entry");
		// From here on each line of an entry is refused until the next status line sets the phase
		// to regs again, so one lost status line cannot mix two threads.
		b.phase = phase::orphan;
		b.in_exception = false;
		issue_at(issue_kind::unexpected, at, t.line,
			 "a line of a thread whose status line could not be "
			 "read");
		return false;
	}
	// Must run before the phase becomes trace below, because end_of_regs() acts only in the regs
	// phase.
	if (t.kind == tok::call_trace || t.kind == tok::trace_frame)
		end_of_regs(b, m);
	if (!b.in_exception)
		pending_text_is_damage(
			&m, t.kind == tok::task_regs || t.kind == tok::no_regs
				    ? "a register block"
				    : "a stack trace");
	b.in_exception = false;
	if (t.kind == tok::call_trace || t.kind == tok::trace_frame)
		b.phase = phase::trace;
	return true;
}

/* What the stack printer wrote between "<stack>" and "</stack>": its
 * frames, and exception frames among them; other text there is damage. */
void region_parser::text_in_stack(size_t level, const token &t, const place &at)
{
	open_block &b = stack_[level];
	cpu_block &c = r_.cpus[b.idx];
	bool marked = starts_with(t.line, k_interrupt_mark) &&
		      t.line.size() > k_interrupt_mark.size();
	// Here "Call Trace:" is enough to allow a frame; unlike in the task list, there is no entry
	// whose phase could be asked.
	if (!b.in_exception && marked && c.stack.call_trace)
		b.in_exception = true;
	// Reported at once rather than kept waiting, as no later line in a stack could give this text
	// a meaning.
	if (!b.in_exception) {
		issue_at(issue_kind::unparsed, at, t.line,
			 "text the reader cannot place in <stack>");
		return;
	}
	if (!is_exception_line(t.line)) {
		issue_at(issue_kind::unparsed, at, t.line,
			 "a line of an exception frame that is not the stack "
			 "printer's");
		return;
	}
	c.stack.text.push_back(raw(t, at));
	uint64_t trap = 0;
	if (marked && scan(t.line, "--- interrupt: %X", &trap))
		b.in_exception = false;
}

// Returns the entry that register and trace lines belong to: the single task of a CPU block, or
// the newest thread of the task list. Null means that no status line has been read. The pointer
// holds only until the list grows.
task_entry *region_parser::entry_for(const open_block &b)
{
	if (b.kind == ctx::toc) {
		cpu_block &c = r_.cpus[b.idx];
		return c.task ? &*c.task : nullptr;
	}
	main_block &m = r_.mains[b.idx];
	return m.tasks.empty() ? nullptr : &m.tasks.back();
}

// Copies the registers of one line into the frame. A register given before is noted in again and
// then overwritten, so the later value wins.
static void set_words(frame *f, const token &t, std::vector<unsigned> *again)
{
	for (uint32_t k = 0; k < t.nwords; k++) {
		if (f->has(t.word[k]))
			again->push_back(t.word[k]);
		f->set(t.word[k], t.value[k]);
	}
}

// Stores a token in the record of the block at this level and opens the part it begins. Apart from
// the main block's free text, handle() gets here only after accepts() agreed, so the branches rely
// on those checks and do not repeat them.
void region_parser::apply(size_t level, const token &t, const place &at)
{
	// A copy, because push() can move the stack's elements. Changes to the block's state must go
	// through stack_[level], as a write to b would be lost.
	const open_block b = stack_[level];
	std::vector<unsigned> again;
	switch (b.kind) {
	case ctx::cpu: {
		cpu_block &c = r_.cpus[b.idx];
		if (t.kind == tok::time_open) {
			c.time.present = true;
			c.time.at = at;
			push({ctx::cpu_time, b.idx, at});
		} else if (t.kind == tok::toc_open) {
			c.has_task = true;
			push({ctx::toc, b.idx, at});
		} else if (t.kind == tok::stack_open) {
			c.has_stack = true;
			push({ctx::cpu_stack, b.idx, at});
		} else if (t.kind == tok::chain_skipped) {
			c.chain_skipped = true;
		}
		break;
	}
	case ctx::cpu_time:
	case ctx::main_time: {
		time_block &tb = b.kind == ctx::cpu_time ? r_.cpus[b.idx].time
							 : r_.mains[b.idx].time;
		if (t.kind == tok::time_updating) {
			tb.updating = true;
		} else if (t.kind == tok::time_stamp) {
			// A repeated stamp is reported and then replaces the first. The scheduler clock below
			// follows the same rule.
			if (tb.has_stamp)
				issue_at(issue_kind::repeated, at, t.line,
					 "a second time of day in one time "
					 "block");
			tb.has_stamp = true;
			tb.year = t.t[0];
			tb.month = t.t[1];
			tb.day = t.t[2];
			tb.hour = t.t[3];
			tb.minute = t.t[4];
			tb.second = t.t[5];
			tb.subsec = t.subsec;
		} else if (t.kind == tok::sched_clock) {
			if (tb.has_sched_clock)
				issue_at(issue_kind::repeated, at, t.line,
					 "a second scheduler clock in one time "
					 "block");
			tb.has_sched_clock = true;
			tb.sched_clock_ns = t.x[0];
		}
		break;
	}
	case ctx::toc:
	case ctx::taskinfo: {
		if (b.kind == ctx::toc && t.kind == tok::task_line) {
			r_.cpus[b.idx].task = entry_of(t, at);
			break;
		}
		if (b.kind == ctx::taskinfo) {
			main_block &m = r_.mains[b.idx];
			if (t.kind == tok::task_line) {
				open_block &ob = stack_[level];
				// This comes before the new phase and the new entry, since it looks at the
				// previous thread's phase and at the last entry of the list.
				end_of_regs(ob, m);
				ob.in_exception = false;
				ob.phase = open_block::entry_phase::regs;
				if (!m.trailing_text.empty())
					damaged_diagnostics(&m);
				m.tasks.push_back(entry_of(t, at));
				task_entry &e = m.tasks.back();
				for (uint32_t k : ob.pending_lockups) {
					lockup &l = m.lockups[k];
					// Lines of another thread stay in m.lockups without an entry. With pending
					// lines for pids 10 and 20, a status line of pid 20 gets only the second.
					if (l.pid != e.pid)
						continue;
					l.task = int32_t(m.tasks.size() - 1);
					e.lockups.push_back(k);
					e.diagnostics.push_back({l.at, l.text});
				}
				// Claimed or not, the waiting lines are forgotten here, so that a later thread
				// with the same pid cannot take them.
				ob.pending_lockups.clear();
				break;
			}
			if (t.kind == tok::lockup_soft ||
			    t.kind == tok::lockup_hung ||
			    t.kind == tok::lockup_note) {
				lockup_in_task_info(level, t, at);
				break;
			}
			if (t.kind == tok::text) {
				text_in_task_info(level, t, at);
				break;
			}
			if (t.kind == tok::tasklist_busy) {
				m.tasklist_lock_busy = true;
				break;
			}
			if (t.kind == tok::chain_skipped) {
				m.per_task_chain_skipped = true;
				break;
			}
			// Only register and trace lines come this far. One out of order has already been
			// reported and must not reach the entry found below, which is the thread before it.
			if (!entry_line_in_order(level, t, at))
				break;
		}
		task_entry *e = entry_for(b);
		// A guard for the null that entry_for() can return; accepts() lets these tokens through
		// only after a status line.
		if (!e)
			break;
		if (t.kind == tok::task_regs) {
			e->regs_state = regs_kind::frame;
			set_words(&e->regs, t, &again);
		} else if (t.kind == tok::no_regs) {
			if (e->regs_state == regs_kind::frame)
				issue_at(issue_kind::repeated, at, t.line,
					 "a thread with registers and without");
			e->regs_state = regs_kind::no_regs_info;
		} else if (b.kind == ctx::taskinfo &&
			   (t.kind == tok::call_trace ||
			    t.kind == tok::trace_frame)) {
			if (t.kind == tok::call_trace)
				e->trace.call_trace = true;
			else
				e->trace.frames.push_back({at,
							   t.x[0],
							   t.x[1],
							   std::string(t.s[0]),
							   {},
							   {}});
		}
		break;
	}
	case ctx::cpu_stack: {
		cpu_block &c = r_.cpus[b.idx];
		if (t.kind == tok::call_trace)
			c.stack.call_trace = true;
		else if (t.kind == tok::trace_frame)
			c.stack.frames.push_back({at,
						  t.x[0],
						  t.x[1],
						  std::string(t.s[0]),
						  {},
						  {}});
		else if (t.kind == tok::task_null)
			c.task_null = true;
		else
			text_in_stack(level, t, at);
		// A normal frame ends an exception frame whose closing mark is missing. In the task list
		// entry_line_in_order() does the same.
		if (t.kind == tok::trace_frame)
			stack_[level].in_exception = false;
		break;
	}
	case ctx::main: {
		main_block &m = r_.mains[b.idx];
		if (t.kind == tok::time_open) {
			m.time.present = true;
			m.time.at = at;
			push({ctx::main_time, b.idx, at});
		} else if (t.kind == tok::modlist_open) {
			m.modules.present = true;
			m.modules.at = at;
			push({ctx::modlist, b.idx, at});
		} else if (t.kind == tok::taskinfo_open) {
			m.has_task_info = true;
			m.task_info_at = at;
			push({ctx::taskinfo, b.idx, at});
		} else if (t.kind == tok::chain_skipped &&
			   t.chain == chain_name::once) {
			m.once_chain_skipped = true;
		} else {
			// Also receives the tokens that main_takes_anything() let through, whatever kind
			// classify() gave them; the line is kept as it was written.
			m.once_text.push_back(raw(t, at));
		}
		break;
	}
	case ctx::modlist: {
		module_list &ml = r_.mains[b.idx].modules;
		if (t.kind == tok::lsmod_error)
			ml.lsmod_error = true;
		else
			module_list_line(level, t, at);
		break;
	}
	case ctx::dead: {
		dead_cpu_report &d = r_.dead[b.idx];
		if (t.kind == tok::dead_task) {
			d.has_task = true;
			d.pid = t.i[0];
			d.tgid = t.i[1];
			d.comm = std::string(t.s[0]);
			d.state = t.c;
			d.policy = t.u[0];
		} else if (t.kind == tok::kctx_open) {
			push({ctx::kctx, b.idx, at});
		} else if (t.kind == tok::uregs_open) {
			d.has_regs = true;
			push({ctx::uregs, b.idx, at});
		} else if (t.kind == tok::stack_open) {
			d.has_stack = true;
			push({ctx::dstack, b.idx, at});
		}
		break;
	}
	// accepts() passes only the stack pointer line to this block, so the kind is not tested again.
	case ctx::kctx:
		r_.dead[b.idx].has_ksp = true;
		r_.dead[b.idx].ksp = t.u[0];
		break;
	case ctx::uregs:
		set_words(&r_.dead[b.idx].regs, t, &again);
		break;
	case ctx::dstack: {
		dead_cpu_report &d = r_.dead[b.idx];
		if (t.kind == tok::snap_header) {
			if (d.has_header)
				issue_at(issue_kind::repeated, at, t.line,
					 "a second stack header in one report");
			d.has_header = true;
			d.header_cpu = t.u[0];
			d.header_pid = t.i[0];
			d.header_comm = std::string(t.s[0]);
			d.release = std::string(t.s[1]);
			d.version = std::string(t.s[2]);
		} else if (t.kind == tok::snap_trace) {
			d.trace.push_back(
				{at, t.x[0], std::string(t.s[0]), {}});
		} else if (t.kind == tok::dump_header) {
			if (d.dump.present)
				issue_at(issue_kind::repeated, at, t.line,
					 "a second raw dump in one report");
			d.dump.present = true;
			d.dump.at = at;
			d.dump.begin = t.x[0];
			d.dump.length = t.x[1];
		} else {
			dump_row row;
			row.at = at;
			row.address = t.x[0];
			row.what = t.kind == tok::dump_row ? dump_row::words
				   : t.kind == tok::dump_zero
					   ? dump_row::zero_run
					   : dump_row::unreadable;
			// The words are copied only from a row that holds words; for a run of zeros or an
			// unreadable row all four are set to 0.
			for (int k = 0; k < 4; k++)
				row.w[size_t(k)] = t.kind == tok::dump_row
							   ? t.value[k]
							   : 0;
			d.dump.rows.push_back(row);
		}
		break;
	}
	case ctx::top:
		break;
	}
	// One issue per line is enough, so only the first repeated register is named, even if the line
	// repeats several.
	if (!again.empty())
		issue_at(issue_kind::repeated, at, t.line,
			 std::string("register ") + frame_word_name(again[0]) +
				 " given twice");
}

// Ends the block at this level: marks its record as closed and runs the checks that need the whole
// block. The caller has already popped what lay above it.
void region_parser::close_at(size_t level, const place &at)
{
	// Copied before the resize, which destroys the entry.
	const open_block b = stack_[level];
	stack_.resize(level);
	switch (b.kind) {
	case ctx::cpu:
		r_.cpus[b.idx].closed = true;
		break;
	case ctx::cpu_time:
		r_.cpus[b.idx].time.closed = true;
		break;
	case ctx::main_time:
		r_.mains[b.idx].time.closed = true;
		break;
	case ctx::toc:
		r_.cpus[b.idx].task_closed = true;
		if (r_.cpus[b.idx].task)
			regs_whole(r_.cpus[b.idx].task->regs,
				   r_.cpus[b.idx].task->at);
		break;
	case ctx::cpu_stack:
		r_.cpus[b.idx].stack_closed = true;
		break;
	case ctx::modlist:
		r_.mains[b.idx].modules.closed = true;
		// The issue points at the opening line because a missing header has no line of its own. A
		// list that failed with the lsmod error is not expected to have one.
		if (!b.header_seen && !r_.mains[b.idx].modules.lsmod_error)
			issue_at(issue_kind::missing, b.at, {},
				 "a module list without its header line");
		break;
	case ctx::taskinfo: {
		main_block &m = r_.mains[b.idx];
		m.closed = true;
		// The last thread has no following status line to trigger these checks, so the end of the
		// list does it.
		end_of_regs(b, m);
		if (!m.trailing_text.empty())
			damaged_diagnostics(&m);
		/* "</task info>" ends the main block too. */
		for (size_t i = stack_.size(); i-- > 1;) {
			// Matching idx as well as kind finds the main block that owns this list, not one of
			// another pass that is also open.
			if (stack_[i].kind == ctx::main &&
			    stack_[i].idx == b.idx) {
				// Other parts left open between the two are reported, while the main block itself
				// is removed without an issue, as this line is its proper end.
				while (stack_.size() > i + 1)
					pop_unclosed(at);
				stack_.resize(i);
				break;
			}
		}
		break;
	}
	case ctx::dead:
		r_.dead[b.idx].closed = true;
		break;
	case ctx::kctx:
		r_.dead[b.idx].kern_context_closed = true;
		break;
	case ctx::uregs:
		r_.dead[b.idx].regs_closed = true;
		regs_whole(r_.dead[b.idx].regs, b.at);
		break;
	case ctx::dstack:
		r_.dead[b.idx].stack_closed = true;
		break;
	// accepts() gives no close verdict for these two kinds, so they do not arrive here.
	case ctx::main:
	case ctx::top:
		break;
	}
}

// Drops the top block and reports it. The closed flag of its record is left alone, which lets a
// user of the report see that the block is incomplete. The bottom entry must not be passed to
// this.
void region_parser::pop_unclosed(const place &at)
{
	const open_block b = stack_.back();
	stack_.pop_back();
	std::string msg = std::string("the block ") + opening_of(b.kind) +
			  " is not closed";
	// Added only when the block reached a later line, so a block that ends on its opening line
	// gets no such note.
	if (at.line > b.at.line)
		msg += " (still open at line " + std::to_string(at.line) + ")";
	issue_at(issue_kind::unclosed, b.at, {}, msg);
}

// Adds an issue or, when it continues the last one, widens that one. This keeps a long damaged
// stretch from giving one issue per line.
void add_issue(report *r, issue_kind kind, const place &at,
	       std::string_view line, std::string message)
{
	if (!r->issues.empty()) {
		issue &last = r->issues.back();
		if (last.kind == kind && last.at.region == at.region &&
		    last.at.line + last.lines == at.line &&
		    last.message == message && kind != issue_kind::unclosed) {
			last.lines++;
			// The added 1 is the newline, which line does not include: lines of 20 and 30 bytes
			// make 52. The excerpt stays that of the first line.
			last.bytes += line.size() + 1;
			return;
		}
	}
	issue i;
	i.kind = kind;
	i.at = at;
	i.bytes = line.size() + (kind == issue_kind::unclosed ? 0 : 1);
	i.message = std::move(message);
	i.excerpt = std::string(line.substr(0, k_excerpt));
	r->issues.push_back(std::move(i));
}

void region_parser::issue_at(issue_kind kind, const place &at,
			     std::string_view line, std::string message)
{
	add_issue(&r_, kind, at, line, std::move(message));
}

} // namespace vorn::report::detail
