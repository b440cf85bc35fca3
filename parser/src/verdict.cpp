/* The verdict of a report: its title and signature (see verdict.h), and
 * which D-state threads only wait for work. The evidence, strongest
 * first:
 *
 *  1. the kernel's own crash report in the kernel-log region's last dump:
 *     the header of the report that ended in "Kernel panic - not
 *     syncing" (or the last oops), with the frames of that report (the
 *     NIP line, exception frames and call trace lines);
 *  2. the host's soft-lockup lines: the CPU stuck longest, by what its
 *     own block shows it running;
 *  3. the host's hung-task lines: the thread blocked longest, by the
 *     frames of its wait;
 *  4. CPUs that did not answer: what the fast interrupt caught them in;
 *  5. the request that took the snapshot: who called ksnapshot_info(),
 *     or what the fast interrupt interrupted.
 */
#include "vorn_report/verdict.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "kernel_log.h"
#include "line_scan.h"
#include "vorn_report/groups.h"
#include "vorn_report/summary.h"
#include "vorn_report/symbols.h"

namespace vorn::report
{

namespace
{

bool starts_with(std::string_view s, std::string_view p)
{
	return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

bool ends_with(std::string_view s, std::string_view p)
{
	return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

/* The snapshot's own modules: their frames are how the snapshot was
 * taken, never what it is about. */
bool snapshot_module(std::string_view symbol)
{
	for (std::string_view m :
	     {" [vorn_snapshot]", " [vorn_zarn]", " [vorn_trigger]"})
		if (symbol.find(m) != std::string_view::npos)
			return true;
	return false;
}

/* A function a title can name: a symbol's name, not a bare address. A
 * return address at a function's very start ("name+0x0/...") follows a
 * call that never returns at the end of the function before it, which
 * the text does not name: it names nothing. */
std::string named_function(std::string_view symbol)
{
	std::string_view fn = function_of(symbol);
	if (fn.empty() || starts_with(fn, "0x") ||
	    symbol.substr(fn.size(), 5) == "+0x0/")
		return {};
	return std::string(fn);
}

/* A trace frame's function: its own, or for a return address past a call
 * that never returns, the caller's when the kernel image named it. For
 * showing, such a frame keeps the name it was printed with (the kernel's
 * own traces end in "ret_from_syscall+0x0/0x38"); for a title it names
 * nothing. */
std::string frame_function(const trace_frame &f, bool showing)
{
	if (!f.call_site.empty())
		return f.call_site;
	std::string fn = named_function(f.symbol);
	if (fn.empty() && showing) {
		std::string_view name = function_of(f.symbol);
		if (!name.empty() && name.substr(0, 2) != "0x")
			fn = std::string(name);
	}
	return fn;
}

struct link {
	uint32_t line;
	std::string function;
	bool own; /* the snapshot's own frame */
	/* the function an exception frame interrupted ("--- interrupt:
	 * 900 at ...") */
	bool interrupted = false;
};

/* Work done on the way out of an interrupt (softirqs, the timer's), on
 * top of whatever the CPU was running. */
bool is_interrupt_exit(std::string_view function)
{
	static const std::unordered_set<std::string_view> names = {
		"handle_softirqs", "__do_softirq",
		"do_softirq",	   "do_softirq_own_stack",
		"__irq_exit_rcu",  "irq_exit_rcu",
		"irq_exit",	   "timer_interrupt",
	};
	return names.count(function) != 0;
}

/* A trace as the functions it runs through, innermost first: its frames
 * and, where the printer wrote an exception frame, the function that was
 * interrupted ("--- interrupt: 900 at lkdtm_SOFTLOCKUP+0x1c/0x30"). The
 * printer's "(unreliable)" first frame says nothing. */
std::vector<link> chain_of(const host_trace &t, bool showing = false)
{
	std::vector<link> v;
	for (const trace_frame &f : t.frames) {
		if (ends_with(f.symbol, " (unreliable)"))
			continue;
		std::string fn = frame_function(f, showing);
		if (!fn.empty())
			v.push_back({f.at.line, fn, snapshot_module(f.symbol)});
	}
	for (const raw_line &l : t.text) {
		size_t at = l.text.find(" at ");
		if (!starts_with(l.text, "--- interrupt: ") ||
		    at == std::string::npos)
			continue;
		std::string_view sym = std::string_view(l.text).substr(at + 4);
		std::string fn = named_function(sym);
		if (!fn.empty())
			v.push_back(
				{l.at.line, fn, snapshot_module(sym), true});
	}
	std::stable_sort(v.begin(), v.end(), [](const link &a, const link &b) {
		return a.line < b.line;
	});
	return v;
}

/* The first function at or after from that is neither machinery nor the
 * snapshot's, and the ones under it, up to three in all: what the title
 * names and the signature hashes. */
std::vector<std::string> top_functions(const std::vector<link> &chain,
				       size_t from = 0)
{
	std::vector<std::string> out;
	/* A CPU caught in the work of an interrupt's way out was running
	 * the function that interrupt interrupted: what lies between (the
	 * softirq stack's frames) says nothing of it. */
	bool to_interrupted = false;
	for (size_t i = from; i < chain.size() && out.size() < 3; i++) {
		const link &l = chain[i];
		if (to_interrupted && !l.interrupted)
			continue;
		to_interrupted = false;
		if (out.empty() && !l.own && is_interrupt_exit(l.function)) {
			to_interrupted = true;
			continue;
		}
		if (l.own || is_machinery(l.function))
			continue;
		if (!out.empty() && out.back() == l.function)
			continue;
		out.push_back(l.function);
	}
	return out;
}

/* A candidate verdict from one kind of evidence. */
struct finding {
	std::string kind;
	std::vector<std::string> frames;
	std::string source;
	std::string detail; /* said behind the title: "(3 tasks)" */
	int32_t pid = -1;   /* the thread it is about, when one */
	int32_t cpu = -1;   /* the CPU it is about, when one */
};

/* ---- 1. the kernel's own report in the kernel log --------------------- */

/* How a header line reads, normalized: every hexadecimal number, and what
 * follows " at " (an address, a file and line), left out, so the kind is
 * the same on every boot. */
std::string normalized(std::string_view s)
{
	std::string out;
	for (size_t i = 0; i < s.size();) {
		if (s.substr(i, 2) == "0x") {
			size_t k = i + 2;
			while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') ||
						(s[k] >= 'a' && s[k] <= 'f')))
				k++;
			out += "X";
			i = k;
			continue;
		}
		out.push_back(s[i]);
		i++;
	}
	while (!out.empty() && (out.back() == ' ' || out.back() == '.' ||
				out.back() == '!' || out.back() == '\n'))
		out.pop_back();
	return out;
}

struct header {
	std::string kind;
	/* Tried in this order when two stand in one report. */
	int rank = 0;
	std::string function; /* named in the line itself */
	int32_t pid = -1, cpu = -1;
	bool panic = false;
};

/* The function of the last "name+0xoff/0xsize" in a line. */
std::string symbol_in(std::string_view line)
{
	size_t plus = line.rfind("+0x");
	if (plus == std::string_view::npos)
		return {};
	size_t start = plus;
	while (start > 0 && line[start - 1] != ' ' && line[start - 1] != '(' &&
	       line[start - 1] != '[')
		start--;
	return named_function(line.substr(start));
}

std::optional<header> header_of(std::string_view text)
{
	header h;
	std::string_view t = text;
	if (starts_with(t, "watchdog: "))
		t.remove_prefix(10);
	int32_t a = 0, b = 0;
	if (starts_with(t, "BUG: soft lockup - CPU#")) {
		h.kind = "BUG: soft lockup";
		h.rank = 1;
		if (detail::scan_prefix(t, "BUG: soft lockup - CPU#%d", &a) !=
		    detail::k_no_match)
			h.cpu = a;
		return h;
	}
	if (starts_with(t, "INFO: task ") &&
	    t.find(" blocked for more than ") != std::string_view::npos) {
		h.kind = "INFO: task hung";
		h.rank = 1;
		size_t colon = t.rfind(':', t.find(" blocked for more than "));
		if (colon != std::string_view::npos &&
		    detail::scan_prefix(t.substr(colon), ":%d blocked", &a) !=
			    detail::k_no_match)
			h.pid = a;
		return h;
	}
	if (starts_with(t, "kernel BUG at ") ||
	    starts_with(t, "Kernel BUG at ")) {
		h.kind = "kernel BUG";
		h.rank = 1;
		h.function = symbol_in(t);
		return h;
	}
	if (starts_with(t, "list_add corruption") ||
	    starts_with(t, "list_del corruption")) {
		h.kind = std::string(t.substr(0, 19));
		h.rank = 1;
		return h;
	}
	if (starts_with(t, "WARNING: CPU: ") &&
	    detail::scan_prefix(t, "WARNING: CPU: %d PID: %d at ", &a, &b) !=
		    detail::k_no_match) {
		h.kind = "WARNING";
		h.rank = 2;
		h.cpu = a;
		h.pid = b;
		h.function = symbol_in(t);
		return h;
	}
	if (starts_with(t, "BUG: ") || starts_with(t, "Unable to handle ")) {
		std::string_view k = t;
		for (std::string_view cut : {" at ", ", ", " on CPU#", " - "}) {
			size_t at = k.find(cut);
			if (at != std::string_view::npos)
				k = k.substr(0, at);
		}
		h.kind = normalized(k);
		h.rank = 2;
		return h;
	}
	if (starts_with(t, "Oops: ")) {
		std::string_view k = t.substr(0, t.find(", sig: "));
		h.kind = normalized(k);
		h.rank = 3;
		return h;
	}
	if (starts_with(t, "Kernel panic - not syncing: ")) {
		std::string_view msg = t.substr(28);
		h.function = symbol_in(msg);
		/* A symbol in the message ("Kernel stack is corrupted in:
		 * lkdtm_CORRUPT_STACK+0x5c/0x60") is the function, not part
		 * of the kind. */
		size_t sym = msg.rfind("+0x");
		if (!h.function.empty() && sym != std::string_view::npos)
			msg = msg.substr(0, msg.rfind(' ', sym) + 1);
		std::string kind = normalized(msg);
		/* "...corrupted in: <symbol>": the words that lead to it. */
		for (std::string_view tail : {":", " in"})
			if (ends_with(kind, tail))
				kind.resize(kind.size() - tail.size());
		h.kind = "Kernel panic - not syncing: " + kind;
		h.rank = 4;
		h.panic = true;
		return h;
	}
	return std::nullopt;
}

/* The frames a report in the log shows, from the line after its header
 * to its end: the NIP line of its registers, exception frames and call
 * trace lines, as functions innermost first. */
std::vector<link> log_chain(const std::vector<std::string_view> &text,
			    size_t from, size_t to)
{
	std::vector<link> v;
	bool nip_unnamed = false;
	for (size_t i = from; i < to && i < text.size(); i++) {
		std::string_view l = text[i];
		uint64_t sp = 0, addr = 0;
		std::string_view sym;
		size_t p = detail::scan_prefix(l, "NIP [%X] ", &addr);
		bool nip = p != detail::k_no_match;
		/* A jump to a bad address (a NULL function pointer) leaves
		 * no function at the NIP: the LR's is the one that jumped. */
		if (!nip && nip_unnamed)
			p = detail::scan_prefix(l, "LR [%X] ", &addr);
		nip_unnamed = false;
		if (p == detail::k_no_match)
			p = detail::scan_prefix(l, "[%X] [%X] ", &sp, &addr);
		if (nip)
			nip_unnamed = named_function(l.substr(p)).empty();
		if (p != detail::k_no_match) {
			sym = l.substr(p);
		} else if (starts_with(l, "--- interrupt: ") &&
			   l.find(" at ") != std::string_view::npos) {
			sym = l.substr(l.find(" at ") + 4);
		} else {
			continue;
		}
		if (ends_with(sym, " (unreliable)"))
			continue;
		std::string fn = named_function(sym);
		if (!fn.empty())
			v.push_back({uint32_t(i), fn, snapshot_module(sym),
				     p == detail::k_no_match});
	}
	return v;
}

/* The line after the first call trace from from on: a panic with no
 * report before it is followed by its own trace, and then by whatever
 * the log took after it (a snapshot's traces of every CPU and thread,
 * printed at the panic), which is no part of it. */
size_t first_trace_end(const std::vector<std::string_view> &text, size_t from)
{
	size_t i = from;
	while (i < text.size() && !starts_with(text[i], "Call Trace:"))
		i++;
	if (i == text.size())
		return text.size();
	for (i++; i < text.size(); i++) {
		std::string_view l = text[i];
		uint64_t sp = 0, addr = 0;
		if (detail::scan_prefix(l, "[%X] [%X] ", &sp, &addr) ==
			    detail::k_no_match &&
		    !starts_with(l, "--- interrupt: ") &&
		    !starts_with(l, "    LR = "))
			break;
	}
	return i;
}

std::optional<finding> from_kernel_log(const report &r)
{
	const kernel_log &k = r.klog;
	if (!k.present || k.lines.empty())
		return std::nullopt;
	std::vector<std::string_view> text;
	for (const raw_line &l : k.lines)
		text.push_back(detail::log_text(l.text));
	size_t panic = text.size();
	for (size_t i = text.size(); i-- > 0;)
		if (starts_with(text[i], "Kernel panic - not syncing: ")) {
			panic = i;
			break;
		}
	/* The report the crash made: the header nearest before the panic
	 * (or the log's end), and the headers of the same report just
	 * before it ("kernel BUG at" before "Oops:"). */
	size_t end = panic < text.size() ? panic : text.size();
	std::optional<header> chosen;
	size_t at = text.size();
	for (size_t i = end; i-- > 0;) {
		std::optional<header> h = header_of(text[i]);
		if (!h)
			continue;
		if (!chosen) {
			chosen = h;
			at = i;
			continue;
		}
		if (at - i > 4)
			break;
		if (h->rank <= chosen->rank) {
			chosen = h;
			at = i;
		}
	}
	size_t body_end = panic;
	if (!chosen && panic < text.size()) {
		chosen = header_of(text[panic]);
		at = panic;
		body_end = first_trace_end(text, panic + 1);
	}
	if (!chosen)
		return std::nullopt;
	/* The function the header names comes first; then the report's own
	 * frames (for a panic alone, the trace panic() printed after it). */
	std::vector<link> chain;
	if (!chosen->function.empty())
		chain.push_back({0, chosen->function, false});
	if (body_end == at)
		body_end = text.size();
	std::vector<link> body = log_chain(text, at + 1, body_end);
	chain.insert(chain.end(), body.begin(), body.end());
	finding f;
	f.kind = chosen->kind;
	f.frames = top_functions(chain);
	f.source = "kernel_log";
	f.pid = chosen->pid;
	f.cpu = chosen->cpu;
	return f;
}

/* ---- 2. and 3. the host's lock-up lines ------------------------------- */

/* A thread's wait as the functions of its stack group: the scheduler's
 * frames are folded out already. */
std::vector<std::string> wait_functions(const report &r, const task_entry &e)
{
	if (e.group < 0)
		return {};
	std::vector<link> chain;
	for (const std::string &f : r.groups[size_t(e.group)].frames) {
		std::string fn = named_function(f);
		if (!fn.empty())
			chain.push_back({0, fn, snapshot_module(f)});
	}
	return top_functions(chain);
}

/* The lock-up line of a kind that gives the longest time, and its main
 * block. */
const lockup *longest(const report &r, lockup_kind kind,
		      const main_block **in = nullptr)
{
	const lockup *found = nullptr;
	for (const main_block &m : r.mains)
		for (const lockup &l : m.lockups)
			if (l.kind == kind &&
			    (!found || l.seconds > found->seconds)) {
				found = &l;
				if (in)
					*in = &m;
			}
	return found;
}

std::optional<finding> from_hung_tasks(const report &r)
{
	const main_block *in = nullptr;
	const lockup *hung = longest(r, lockup_kind::hung_task, &in);
	if (!hung)
		return std::nullopt;
	finding f;
	f.kind = "INFO: task hung";
	f.source = "hung_task";
	f.pid = hung->pid;
	if (hung->task >= 0)
		f.frames = wait_functions(r, in->tasks[size_t(hung->task)]);
	/* Tasks hung in the same wait are one fault. */
	size_t same = 0;
	for (const main_block &m : r.mains)
		for (const lockup &l : m.lockups)
			if (l.kind == lockup_kind::hung_task &&
			    (l.task < 0 ||
			     wait_functions(r, m.tasks[size_t(l.task)]) ==
				     f.frames))
				same++;
	if (same > 1)
		f.detail = "(" + std::to_string(same) + " tasks)";
	return f;
}

/* The block a CPU wrote for itself, the last one when a nested pass
 * wrote two. */
const cpu_block *block_of(const report &r, int32_t cpu)
{
	const cpu_block *b = nullptr;
	for (const cpu_block &c : r.cpus)
		if (c.cpu == cpu && c.has_stack)
			b = &c;
	return b;
}

std::optional<finding> from_soft_lockups(const report &r)
{
	const lockup *soft = longest(r, lockup_kind::softlockup);
	if (!soft)
		return std::nullopt;
	finding f;
	f.kind = "BUG: soft lockup";
	f.source = "softlockup";
	f.cpu = soft->cpu;
	f.pid = soft->pid;
	if (const cpu_block *c = block_of(r, soft->cpu))
		f.frames = top_functions(chain_of(c->stack));
	return f;
}

/* ---- 4. CPUs that did not answer -------------------------------------- */

/* The function a CPU's saved NIP is in, by the functions the snapshot's
 * own traces place (or the kernel image's, after symbolize()). */
std::string nip_function(const report &r, const cpu_block &c)
{
	if (!c.task || c.task->regs_state != regs_kind::frame ||
	    !c.task->regs.has(fw_nip))
		return {};
	if (!c.task->nip_symbol.empty())
		return named_function(c.task->nip_symbol);
	symbol_table table = symbols_from_snapshot(r);
	const text_symbol *s = table.find(c.task->regs.w[fw_nip]);
	return s ? s->name : std::string();
}

/* What a CPU was running, by its NIP's function and then its trace: a CPU
 * the fast interrupt caught in a loop has no frame of the function it
 * loops in. */
std::vector<link> caught_chain(const report &r, const cpu_block &c)
{
	std::vector<link> chain;
	std::string nip = nip_function(r, c);
	if (!nip.empty())
		chain.push_back({0, nip, false});
	std::vector<link> more = chain_of(c.stack);
	chain.insert(chain.end(), more.begin(), more.end());
	return chain;
}

std::optional<finding> from_unresponsive(const report &r)
{
	if (r.dead.empty())
		return std::nullopt;
	const dead_cpu_report &d = r.dead.front();
	finding f;
	f.kind = "CPU hung";
	f.source = "unresponsive";
	f.cpu = d.cpu;
	std::vector<link> chain;
	/* The fast interrupt's block of that CPU, when it came: its NIP is
	 * where the CPU spins. */
	if (const cpu_block *c = block_of(r, d.cpu))
		chain = caught_chain(r, *c);
	for (const snapshot_trace_entry &e : d.trace) {
		std::string fn = named_function(e.symbol);
		if (!fn.empty())
			chain.push_back({0, fn, snapshot_module(e.symbol)});
	}
	f.frames = top_functions(chain);
	return f;
}

/* A panic for a CPU hung with interrupts off ("Hard LOCKUP on cpu N",
 * the kernel's own hard-lockup panic and vorn_trigger's) is made by
 * another CPU: its trace is the watcher's, not the hung CPU's. Where the
 * hung CPU was comes from its own block, which the fast interrupt wrote
 * with the registers of the hang. The CPU's
 * number is no part of the kind, so the signature is the same whichever
 * CPU hung. */
void hard_lockup_cpu(const report &r, finding *f)
{
	static constexpr std::string_view k_kind =
		"Kernel panic - not syncing: Hard LOCKUP";
	static constexpr std::string_view k_on = " on cpu ";
	if (!starts_with(f->kind, k_kind))
		return;
	std::string_view rest = std::string_view(f->kind).substr(k_kind.size());
	int32_t cpu = -1;
	if (starts_with(rest, k_on)) {
		cpu = 0;
		for (char ch : rest.substr(k_on.size())) {
			if (ch < '0' || ch > '9' || cpu > 100000) {
				cpu = -1;
				break;
			}
			cpu = cpu * 10 + (ch - '0');
		}
	} else if (!rest.empty()) {
		return;
	}
	f->kind = std::string(k_kind);
	if (cpu < 0)
		return;
	f->cpu = cpu;
	std::vector<link> chain;
	const cpu_block *c = block_of(r, cpu);
	if (c && c->task && c->task->regs_state == regs_kind::frame &&
	    c->task->regs.has(fw_trap) && c->task->regs.w[fw_trap] == 0x102)
		chain = caught_chain(r, *c);
	/* Without it the title names no function: a report from the
	 * hung CPU's saved context holds where its task last switched, long
	 * before the hang. */
	f->frames = top_functions(chain);
}

/* ---- 5. the request ---------------------------------------------------- */

std::optional<finding> from_request(const report &r)
{
	for (const cpu_block &c : r.cpus) {
		std::vector<link> chain = chain_of(c.stack);
		for (size_t i = 0; i < chain.size(); i++)
			if (chain[i].function == "ksnapshot_info" ||
			    chain[i].function == "ksnapshot_taskinfo") {
				finding f;
				f.kind = "snapshot requested";
				f.source = "request";
				f.cpu = c.cpu;
				f.frames = top_functions(chain, i + 1);
				return f;
			}
	}
	for (const cpu_block &c : r.cpus)
		if (c.task && c.task->regs_state == regs_kind::frame &&
		    c.task->regs.has(fw_trap) &&
		    c.task->regs.w[fw_trap] == 0x102) {
			finding f;
			f.kind = "snapshot by the fast interrupt";
			f.source = "request";
			f.cpu = c.cpu;
			f.frames = top_functions(caught_chain(r, c));
			return f;
		}
	return std::nullopt;
}

} // namespace

bool is_machinery(std::string_view function)
{
	static const std::unordered_set<std::string_view> names = {
		/* the oops, BUG, WARNING and panic paths */
		"panic",
		"__warn",
		"warn_slowpath_fmt",
		"warn_slowpath_null",
		"__warn_printk",
		"report_bug",
		"die",
		"oops_end",
		"oops_begin",
		"_exception",
		"_exception_pkey",
		"bad_page_fault",
		"__bad_page_fault",
		"bad_kernel_fault",
		"do_page_fault",
		"__do_page_fault",
		"handle_page_fault",
		"do_bad_area",
		"__bad_area_nosemaphore",
		"bad_area_nosemaphore",
		"program_check_exception",
		"do_program_check",
		"unrecoverable_exception",
		"kernel_bad_stack",
		"stack_overflow_exception",
		"__stack_chk_fail",
		"check_stack_object",
		"__check_object_size",
		"dump_stack",
		"dump_stack_lvl",
		"show_stack",
		"show_regs",
		"sched_show_task",
		"show_state_filter",
		"printk",
		"vprintk",
		"vprintk_emit",
		"vprintk_default",
		"vprintk_func",
		"_printk",
		/* list and data-corruption checks: the caller corrupted */
		"__list_add_valid",
		"__list_del_entry_valid",
		"check_data_corruption",
		/* exception and interrupt entry on PowerPC */
		"DataAccess",
		"InstructionAccess",
		"DataStorage",
		"InstructionStorage",
		"Alignment",
		"ProgramCheck",
		"Decrementer",
		"DecrementerException",
		"ExternalInput",
		"Doorbell",
		"CriticalInput",
		"CriticalDoorbell",
		"WatchdogTimer",
		"DebugCrit",
		"DebugDebug",
		"MachineCheck",
		"ret_from_except",
		"ret_from_except_full",
		"fast_exception_return",
		"ret_from_crit_exc",
		"ret_from_debug_exc",
		"ret_from_mcheck_exc",
		"timer_interrupt",
		"do_IRQ",
		"__do_irq",
		"call_do_irq",
		"do_irq",
		"doorbell_exception",
		"critical_input_exception",
		"unknown_exception",
		"smp_ipi_demux",
		"smp_ipi_demux_relaxed",
		"smp_message_recv",
		"__flush_smp_call_function_queue",
		"flush_smp_call_function_queue",
		"generic_smp_call_function_single_interrupt",
		"generic_smp_call_function_interrupt",
		"irq_exit",
		"irq_exit_rcu",
		"__irq_exit_rcu",
		"__do_softirq",
		"do_softirq_own_stack",
		"call_do_softirq",
		"do_softirq",
		"__local_bh_enable_ip",
		"handle_irq_event",
		"handle_irq_event_percpu",
		"__handle_irq_event_percpu",
		"handle_fasteoi_irq",
		"generic_handle_irq",
		/* timers and the lock-up detectors */
		"hrtimer_interrupt",
		"__hrtimer_run_queues",
		"__run_hrtimer",
		"watchdog_timer_fn",
		"softlockup_fn",
		"check_hung_uninterruptible_tasks",
		"check_hung_task",
		"watchdog",
		"khungtaskd",
		"rcu_sched_clock_irq",
		"update_process_times",
		"tick_sched_timer",
		"tick_sched_handle",
		/* notifier chains and crash dumpers */
		"atomic_notifier_call_chain",
		"blocking_notifier_call_chain",
		"raw_notifier_call_chain",
		"notifier_call_chain",
		"srcu_notifier_call_chain",
		"kmsg_dump",
		"crash_kexec",
		"__crash_kexec",
		/* spinning on a lock: the caller holds up the CPU */
		"do_raw_spin_lock",
		"_raw_spin_lock",
		"__raw_spin_lock",
		"preempt_count_add",
		"preempt_count_sub",
		"_raw_spin_lock_irq",
		"_raw_spin_lock_irqsave",
		"_raw_spin_lock_bh",
		"__raw_spin_lock",
		"arch_spin_lock",
		"queued_spin_lock",
		"queued_spin_lock_slowpath",
		"do_raw_read_lock",
		"do_raw_write_lock",
		"_raw_read_lock",
		"_raw_write_lock",
		"_raw_write_lock_irq",
		"_raw_write_lock_irqsave",
		/* a spin lock spun on: its caller is the one that waits
		 * (with DEBUG_SPINLOCK, 6.1's test kernel, do_raw_spin_*) */
		"_raw_spin_lock",
		"_raw_spin_lock_irq",
		"_raw_spin_lock_irqsave",
		"_raw_spin_lock_bh",
		"do_raw_spin_lock",
		"do_raw_spin_trylock",
		"arch_spin_lock",
		"queued_spin_lock_slowpath",
		/* the snapshot's own way in, outside its modules */
		"smp_call_function",
		"smp_call_function_many",
		"smp_call_function_many_cond",
		"on_each_cpu",
		"on_each_cpu_cond_mask",
		"handle_sysrq",
		"__handle_sysrq",
	};
	if (names.count(function) || is_interrupt_exit(function))
		return true;
	return kernel_sched_functions().count(std::string(function)) != 0;
}

std::vector<std::string> running_functions(const host_trace &t)
{
	std::vector<link> chain = chain_of(t, true);
	std::vector<std::string> out;
	for (const link &l : chain) {
		if (out.empty() && (l.own || is_machinery(l.function)))
			continue;
		out.push_back(l.function);
	}
	return out;
}

bool is_idle_wait(std::string_view top_function, std::string_view waits_in)
{
	static const std::unordered_set<std::string_view> idle = {
		/* kernel/workqueue.c: TASK_IDLE between work items */
		"worker_thread",
		"rescuer_thread",
		/* kernel/rcu/tree.c: swait_event_idle_*() in the GP thread */
		"rcu_gp_kthread",
		"rcu_gp_fqs_loop",
		/* kernel/rcu/tasks.h, mm/kfence/core.c: wait_event_idle_*() */
		"rcu_tasks_trace_postgp",
		"toggle_allocation_gate",
		/* kernel/rcu/tasks.h (6.1): rcuwait_wait_event(..., TASK_IDLE)
		 * for callbacks, in the tasks-RCU thread that kprobes bring */
		"rcu_tasks_one_gp",
	};
	/* schedule_timeout_idle() sleeps in TASK_IDLE wherever it is called
	 * from. */
	if (waits_in == "schedule_timeout_idle")
		return true;
	return idle.count(top_function) &&
	       (waits_in.empty() || waits_in == "schedule" ||
		waits_in == "schedule_timeout");
}

std::string signature_of(std::string_view kind,
			 const std::vector<std::string> &frames)
{
	uint64_t h = 14695981039346656037ull;
	auto add = [&h](std::string_view s) {
		for (unsigned char c : s)
			h = (h ^ c) * 1099511628211ull;
		h = (h ^ '\n') * 1099511628211ull;
	};
	add(kind);
	for (const std::string &f : frames)
		add(f);
	char buf[20];
	std::snprintf(buf, sizeof(buf), "%016" PRIx64, h);
	return buf;
}

void describe(report *r)
{
	for (main_block &m : r->mains)
		for (task_entry &e : m.tasks) {
			e.idle_wait = false;
			if (e.state != 'D' || e.group < 0)
				continue;
			bool hung = false;
			for (uint32_t k : e.lockups)
				hung |= m.lockups[k].kind ==
					lockup_kind::hung_task;
			const stack_group &g = r->groups[size_t(e.group)];
			std::string top = g.frames.empty()
						  ? std::string()
						  : named_function(g.frames[0]);
			e.idle_wait = !hung && !top.empty() &&
				      is_idle_wait(top, g.waits_in);
		}

	std::optional<finding> f = from_kernel_log(*r);
	/* The kernel's report without frames of its own takes them from the
	 * snapshot's view of the same thread or CPU. */
	std::optional<finding> hung = from_hung_tasks(*r);
	std::optional<finding> soft = from_soft_lockups(*r);
	if (f && f->frames.empty()) {
		if (hung && f->kind == "INFO: task hung")
			f->frames = hung->frames;
		else if (soft && f->kind == "BUG: soft lockup")
			f->frames = soft->frames;
	}
	if (f)
		hard_lockup_cpu(*r, &*f);
	/* A CPU held up is the cause more often than the tasks that wait
	 * on it. */
	if (!f)
		f = soft;
	if (!f)
		f = hung;
	if (!f)
		f = from_unresponsive(*r);
	if (!f)
		f = from_request(*r);

	verdict &v = r->what;
	v = verdict();
	if (!f) {
		if (r->status == snapshot_status::none && !r->klog.present)
			return;
		f = finding();
		f->kind = "snapshot";
		f->source = "none";
	}
	v.kind = f->kind;
	v.frames = f->frames;
	v.function = f->frames.empty() ? std::string() : f->frames[0];
	v.source = f->source;
	v.title = f->kind;
	if (f->kind == "CPU hung" && f->cpu >= 0)
		v.title = "CPU " + std::to_string(f->cpu) + " hung";
	if (!v.function.empty())
		v.title +=
			(f->kind == "snapshot requested" ? " from " : " in ") +
			v.function;
	if (!f->detail.empty())
		v.title += " " + f->detail;
	v.signature = signature_of(v.kind, v.frames);
}

} // namespace vorn::report
