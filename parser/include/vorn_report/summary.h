/* The report as a person reads it first: the status, the time, one line
 * per CPU with its task, NIP and top frames, the CPUs that did not
 * answer with their raw stack (symbols in place of text addresses), the
 * threads grouped by stack, the blocked, lock-up flagged and running
 * threads, the counts by state, and what could not be read. Each section
 * is bounded, so that it fits a screen whatever the number of threads. Names
 * are printed with every byte that is not printable ASCII escaped, so no name
 * can fake a line of it. */
#ifndef VORN_REPORT_SUMMARY_H
#define VORN_REPORT_SUMMARY_H

#include <string>

#include "vorn_report/report.h"

namespace vorn::report
{

struct summary_options {
	/* Frames shown per trace. */
	unsigned top_frames = 3;
	/* Issues listed one by one; the rest are counted. */
	unsigned max_issues = 20;
	/* Stack groups shown, frames per group and pids per group. */
	unsigned max_groups = 12;
	unsigned group_frames = 5;
	unsigned group_pids = 10;
	/* Blocked, flagged and running threads listed one by one. */
	unsigned max_threads = 20;
	/* The kernel log's last lines shown. */
	unsigned kernel_log_lines = 20;
};

std::string to_summary(const report &r, const summary_options &opt = {});

/* "s" with '\\', '"' and every byte outside 0x20 to 0x7e written as
 * "\xNN": what the summary prints for a name. */
std::string printable(std::string_view s);

/* A time block's stamp in ISO 8601, "2026-12-23T23:50:01.752285Z" (the
 * sub-second count as microseconds, the host's unit; UTC, as the host's
 * time of day is), or "" when the block has no stamp or its fields are no
 * date and time. */
std::string iso8601(const time_block &t);

/* The function name of a %pS text: what stands before "+0x", or the
 * whole first word. */
std::string_view function_of(std::string_view symbol);

} // namespace vorn::report

#endif /* VORN_REPORT_SUMMARY_H */
