/* Figures the JSON and the summary both give: threads by state, blocked
 * and lock-up flagged threads, which CPUs answered and which did not. */
#ifndef VORN_REPORT_REPORT_COUNTS_H
#define VORN_REPORT_REPORT_COUNTS_H

#include <cstdint>
#include <map>
#include <vector>

#include "vorn_report/report.h"

namespace vorn::report::detail
{

struct report_counts {
	uint64_t tasks = 0; /* entries of the main blocks' task walks */
	std::map<char, uint64_t> by_state;
	uint64_t blocked = 0;	     /* state D, not in an idle wait */
	uint64_t idle = 0;	     /* state D in an idle wait (task_entry) */
	uint64_t lockup_flagged = 0; /* threads a lock-up line is about */
	uint64_t hung_tasks = 0;     /* hung-task lines */
	uint64_t soft_lockups = 0;   /* soft-lockup lines */
	uint64_t running_elsewhere = 0;	   /* running on another CPU */
	std::vector<int32_t> answered;	   /* CPUs with a block, ascending */
	std::vector<int32_t> unresponsive; /* CPUs reported, ascending */
};

report_counts count(const report &r);

} // namespace vorn::report::detail

#endif /* VORN_REPORT_REPORT_COUNTS_H */
