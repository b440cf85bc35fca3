/* The records one CPU formats in a pass, kept in a form that can be
 * formatted again: the format string, its arguments (strings copied) and
 * the text the pass got, with whether the store took it.
 *
 * The bench binary is linked with kern_vscnprintf() and zarn_write()
 * wrapped (host_wraps.cpp), so every formatting and every write of the
 * simulated host passes here first: the record writer's (ks_print) and the
 * host printers' (stack traces, module list, lock-up diagnostics) alike. A
 * formatting followed by a write of exactly its text is a record; a
 * formatting that no write follows (a kernel log message) is none. A write
 * that no formatting precedes is counted as unmatched: the capture then
 * misses part of the pass and the floor says so.
 *
 * Arm it for one CPU at a time; only that CPU's thread keeps records, so
 * they need no lock. Unarmed, a wrapped call costs one relaxed load. */
#ifndef BENCH_RECORD_CAPTURE_H
#define BENCH_RECORD_CAPTURE_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_internal.h"

namespace bench
{

/* More arguments than any format of the module or the host has. */
constexpr int k_max_args = 16;

/* Not copyable: the string arguments point into the record's own
 * copies, which a move keeps in place. */
struct captured_record {
	captured_record() = default;
	captured_record(const captured_record &) = delete;
	captured_record &operator=(const captured_record &) = delete;
	captured_record(captured_record &&) noexcept = default;
	captured_record &operator=(captured_record &&) noexcept = default;

	std::string fmt;
	/* Each argument in the 8-byte slot a variadic call passes it in; a
	 * string argument points into strings. */
	uint64_t args[k_max_args] = {};
	int nargs = 0;
	std::vector<std::string> strings;
	/* What the pass formatted and wrote. */
	std::string text;
	int region = -1;
	bool stored = false;
	/* Formatted by the record writer (into its DEFAULT_BUFFER_SIZE
	 * buffer), not by a host printer. */
	bool writer = false;
};

struct capture_result {
	std::vector<captured_record> records;
	/* Writes of the armed CPU that followed no formatting of their
	 * text, and formattings whose arguments could not be kept. */
	uint64_t unmatched_writes = 0;
	uint64_t unreadable_formats = 0;
	/* Records the writer counted as refused without formatting them,
	 * the region being full. */
	uint64_t unformatted = 0;
};

/* Whether arguments kept this way can be passed again (an ABI that
 * passes every integer and pointer argument of a variadic call in an
 * 8-byte slot). */
bool replay_supported();

/* Starts keeping the records cpu formats (forgetting those kept before).
 * With format_all, the writer is told no region is ever full, so that it
 * formats every record, also those the store then refuses: the records a
 * pass would format if it formatted everything. */
void capture_cpu(int cpu, bool format_all = false);
/* Whether the calling CPU captures with format_all. */
bool capture_formats_all_here();
capture_result end_capture();

/* Called by the wrappers. */
namespace detail
{
extern std::atomic<int> watched_cpu;
}
inline bool capturing_here()
{
	int cpu = detail::watched_cpu.load(std::memory_order_relaxed);
	return cpu >= 0 && sim_this_cpu() == cpu;
}
void capture_formatted(const char *fmt, size_t size, va_list args,
		       const char *text, int len);
void capture_written(int id, const char *data, unsigned int len, int result);
void capture_unformatted(int id, unsigned int records);

/* The record formatted again as the pass formats it, and copied where the
 * pass copies it; the length appended is returned (0 when not kept, or
 * refused).
 * - The record writer's: into a zeroed DEFAULT_BUFFER_SIZE buffer on the
 *   stack with the kernel's bounded formatter, then, when keep (the store
 *   kept it), appended to region id through the store's write path,
 *   zarn_write(), as the pass appends it.
 * - A host printer's line: into the kernel log's record buffer on the
 *   stack (sim::k_log_record_size, not cleared, as the simulated log
 *   formats it), copied into a log ring as the log keeps a record (a
 *   4-byte header and the text, padded to 4 bytes), and appended to
 *   region id when keep. */
size_t replay_record(const captured_record &r, int id, bool keep);
/* The text the same formatting gives, appended nowhere: what the floor's
 * check compares with the pass's. */
std::string format_again(const captured_record &r);

} // namespace bench

#endif /* BENCH_RECORD_CAPTURE_H */
