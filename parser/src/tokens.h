/* One line of snapshot text, recognised: the kind of line and the values
 * it carries. A thread's status line can take more than one physical line
 * (a name may hold line ends); every other kind is one line. */
#ifndef VORN_REPORT_TOKENS_H
#define VORN_REPORT_TOKENS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::report::detail
{

enum class tok {
	text, /* none of the module's lines: host text or garbage */
	/* Text before a pass's opening line that stands in the middle of a
	 * line: the pass began between two records of that line. */
	split,
	cpu_open,
	cpu_close,
	dead_open,
	dead_close,
	main_open,
	time_open,
	time_close,
	time_updating,
	time_stamp,
	sched_clock,
	modlist_open,
	modlist_close,
	lsmod_error,
	taskinfo_open,
	taskinfo_close,
	tasklist_busy,
	toc_open,
	toc_close,
	stack_open,
	stack_close,
	task_line,
	task_regs, /* a line of a thread's register block */
	no_regs,
	task_null,
	call_trace,
	trace_frame,
	chain_skipped,
	dead_task,
	kctx_open,
	ksp,
	kctx_close,
	uregs_open,
	dead_regs, /* a line of a dead CPU's saved register block */
	uregs_close,
	snap_header,
	snap_trace,
	dump_header,
	dump_row,
	dump_zero,
	dump_unreadable,
	cpu_curr_not_set,
	clamp_notice,
	/* The host's own lines, in the places it writes them (elsewhere
	 * they are text): */
	modlist_header, /* "Module                  Size  Used by" */
	module_line,	/* "%-19s %8u  %d": name, size, references */
	lockup_soft,	/* "softlockup: [pid P] [comm] CPU#N stuck for ..." */
	lockup_hung,	/* "hung task: [pid P] [comm] blocked for more ..." */
	lockup_note,	/* "lock-up diagnostics: ..." (a detector off) */
};

enum class chain_name { per_task, per_cpu, once, other };

struct token {
	tok kind = tok::text;
	/* Bytes taken from the input, line ends included, and the line ends
	 * among them. */
	size_t length = 0;
	uint32_t newlines = 0;
	/* The input ended before this line's end. */
	bool cut = false;
	/* The text of the line(s), without the final line end. */
	std::string_view line;

	int32_t i[2] = {0, 0};	/* cpu ids, pid and tgid */
	uint32_t u[2] = {0, 0}; /* policy and cpu, log_size, ksp */
	uint64_t x[2] = {0, 0}; /* addresses, lengths, clocks */
	char c = 0;		/* state letter */
	std::string_view s[3];	/* comm, release, version, symbol */
	chain_name chain = chain_name::other;
	/* Register lines: which frame words, and their values. */
	uint32_t nwords = 0;
	unsigned word[4] = {0, 0, 0, 0};
	uint32_t value[4] = {0, 0, 0, 0};
	/* Time stamp fields and the sub-second count. */
	int32_t t[6] = {0, 0, 0, 0, 0, 0};
	int64_t subsec = 0; /* also a lock-up line's seconds */
};

/* The longest command name the status lines can hold (TASK_COMM_LEN - 1):
 * what a name may take, so that no name is read as structure. */
constexpr size_t k_max_comm = 15;

/* Recognises the line that starts rest (which runs to the end of the
 * region). comm_hint, when not empty, is the name a dead CPU's report gave
 * its task, used to split that report's stack header. Always takes at
 * least one byte. */
token classify(std::string_view rest, std::string_view comm_hint);

/* True for the text "%pS" writes after a trace line's numbers, with what
 * the stack printer adds behind it. */
bool is_frame_symbol(std::string_view s);

/* True for host text that is shaped like a line of a thread's entry (or
 * a piece of one): a status, register or trace line with a byte changed
 * or a line end lost or added. Such text before a status line is damage,
 * not the host's diagnostics. */
bool resembles_entry_line(std::string_view line);

/* True for a line the kernel's stack printer writes inside an exception
 * frame of a trace: "--- interrupt: <trap> at <symbol>" and its end
 * ("--- interrupt: <trap>", from 5.16 on), 5.10's "    LR = <symbol>",
 * and the register dump 6.1 writes between them (NIP/LR/CTR, REGS/TRAP,
 * MSR/CR/XER, the DEAR/ESR or empty line, four GPR lines, the NIP and LR
 * lines by symbol). */
bool is_exception_line(std::string_view line);

/* True for the kinds of the host's own lines, which stand as such only
 * in the block the host writes them into. */
bool is_host_line(tok kind);

} // namespace vorn::report::detail

#endif /* VORN_REPORT_TOKENS_H */
