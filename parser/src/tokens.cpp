/* Recognising the lines of a snapshot. Every format here is the module's
 * own, byte for byte; anything else is text. A thread's name is taken as
 * the one stretch of at most k_max_comm bytes after which the rest of its
 * status line follows, so no name can pass for structure, whatever bytes
 * it holds. */
#include "tokens.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "line_scan.h"
#include "vorn_report/report.h"

namespace vorn::report::detail
{

namespace
{

token make(tok kind, std::string_view line, bool has_end)
{
	token t;
	t.kind = kind;
	t.line = line;
	t.length = line.size() + (has_end ? 1 : 0);
	t.newlines = has_end ? 1 : 0;
	t.cut = !has_end;
	return t;
}

size_t count_newlines(std::string_view s)
{
	size_t n = 0;
	for (char c : s)
		n += c == '\n';
	return n;
}

/* The letters get_task_state() writes: a status line with any other byte
 * in its state field is damaged, not a thread in an unknown state. */
bool is_state_letter(char c)
{
	return c != 0 && std::strchr("RSDTtXZPI?", c) != nullptr;
}

/* A status line that may span line ends: prefix, a name of 0 to
 * k_max_comm bytes, then a tail that ends at a line end (or at the end of
 * the input). Sets comm and the length taken; the tail's values go
 * through scan_tail. */
template <class TailScan>
bool split_name_line(std::string_view rest, size_t name_at, TailScan scan_tail,
		     token *t)
{
	size_t limit = rest.size() - name_at;
	if (limit > k_max_comm)
		limit = k_max_comm;
	for (size_t k = 0; k <= limit; k++) {
		std::string_view tail = rest.substr(name_at + k);
		size_t n = scan_tail(tail);
		if (n == k_no_match)
			continue;
		bool at_end = n == tail.size();
		if (!at_end && tail[n] != '\n')
			continue;
		size_t body = name_at + k + n;
		t->line = rest.substr(0, body);
		t->s[0] = rest.substr(name_at, k);
		t->length = body + (at_end ? 0 : 1);
		t->cut = at_end;
		t->newlines =
			uint32_t(count_newlines(rest.substr(0, t->length)));
		return true;
	}
	return false;
}

bool task_line(std::string_view rest, token *t)
{
	size_t p = scan_prefix(rest, "TASK: [pid %d], [tgid %d], [", &t->i[0],
			       &t->i[1]);
	if (p == k_no_match)
		return false;
	t->kind = tok::task_line;
	return split_name_line(
		rest, p,
		[t](std::string_view tail) {
			size_t n = scan_prefix(
				tail, "] [state %c] [policy %u] [cpu %u]",
				&t->c, &t->u[0], &t->u[1]);
			return n != k_no_match && is_state_letter(t->c)
				       ? n
				       : k_no_match;
		},
		t);
}

bool dead_task_line(std::string_view rest, token *t)
{
	size_t p = scan_prefix(rest, "TASK: pid %d, tgid %d, comm ", &t->i[0],
			       &t->i[1]);
	if (p == k_no_match)
		return false;
	t->kind = tok::dead_task;
	return split_name_line(
		rest, p,
		[t](std::string_view tail) {
			size_t n = scan_prefix(tail, ", state %c, policy %u",
					       &t->c, &t->u[0]);
			return n != k_no_match && is_state_letter(t->c)
				       ? n
				       : k_no_match;
		},
		t);
}

/* "CPU:%u PID:%d Comm:%s %s %.*s": the name, the release (no blank) and
 * the version (the rest of the line). The name the report's own TASK line
 * gave is tried first; without it, a version that starts with '#' as the
 * kernel's does decides, the latest such split winning, since a name
 * holds at most k_max_comm bytes. */
bool snap_header(std::string_view rest, std::string_view hint, token *t)
{
	size_t p = scan_prefix(rest, "CPU:%u PID:%d Comm:", &t->u[0], &t->i[0]);
	if (p == k_no_match)
		return false;
	struct split {
		size_t k, release_end, line_end;
		bool ok;
	};
	auto try_split = [&](size_t k) {
		split s{k, 0, 0, false};
		size_t at = p + k;
		if (at >= rest.size() || rest[at] != ' ')
			return s;
		size_t r = at + 1;
		while (r < rest.size() && rest[r] != ' ' && rest[r] != '\n')
			r++;
		if (r == at + 1 || r >= rest.size() || rest[r] != ' ')
			return s;
		size_t e = r + 1;
		while (e < rest.size() && rest[e] != '\n')
			e++;
		s.release_end = r;
		s.line_end = e;
		s.ok = true;
		return s;
	};
	size_t limit = rest.size() - p;
	if (limit > k_max_comm)
		limit = k_max_comm;
	split chosen{0, 0, 0, false};
	if (!hint.empty() && hint.size() <= limit &&
	    rest.substr(p, hint.size()) == hint)
		chosen = try_split(hint.size());
	if (!chosen.ok) {
		split first{0, 0, 0, false};
		for (size_t k = 0; k <= limit; k++) {
			split s = try_split(k);
			if (!s.ok)
				continue;
			if (!first.ok)
				first = s;
			if (s.release_end + 1 < rest.size() &&
			    rest[s.release_end + 1] == '#')
				chosen = s;
		}
		if (!chosen.ok)
			chosen = first;
	}
	if (!chosen.ok)
		return false;
	bool at_end = chosen.line_end >= rest.size();
	t->kind = tok::snap_header;
	t->line = rest.substr(0, chosen.line_end);
	t->s[0] = rest.substr(p, chosen.k);
	size_t rel = p + chosen.k + 1;
	t->s[1] = rest.substr(rel, chosen.release_end - rel);
	t->s[2] = rest.substr(chosen.release_end + 1,
			      chosen.line_end - chosen.release_end - 1);
	t->length = chosen.line_end + (at_end ? 0 : 1);
	t->cut = at_end;
	t->newlines = uint32_t(count_newlines(rest.substr(0, t->length)));
	return true;
}

bool words(token *t, tok kind, const unsigned (&w)[4], unsigned n,
	   const uint32_t *v)
{
	t->kind = kind;
	t->nwords = n;
	for (unsigned k = 0; k < n; k++) {
		t->word[k] = w[k];
		t->value[k] = v[k];
	}
	return true;
}

bool task_regs(std::string_view l, token *t)
{
	uint32_t v[4];
	if (scan(l, "NIP : <0x%x> LR: <0x%x> CTR : <0x%x> MSR : <0x%x>", &v[0],
		 &v[1], &v[2], &v[3]))
		return words(t, tok::task_regs,
			     {fw_nip, fw_link, fw_ctr, fw_msr}, 4, v);
	if (scan(l, "ORIG : <0x%x> XER : <0x%x> CCR : <0x%x> MQ : <0x%x>",
		 &v[0], &v[1], &v[2], &v[3]))
		return words(t, tok::task_regs,
			     {fw_orig_gpr3, fw_xer, fw_ccr, fw_mq}, 4, v);
	if (scan(l, "TRAP: <0x%x> DAR : <0x%x> DSISR: <0x%x> RESULT: <0x%x>",
		 &v[0], &v[1], &v[2], &v[3]))
		return words(t, tok::task_regs,
			     {fw_trap, fw_dar, fw_dsisr, fw_result}, 4, v);
	uint32_t g[4];
	if (scan(l, "GPR%u: <0x%x> GPR%u: <0x%x> GPR%u: <0x%x> GPR%u: <0x%x>",
		 &g[0], &v[0], &g[1], &v[1], &g[2], &v[2], &g[3], &v[3])) {
		if (g[0] % 4 != 0 || g[0] > 28 || g[1] != g[0] + 1 ||
		    g[2] != g[0] + 2 || g[3] != g[0] + 3)
			return false;
		/* "%02u": two digits at least, and never more for 0 to 31. */
		if (l.size() < 6 || l[5] != ':')
			return false;
		return words(t, tok::task_regs, {g[0], g[1], g[2], g[3]}, 4, v);
	}
	return false;
}

bool dead_regs(std::string_view l, token *t)
{
	uint32_t v[2];
	uint32_t a = 0, b = 0;
	if (scan(l, "gpr%u : %x gpr%u : %x", &a, &v[0], &b, &v[1])) {
		if (a % 2 != 0 || a > 30 || b != a + 1)
			return false;
		return words(t, tok::dead_regs, {a, b, 0, 0}, 2, v);
	}
	static const struct {
		const char *fmt;
		unsigned first;
	} pairs[] = {
		{"nip : %x msr : %x", fw_nip},
		{"orig_gpr3 : %x ctr : %x", fw_orig_gpr3},
		{"link : %x xer : %x", fw_link},
		{"ccr : %x mq : %x", fw_ccr},
		{"trap : %x dar : %x", fw_trap},
		{"dsisr : %x result : %x", fw_dsisr},
	};
	for (const auto &pair : pairs)
		if (scan(l, pair.fmt, &v[0], &v[1]))
			return words(t, tok::dead_regs,
				     {pair.first, pair.first + 1, 0, 0}, 2, v);
	return false;
}

struct fixed_line {
	const char *text;
	tok kind;
};

const fixed_line fixed_lines[] = {
	{"<time>", tok::time_open},
	{"</time>", tok::time_close},
	{"<module list>", tok::modlist_open},
	{"</module list>", tok::modlist_close},
	{"<task info>", tok::taskinfo_open},
	{"</task info>", tok::taskinfo_close},
	{"<task on cpu>", tok::toc_open},
	{"</task on cpu>", tok::toc_close},
	{"<stack>", tok::stack_open},
	{"</stack>", tok::stack_close},
	{"<deaded core last cpu context>", tok::kctx_open},
	{"</deaded core last cpu context>", tok::kctx_close},
	{"<deaded core user regs info>", tok::uregs_open},
	{"</deaded core user regs info>", tok::uregs_close},
	{"Time is updating", tok::time_updating},
	{"lsmod error", tok::lsmod_error},
	{"tasklist_lock is held by someone else.", tok::tasklist_busy},
	{"No related regs info", tok::no_regs},
	{"task null", tok::task_null},
	{"Call Trace:", tok::call_trace},
	{"Module                  Size  Used by", tok::modlist_header},
	{"lock-up diagnostics: no soft-lockup detector in this kernel "
	 "(CONFIG_SOFTLOCKUP_DETECTOR)",
	 tok::lockup_note},
	{"lock-up diagnostics: no hung-task detector in this kernel "
	 "(CONFIG_DETECT_HUNG_TASK)",
	 tok::lockup_note},
	{"lock-up diagnostics: the hung-task detector is off "
	 "(hung_task_timeout_secs is 0)",
	 tok::lockup_note},
};

bool pass_open(std::string_view l, token *t)
{
	if (scan(l, "<cpu info cpu_id = %d>", &t->i[0])) {
		t->kind = tok::cpu_open;
		return true;
	}
	if (scan(l, "<cpu info cpu_id = %d, is collecting by cpu_id = %d>",
		 &t->i[0], &t->i[1])) {
		t->kind = tok::dead_open;
		return true;
	}
	if (scan(l, "<vorn_snapshot log_size=%u>", &t->u[0])) {
		t->kind = tok::main_open;
		return true;
	}
	return false;
}

bool angle_line(std::string_view l, token *t)
{
	if (pass_open(l, t))
		return true;
	if (scan(l, "</cpu info cpu_id = %d>", &t->i[0])) {
		t->kind = tok::cpu_close;
		return true;
	}
	if (scan(l, "</cpu info cpu_id = %d, is collecting by cpu_id = %d>",
		 &t->i[0], &t->i[1])) {
		t->kind = tok::dead_close;
		return true;
	}
	return false;
}

/* The kernel's and the module's hexadecimal is lower case throughout
 * ("%x", "%lx", "%px", "%pS"): an upper-case digit is a damaged byte. */
bool is_hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '$';
}

/* "0x" and hex digits at s[*i]. */
bool take_0x(std::string_view s, size_t *i)
{
	size_t k = *i;
	if (s.substr(k, 2) != "0x")
		return false;
	k += 2;
	size_t start = k;
	while (k < s.size() && is_hex(s[k]))
		k++;
	if (k == start || k - start > 16)
		return false;
	*i = k;
	return true;
}

/* What "%pS" writes at s[*i]: "name+0xoff/0xsize", with " [module]"
 * for a module's symbol, or "0xaddr" for an address without one. */
bool take_symbol(std::string_view s, size_t *i)
{
	size_t k = *i;
	if (take_0x(s, &k) && (k == s.size() || s[k] == ' ' || s[k] == ')')) {
		*i = k;
		return true;
	}
	k = *i;
	size_t start = k;
	while (k < s.size() && is_name_char(s[k]))
		k++;
	if (k == start || k >= s.size() || s[k] != '+')
		return false;
	k++;
	if (!take_0x(s, &k) || k >= s.size() || s[k] != '/')
		return false;
	k++;
	if (!take_0x(s, &k))
		return false;
	if (s.substr(k, 2) == " [") {
		size_t m = k + 2, mstart = m;
		while (m < s.size() && (is_name_char(s[m]) || s[m] == '-'))
			m++;
		if (m == mstart || m >= s.size() || s[m] != ']')
			return false;
		k = m + 1;
	}
	*i = k;
	return true;
}

} // namespace

/* A stack printer's text after the bracketed numbers: the symbol, then
 * what the printer may add, " (%pS)" (the function graph tracer's return
 * address) and " (unreliable)". Anything else is a damaged line. */
bool is_frame_symbol(std::string_view s)
{
	size_t i = 0;
	if (!take_symbol(s, &i))
		return false;
	if (s.substr(i, 2) == " (" && s.substr(i, 13) != " (unreliable)") {
		i += 2;
		if (!take_symbol(s, &i) || i >= s.size() || s[i] != ')')
			return false;
		i++;
	}
	if (s.substr(i) == " (unreliable)")
		i = s.size();
	return i == s.size();
}

namespace
{

bool bracket_line(std::string_view l, token *t)
{
	int64_t sub = 0;
	if (scan(l, "[%d.%d.%d %d:%d:%d-%D]", &t->t[0], &t->t[1], &t->t[2],
		 &t->t[3], &t->t[4], &t->t[5], &sub)) {
		t->kind = tok::time_stamp;
		t->subsec = sub;
		return true;
	}
	size_t p = scan_prefix(l, "[<%X>]", &t->x[0]);
	if (p != k_no_match && is_frame_symbol(l.substr(p))) {
		t->kind = tok::snap_trace;
		t->s[0] = l.substr(p);
		return true;
	}
	p = scan_prefix(l, "[%X] [%X] ", &t->x[0], &t->x[1]);
	if (p != k_no_match && is_frame_symbol(l.substr(p))) {
		t->kind = tok::trace_frame;
		t->s[0] = l.substr(p);
		return true;
	}
	return false;
}

bool chain_line(std::string_view l, token *t)
{
	static const char head[] = "ksnapshot_call_chain : hook chain ";
	static const char tail[] = " is held by someone else, skipped.";
	const size_t hn = sizeof(head) - 1, tn = sizeof(tail) - 1;
	if (l.size() < hn + tn || l.substr(0, hn) != head ||
	    l.substr(l.size() - tn) != tail)
		return false;
	std::string_view name = l.substr(hn, l.size() - hn - tn);
	t->kind = tok::chain_skipped;
	t->s[0] = name;
	t->chain = name == "per-task"  ? chain_name::per_task
		   : name == "per-cpu" ? chain_name::per_cpu
		   : name == "once"    ? chain_name::once
				       : chain_name::other;
	return true;
}

bool dump_line(std::string_view l, token *t)
{
	if (scan(l, "====dump_kernel_stack begin dump 0x%X,len 0x%X:", &t->x[0],
		 &t->x[1])) {
		t->kind = tok::dump_header;
		return true;
	}
	uint32_t w[4];
	if (scan(l, "%X: %x %x %x %x", &t->x[0], &w[0], &w[1], &w[2], &w[3])) {
		t->kind = tok::dump_row;
		for (int k = 0; k < 4; k++)
			t->value[k] = w[k];
		t->nwords = 4;
		return true;
	}
	if (scan(l, "%X: 0 0 0 0 ...", &t->x[0])) {
		t->kind = tok::dump_zero;
		return true;
	}
	if (scan(l, "%X: unreadable", &t->x[0])) {
		t->kind = tok::dump_unreadable;
		return true;
	}
	return false;
}

bool notice_line(std::string_view l, token *t)
{
	uint32_t v = 0;
	if (scan(l, "kdump_offset_start invalid , set to %u", &v) ||
	    scan(l, "kdump_offset_end invalid, set to %u", &v)) {
		t->kind = tok::clamp_notice;
		t->u[0] = v;
		return true;
	}
	return false;
}

/* Whether text is exactly what printf(fmt, ...) writes: the host's lines
 * are read back by printing their values again, so a changed byte
 * anywhere (a leading zero, a blank too many) shows. */
bool prints_as(std::string_view line, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

bool prints_as(std::string_view line, const char *fmt, ...)
{
	/* Text longer than the line cannot be it: one byte more is enough
	 * to tell. */
	std::string buf(line.size() + 2, '\0');
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf.data(), buf.size(), fmt, args);
	va_end(args);
	return n >= 0 && size_t(n) == line.size() &&
	       line == std::string_view(buf.data(), size_t(n));
}

/* A module name as kbuild makes it: letters, digits and '_'. */
size_t module_name_length(std::string_view s)
{
	size_t n = 0;
	while (n < s.size() &&
	       ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') ||
		(s[n] >= '0' && s[n] <= '9') || s[n] == '_'))
		n++;
	return n;
}

/* "%-19s %8u  %d" (the Linux host's module line: a module name, its size
 * and its references), and, as lsmod writes it, " user,user..." behind
 * the references (the simulated host's). */
bool module_line(std::string_view l, token *t)
{
	size_t n = module_name_length(l);
	/* MODULE_NAME_LEN less its terminator, on a 32-bit kernel. */
	if (n == 0 || n > 59 || n == l.size() || l[n] != ' ')
		return false;
	size_t i = n;
	while (i < l.size() && l[i] == ' ')
		i++;
	uint32_t size = 0;
	int32_t refs = 0;
	size_t end = scan_prefix(l.substr(i), "%u  %d", &size, &refs);
	if (end == k_no_match)
		return false;
	std::string_view users = l.substr(i + end);
	if (!users.empty()) {
		if (users[0] != ' ')
			return false;
		for (size_t k = 1; k <= users.size(); k++) {
			size_t name = module_name_length(users.substr(k));
			if (name == 0)
				return false;
			k += name;
			if (k < users.size() && users[k] != ',')
				return false;
		}
	}
	std::string name(l.substr(0, n)), tail(users);
	if (!prints_as(l, "%-19s %8u  %d%s", name.c_str(), size, int(refs),
		       tail.c_str()))
		return false;
	t->kind = tok::module_line;
	t->s[0] = l.substr(0, n);
	t->u[0] = size;
	t->i[0] = refs;
	return true;
}

bool lockup_note(std::string_view l, token *t)
{
	uint32_t cpu = 0;
	if (!scan(l,
		  "lock-up diagnostics: the soft-lockup detector does not "
		  "watch CPU#%u",
		  &cpu) ||
	    !prints_as(l,
		       "lock-up diagnostics: the soft-lockup detector does "
		       "not watch CPU#%u",
		       cpu))
		return false;
	t->kind = tok::lockup_note;
	t->u[0] = cpu;
	return true;
}

} // namespace

namespace
{

/* A lock-up line: "softlockup: [pid %d] [comm] CPU#%u stuck for %ds
 * (threshold %us)" or "hung task: [pid %d] [comm] blocked for more than
 * %lds (timeout %lus)"; the name, as in a status line, is whatever 0 to
 * k_max_comm bytes the fixed tail follows. */
bool lockup_line(std::string_view rest, token *t)
{
	const bool soft = rest.substr(0, 12) == "softlockup: ";
	size_t p = scan_prefix(
		rest, soft ? "softlockup: [pid %d] [" : "hung task: [pid %d] [",
		&t->i[0]);
	if (p == k_no_match)
		return false;
	t->kind = soft ? tok::lockup_soft : tok::lockup_hung;
	if (!split_name_line(
		    rest, p,
		    [t, soft](std::string_view tail) {
			    return soft ? scan_prefix(tail,
						      "] CPU#%u stuck for %Ds "
						      "(threshold %Us)",
						      &t->u[0], &t->subsec,
						      &t->x[0])
					: scan_prefix(tail,
						      "] blocked for more than "
						      "%Ds (timeout %Us)",
						      &t->subsec, &t->x[0]);
		    },
		    t))
		return false;
	std::string comm(t->s[0]);
	return soft ? prints_as(t->line,
				"softlockup: [pid %d] [%s] CPU#%u stuck for "
				"%llds (threshold %llus)",
				int(t->i[0]), comm.c_str(), unsigned(t->u[0]),
				(long long)t->subsec,
				(unsigned long long)t->x[0])
		    : prints_as(t->line,
				"hung task: [pid %d] [%s] blocked for more "
				"than %llds (timeout %llus)",
				int(t->i[0]), comm.c_str(),
				(long long)t->subsec,
				(unsigned long long)t->x[0]);
}

/* The single-line kinds, tried by the line's first byte. */
bool one_line(std::string_view l, token *t)
{
	if (l.empty())
		return false;
	for (const fixed_line &f : fixed_lines)
		if (l[0] == f.text[0] && l == f.text) {
			t->kind = f.kind;
			return true;
		}
	switch (l[0]) {
	case '<':
		return angle_line(l, t);
	case '[':
		return bracket_line(l, t);
	case '=':
		return dump_line(l, t);
	case 'N':
	case 'O':
	case 'T':
	case 'G':
		return task_regs(l, t);
	case 's':
		if (scan(l, "sched_clock : %Uns", &t->x[0])) {
			t->kind = tok::sched_clock;
			return true;
		}
		return module_line(l, t);
	case 'k':
		if (scan(l, "ksp: %x", &t->u[0])) {
			t->kind = tok::ksp;
			return true;
		}
		return chain_line(l, t) || notice_line(l, t);
	case 'l':
		return dead_regs(l, t) || lockup_note(l, t) ||
		       module_line(l, t);
	case 'g':
	case 'n':
	case 'o':
	case 't':
		return dead_regs(l, t) || module_line(l, t);
	case 'c':
	case 'd':
		return dead_regs(l, t) || dump_line(l, t) || module_line(l, t);
	default:
		return dump_line(l, t) || module_line(l, t);
	}
}

} // namespace

token classify(std::string_view rest, std::string_view comm_hint)
{
	const char *nl = static_cast<const char *>(
		memchr(rest.data(), '\n', rest.size()));
	bool has_end = nl != nullptr;
	std::string_view line =
		has_end ? rest.substr(0, size_t(nl - rest.data())) : rest;

	token t;
	if (line.size() >= 5 && line.substr(0, 5) == "TASK:") {
		if (task_line(rest, &t) || dead_task_line(rest, &t))
			return t;
		t = token();
	} else if (line.substr(0, 12) == "softlockup: " ||
		   line.substr(0, 11) == "hung task: ") {
		if (lockup_line(rest, &t))
			return t;
		t = token();
	} else if (line.size() >= 4 && line.substr(0, 4) == "CPU:") {
		if (snap_header(rest, comm_hint, &t))
			return t;
		t = token();
	}

	/* A pass that began between two records of a line leaves that
	 * line's start, then its own opening line. */
	size_t open = line.rfind('<');
	if (open != std::string_view::npos && open > 0) {
		token marker;
		if (pass_open(line.substr(open), &marker)) {
			t.kind = tok::split;
			t.line = line.substr(0, open);
			t.length = open;
			return t;
		}
	}

	static const char not_set[] = "The cpu_curr in not setted.";
	if (line == not_set) {
		t = make(tok::cpu_curr_not_set, line, has_end);
		/* Its record ends in a line end and one blank. */
		if (has_end && rest.size() > t.length && rest[t.length] == ' ')
			t.length++;
		return t;
	}

	token recognised = make(tok::text, line, has_end);
	if (one_line(line, &recognised))
		return recognised;
	recognised.kind = tok::text;
	/* A line end lost before a status line joins it to the line before:
	 * the text up to it stands alone, and the status line is read. */
	for (size_t at = line.find("TASK: ["); at != std::string_view::npos;
	     at = line.find("TASK: [", at + 1)) {
		token next;
		if (at > 0 && (task_line(rest.substr(at), &next) ||
			       dead_task_line(rest.substr(at), &next))) {
			token cut = make(tok::text, line.substr(0, at), false);
			cut.length = at;
			cut.cut = false;
			return cut;
		}
	}
	return recognised;
}

namespace
{

/* The number of bytes of s (over the pattern's length, or all of s when
 * shorter) that differ from pattern; 'h' in the pattern is any hex
 * digit, 'd' any decimal digit. */
size_t mismatches(std::string_view s, std::string_view pattern)
{
	size_t n = 0, len = std::min(s.size(), pattern.size());
	for (size_t i = 0; i < len; i++) {
		char p = pattern[i], c = s[i];
		bool ok = p == 'h'   ? is_hex(c)
			  : p == 'd' ? (c >= '0' && c <= '9')
				     : c == p;
		n += !ok;
	}
	return n;
}

bool contains_symbol(std::string_view line)
{
	for (size_t plus = line.find("+0x"); plus != std::string_view::npos;
	     plus = line.find("+0x", plus + 1)) {
		size_t start = plus;
		while (start > 0 && is_name_char(line[start - 1]))
			start--;
		size_t i = start;
		if (start < plus && take_symbol(line, &i))
			return true;
	}
	return false;
}

} // namespace

namespace
{

/* "%pS" text, or a bare address as %pS writes one. */
bool symbol_text(std::string_view s)
{
	size_t i = 0;
	return take_symbol(s, &i) && i == s.size();
}

/* A line of "NAME: hex " pairs, each with its trailing blank (6.1's DEAR
 * and ESR, CFAR), or none. */
bool register_pairs(std::string_view l)
{
	while (!l.empty()) {
		size_t colon = l.find(": ");
		if (colon == 0 || colon == std::string_view::npos)
			return false;
		for (char c : l.substr(0, colon))
			if (c < 'A' || c > 'Z')
				return false;
		size_t k = colon + 2, start = k;
		while (k < l.size() && is_hex(l[k]))
			k++;
		if (k == start || k - start > 16 || k >= l.size() ||
		    l[k] != ' ')
			return false;
		l.remove_prefix(k + 1);
	}
	return true;
}

/* "MSR:  00029002 <CE,EE,ME>  CR: 82000404  XER: 00000000" */
bool msr_line(std::string_view l)
{
	uint64_t a = 0, b = 0;
	size_t p = scan_prefix(l, "MSR:  %X <", &a);
	if (p == k_no_match)
		return false;
	size_t close = l.find('>', p);
	if (close == std::string_view::npos)
		return false;
	for (char ch : l.substr(p, close - p))
		if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
		      ch == ',' || ch == '[' || ch == ']'))
			return false;
	return scan(l.substr(close + 1), "  CR: %X  XER: %X", &a, &b);
}

/* What follows a REGS line's trap: print_tainted()'s text, then the
 * release in parentheses. The kernel formats the first from one static
 * buffer, which another CPU printing its own registers at the same
 * moment rewrites: the line may end inside the taint flags (seen on
 * 6.1 with three CPUs printing at once), and the kernel's next record,
 * the MSR line, then follows on the same line. */
bool regs_tail(std::string_view t)
{
	if (t.find("  (") != std::string_view::npos && t.back() == ')')
		return true;
	if (t.substr(0, 9) != "Tainted: ")
		return false;
	size_t k = 9;
	while (k < t.size() && t.substr(k, 6) != "MSR:  " &&
	       ((t[k] >= 'A' && t[k] <= 'Z') || t[k] == ' '))
		k++;
	return k == t.size() || msr_line(t.substr(k));
}

} // namespace

bool is_exception_line(std::string_view l)
{
	uint64_t a = 0, b = 0, c = 0;
	size_t p;
	if (l.empty() || register_pairs(l))
		return true;
	if ((p = scan_prefix(l, "--- interrupt: %X at ", &a)) != k_no_match)
		return symbol_text(l.substr(p));
	if (scan(l, "--- interrupt: %X", &a))
		return true;
	if (l.substr(0, 9) == "    LR = ")
		return symbol_text(l.substr(9));
	if (scan(l, "NIP:  %X LR: %X CTR: %X", &a, &b, &c))
		return true;
	if ((p = scan_prefix(l, "REGS: %X TRAP: %X   ", &a, &b)) != k_no_match)
		return regs_tail(l.substr(p));
	if (msr_line(l))
		return true;
	uint32_t n = 0;
	if ((p = scan_prefix(l, "GPR%u: ", &n)) != k_no_match && n < 32 &&
	    n % 8 == 0 &&
	    l.substr(3, 2) == (n < 10 ? "0" : "") + std::to_string(n)) {
		std::string_view words = l.substr(p);
		unsigned count = 0;
		while (!words.empty()) {
			size_t k = 0;
			while (k < words.size() && is_hex(words[k]))
				k++;
			if (k == 0 || k > 16 || k >= words.size() ||
			    words[k] != ' ')
				return false;
			words.remove_prefix(k + 1);
			count++;
		}
		return count == 8;
	}
	if ((p = scan_prefix(l, "NIP [%X] ", &a)) != k_no_match ||
	    (p = scan_prefix(l, "LR [%X] ", &a)) != k_no_match)
		return symbol_text(l.substr(p));
	return false;
}

bool is_host_line(tok kind)
{
	switch (kind) {
	case tok::modlist_header:
	case tok::module_line:
	case tok::lockup_soft:
	case tok::lockup_hung:
	case tok::lockup_note:
		return true;
	default:
		return false;
	}
}

bool resembles_entry_line(std::string_view line)
{
	static const std::string_view starts[] = {
		"TASK: [pid ",
		"NIP : <0xhhhhhhhh> LR: <0x",
		"ORIG : <0xhhhhhhhh> XER : <0x",
		"TRAP: <0xhhhhhhhh> DAR : <0x",
		"GPRdd: <0xhhhhhhhh> GPRdd: <0x",
		"Call Trace:",
		"No related regs info",
		"</task info>",
		"[hhhhhhhh] [hhhhhhhh] ",
	};
	for (std::string_view p : starts) {
		size_t len = std::min(line.size(), p.size());
		/* A line cut short by a line end that should not be there
		 * matches the start of a format exactly. */
		if (len >= 4 &&
		    mismatches(line, p) <= (len == p.size() ? 1 : 0))
			return true;
	}
	/* The rest of a line that a line end split: a status line's fields,
	 * register values, a symbol. */
	return line.find("] [state ") != std::string_view::npos ||
	       line.find("] [policy ") != std::string_view::npos ||
	       line.find("], [tgid ") != std::string_view::npos ||
	       line.find("> GPR") != std::string_view::npos ||
	       line.find(": <0x") != std::string_view::npos ||
	       contains_symbol(line);
}

} // namespace vorn::report::detail
