/* The report as a person reads it first: the status, the time, one line
 * per CPU with its task, NIP and top frames, the CPUs that did not
 * answer, the blocked and lock-up flagged threads, the counts by state,
 * and what could not be read. Names are printed with every byte that is
 * not printable ASCII escaped, so no name can fake a line of it. */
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
};

std::string to_summary(const report &r, const summary_options &opt = {});

/* "s" with '\\', '"' and every byte outside 0x20 to 0x7e written as
 * "\xNN": what the summary prints for a name. */
std::string printable(std::string_view s);

/* The function name of a %pS text: what stands before "+0x", or the
 * whole first word. */
std::string_view function_of(std::string_view symbol);

} // namespace vorn::report

#endif /* VORN_REPORT_SUMMARY_H */
