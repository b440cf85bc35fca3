/* What a snapshot says, as read back from its regions: the CPU blocks, the
 * main block with one entry per thread, the reports of CPUs that did not
 * answer, loose notices, and every stretch of text the reader could not
 * place, with the region and line where it stands.
 *
 * Host text (stack traces, the module list, lock-up diagnostics, other
 * modules' once-hook text) is kept as raw lines attached to where it
 * stands. Lines are numbered from 1 within their region; a byte offset is
 * kept beside each line number.
 */
#ifndef VORN_REPORT_REPORT_H
#define VORN_REPORT_REPORT_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::report
{

/* Where something stands: region name index (into report::regions), line
 * (from 1) and byte offset of the line's start in the region text. */
struct place {
	int region = -1;
	uint32_t line = 0;
	uint64_t offset = 0;
};

/* A line of text kept as written. */
struct raw_line {
	place at;
	std::string text; /* without its line end */
};

/* The 44 words of a PowerPC 32-bit register frame, in frame order. */
enum frame_word : unsigned {
	fw_gpr0 = 0,
	fw_nip = 32,
	fw_msr,
	fw_orig_gpr3,
	fw_ctr,
	fw_link,
	fw_xer,
	fw_ccr,
	fw_mq,
	fw_trap,
	fw_dar,
	fw_dsisr,
	fw_result,
	fw_count
};
const char *frame_word_name(unsigned word);

struct frame {
	std::array<uint32_t, fw_count> w{};
	/* Bit n set: word n was read. All 44 set for a whole block. */
	uint64_t seen = 0;

	bool complete() const
	{
		return seen == (uint64_t(1) << fw_count) - 1;
	}
	bool has(unsigned word) const
	{
		return seen >> word & 1;
	}
	void set(unsigned word, uint32_t value)
	{
		w[word] = value;
		seen |= uint64_t(1) << word;
	}
};

/* One line of the host's stack printer: "[sp] [return address] symbol". */
struct trace_frame {
	place at;
	uint64_t sp = 0;
	uint64_t address = 0;
	/* Everything after the second bracket pair and its blank: the %pS
	 * text and whatever the printer added behind it. */
	std::string symbol;
	/* Source lines from the kernel image ("file:line", the innermost
	 * inlined function first); empty when not resolved. */
	std::vector<std::string> source;
	/* For a return address at a function's very start (a call that
	 * never returns, the calling function's last instruction): the
	 * calling function, from the kernel image; empty when not known. */
	std::string call_site;
};

/* A stack trace the host printed: "Call Trace:" and its frames; any other
 * line the printer wrote among them stays in text. */
struct host_trace {
	bool call_trace = false; /* the "Call Trace:" line was seen */
	std::vector<trace_frame> frames;
	std::vector<raw_line> text;
};

enum class regs_kind {
	none,	      /* no register block was written (a dead task) */
	frame,	      /* a register block, maybe cut short (see frame::seen) */
	no_regs_info, /* "No related regs info" */
};

/* A thread's status line and what follows it. */
struct task_entry {
	place at;
	int32_t pid = 0;
	int32_t tgid = 0;
	std::string comm;
	char state = '?';
	uint32_t policy = 0;
	uint32_t cpu = 0;
	regs_kind regs_state = regs_kind::none;
	frame regs;
	host_trace trace;
	/* The host's lock-up lines that stood right before the status line,
	 * as written (see main_block::lockups for what they say). */
	std::vector<raw_line> diagnostics;
	/* Indices into its main block's lockups of the lines about this
	 * thread (by pid), wherever they stood. */
	std::vector<uint32_t> lockups;
	/* In state D, but in one of the kernel's idle waits (a worker or an
	 * RCU thread waiting for work in TASK_IDLE, which the state letter
	 * shows as D): not blocked. Never set for a thread the hung-task
	 * detector reports. */
	bool idle_wait = false;
	/* For a thread of the task walk: the CPU whose block (or report)
	 * shows this thread running there while the walk printed it, or -1.
	 * Its trace then comes from a stale saved stack pointer; that CPU's
	 * block has the live one. */
	int32_t running_on = -1;
	/* The index of its stack group in report::groups, or -1. */
	int32_t group = -1;
	/* The function its saved NIP is in, "name+0xoff/0xsize", when the
	 * kernel image (symbolize()) named it; empty otherwise. */
	std::string nip_symbol;
};

struct time_block {
	bool present = false;
	bool closed = false;
	place at;
	bool updating = false; /* "Time is updating" */
	bool has_stamp = false;
	int32_t year = 0, month = 0, day = 0;
	int32_t hour = 0, minute = 0, second = 0;
	int64_t subsec = 0;
	bool has_sched_clock = false;
	uint64_t sched_clock_ns = 0;
};

/* "<cpu info cpu_id = N>" to its closing line. */
struct cpu_block {
	place at;
	int32_t cpu = -1;
	bool closed = false;
	/* How many blocks of passes stood open around this one when it
	 * began: 0 for a block of its own, 1 or more for a nested pass. */
	uint32_t depth = 0;
	bool chain_skipped = false; /* the per-cpu chain was busy */
	time_block time;
	bool has_task = false; /* "<task on cpu>" was seen */
	bool task_closed = false;
	std::optional<task_entry> task;
	bool has_stack = false; /* "<stack>" was seen */
	bool stack_closed = false;
	bool task_null = false; /* "task null" */
	host_trace stack;
};

/* The raw kernel-stack window of a dead CPU's report. */
struct dump_row {
	enum kind { words, zero_run, unreadable };
	place at;
	kind what = words;
	uint64_t address = 0;
	std::array<uint32_t, 4> w{};
	/* For each word that points into kernel or module text, the symbol
	 * it points at ("name+0xoff/0xsize [module]"); empty otherwise. */
	std::array<std::string, 4> symbol;
};

struct stack_dump {
	bool present = false; /* its header line was seen */
	place at;
	uint64_t begin = 0;
	uint64_t length = 0;
	std::vector<dump_row> rows;
};

struct snapshot_trace_entry {
	place at;
	uint64_t address = 0;
	std::string symbol;
	std::vector<std::string> source; /* as for trace_frame */
};

/* "<cpu info cpu_id = N, is collecting by cpu_id = M>" to its closing
 * line: what a CPU that answered wrote for one that did not. */
struct dead_cpu_report {
	place at;
	int32_t cpu = -1;
	int32_t collector = -1;
	bool closed = false;
	uint32_t depth = 0;
	bool has_task = false;
	int32_t pid = 0;
	int32_t tgid = 0;
	std::string comm;
	char state = '?';
	uint32_t policy = 0;
	bool has_ksp = false;
	uint32_t ksp = 0;
	bool kern_context_closed = false;
	bool has_regs = false; /* the saved register block was written */
	bool regs_closed = false;
	frame regs;
	bool has_stack = false;
	bool stack_closed = false;
	/* "CPU:%u PID:%d Comm:%s release version" */
	bool has_header = false;
	uint32_t header_cpu = 0;
	int32_t header_pid = 0;
	std::string header_comm;
	std::string release;
	std::string version;
	std::vector<snapshot_trace_entry> trace;
	stack_dump dump;
};

/* One of the host's lock-up lines in a task walk: what the kernel's own
 * detector would report, "softlockup: [pid P] [comm] CPU#N stuck for Ss
 * (threshold Ts)" or "hung task: [pid P] [comm] blocked for more than Ss
 * (timeout Ts)". */
enum class lockup_kind { softlockup, hung_task };

struct lockup {
	place at;
	lockup_kind kind = lockup_kind::softlockup;
	int32_t pid = 0;
	std::string comm;
	int32_t cpu = -1; /* the CPU stuck, for a soft lockup */
	int64_t seconds = 0;
	uint64_t threshold = 0; /* the detector's threshold or timeout */
	std::string text;	/* the line as written */
	/* The thread's entry in the same main block, or -1: the thread that
	 * ran the pass and a CPU's idle task have none. */
	int32_t task = -1;
};

struct module_list {
	bool present = false;
	bool closed = false;
	place at;
	bool lsmod_error = false;
	std::vector<raw_line> lines; /* the host's module table */
};

/* "<vorn_snapshot log_size=N>" to "</task info>". */
struct main_block {
	place at;
	uint32_t log_size = 0;
	bool closed = false;
	uint32_t depth = 0;
	bool once_chain_skipped = false;
	time_block time;
	module_list modules;
	/* What other modules' once-hooks wrote, as it stands. */
	std::vector<raw_line> once_text;
	bool has_task_info = false;
	place task_info_at;
	bool tasklist_lock_busy = false;
	bool per_task_chain_skipped = false;
	std::vector<task_entry> tasks;
	/* Host text after the last thread's entry, before "</task info>". */
	std::vector<raw_line> trailing_text;
	/* Every lock-up line of the walk, in order. */
	std::vector<lockup> lockups;
	/* "lock-up diagnostics: ...": a detector that is off or does not
	 * watch a CPU, so its lines cannot appear. */
	std::vector<raw_line> detector_notes;
};

/* A line of the module's own that stands outside the blocks: the
 * raw-dump offset clamps and "The cpu_curr in not setted.". */
struct notice {
	place at;
	std::string text;
};

enum class issue_kind {
	unparsed,   /* text the reader could not place */
	unexpected, /* a known line where it cannot stand */
	unclosed,   /* a block the region ends inside of */
	cut_line,   /* the region ends in the middle of a line */
	mismatch,   /* a block of one CPU in another CPU's region */
	repeated,   /* a line given twice where it stands once */
	lost,	    /* records the store could not keep */
	missing,    /* lines a block must hold are not there */
};
const char *issue_kind_name(issue_kind kind);

/* Something the reader could not make sense of. Consecutive lines of the
 * same trouble in one place are counted in one issue. */
struct issue {
	issue_kind kind = issue_kind::unparsed;
	place at;
	uint32_t lines = 1;
	uint64_t bytes = 0;
	std::string message;
	std::string excerpt; /* the first bytes of the first line */
};

/* main: "ks_main"; cpu: "ks_<n>"; kernel_log: "zarn_kmsg", the store's
 * copy of the kernel log at a crash; store: "zarn_default", the store's
 * own region. Neither of the last two is read as a snapshot region. */
enum class region_kind { main, cpu, kernel_log, store, other };

struct region_info {
	std::string name;
	region_kind kind = region_kind::other;
	int32_t cpu = -1; /* for kind cpu */
	uint64_t bytes = 0;
	uint32_t lines = 0;
	/* What the store says it could not keep (from a store file, an
	 * area image or a directory with the store's status). */
	bool counts_known = false;
	uint64_t dropped_records = 0;
	uint64_t dropped_bytes = 0;
	uint64_t unfinished_bytes = 0;
	/* The region should be there and is not: the store lists it but the
	 * input lacks it, or the snapshot names it (ks_main, the region of
	 * a CPU that collected a report). It has no text. */
	bool missing = false;
};

/* What the store says about the whole of it, not one region. */
struct store_info {
	bool counts_known = false;
	/* Records (and bytes) written to no region (id -1, or an id no
	 * region takes) in the boot read: that text is lost. */
	uint64_t unplaced_records = 0;
	uint64_t unplaced_bytes = 0;
	/* The regions the store holds for the contents read, by name: each
	 * must be among the input, or the snapshot misses it. */
	std::vector<std::string> listed;
	/* Regions the store dropped because their entry did not check, as
	 * "region N: why": their text is lost. */
	std::vector<std::string> dropped;
};

/* A thread of the task walk: main block, then entry. */
struct thread_ref {
	uint32_t main = 0;
	uint32_t task = 0;
};

/* Threads whose traces are the same once the scheduler's own frames (and
 * the printer's unreliable first frame) are folded out of their top. */
struct stack_group {
	/* The trace that is the same, innermost first, as "name+0xoff"
	 * (with " [module]" for a module's function). */
	std::vector<std::string> frames;
	/* The outermost scheduler function folded out ("schedule_timeout"):
	 * how the threads wait; empty when none was. */
	std::string waits_in;
	std::vector<thread_ref> threads; /* in walk order */
	std::map<char, uint64_t> states;
	/* Members that were running on another CPU (task_entry::running_on). */
	uint64_t running_elsewhere = 0;
};

enum class snapshot_status {
	none,	  /* no block of a snapshot anywhere */
	partial,  /* something is cut, lost, missing or unreadable */
	complete, /* every block found whole, every region accounted for */
};
const char *status_name(snapshot_status status);

/* The store's kernel-log region ("zarn_kmsg"): zero or more dumps, each
 * "<kmsg_dump reason=R>", the log's lines as the kernel gave them, and
 * "</kmsg_dump>". The report keeps the last dump. */
struct kernel_log {
	bool present = false; /* a region of that name was read */
	int region = -1;
	uint32_t dumps = 0; /* dumps in the region */
	place at;	    /* the last dump's opening line */
	std::string reason; /* "Panic", "Oops", "Emergency", "Shutdown" */
	bool cut = false;   /* its closing line is missing */
	std::vector<raw_line> lines;
};

/* One line that says what happened, and a signature that is the same for
 * the same fault on another boot or board (no pid, address, time or load
 * offset goes into it) and different for different faults. */
struct verdict {
	/* "BUG: soft lockup in lkdtm_SOFTLOCKUP", "INFO: task hung in
	 * synchronize_rcu", "snapshot requested from vorn_client_write". */
	std::string title;
	/* The kind of failure, normalized: the title without its function. */
	std::string kind;
	/* The first frame that is not the kernel's own machinery, and the
	 * frames under it that went into the signature. */
	std::string function;
	std::vector<std::string> frames;
	/* Where the title comes from: "kernel_log", "hung_task",
	 * "softlockup", "unresponsive", "request", "none". */
	std::string source;
	/* 16 hex digits: FNV-1a (64 bits) of the kind and the frames. */
	std::string signature;
};

struct report {
	std::vector<region_info> regions;
	std::vector<cpu_block> cpus;
	std::vector<main_block> mains;
	std::vector<dead_cpu_report> dead;
	std::vector<notice> notices;
	std::vector<issue> issues;
	snapshot_status status = snapshot_status::none;
	/* Why the status is partial, one reason a line. */
	std::vector<std::string> partial_reasons;
	store_info store;
	/* The main blocks' threads by stack, the largest group first. */
	std::vector<stack_group> groups;
	kernel_log klog;
	verdict what;
};

} // namespace vorn::report

#endif /* VORN_REPORT_REPORT_H */
