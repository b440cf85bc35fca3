/* Threads with the same trace, grouped, as the tools that fold a dump of
 * thousands of goroutine stacks into a few buckets do: the scheduler's own
 * frames at the top of a sleeping thread's trace (and the stack printer's
 * "(unreliable)" first frame) are folded out, so a thread's top frame is
 * the first one that explains its wait, which is what the kernel's own
 * wait channel (get_wchan) reports. */
#ifndef VORN_REPORT_GROUPS_H
#define VORN_REPORT_GROUPS_H

#include <string>
#include <string_view>
#include <unordered_set>

#include "vorn_report/report.h"

namespace vorn::report
{

/* Function names taken for the scheduler's own. */
using sched_functions = std::unordered_set<std::string>;

/* The functions a Linux 5.10 kernel marks __sched (they go to the
 * .sched.text section, which in_sched_functions() and get_wchan() skip):
 * the scheduler's entry points, the sleeping timers, and the sleeping
 * locks and waits. */
const sched_functions &kernel_sched_functions();

/* Fills report::groups and every thread's task_entry::group, largest
 * group first (ties in walk order). parse_regions() does this with
 * kernel_sched_functions(); call it again with the functions a kernel
 * image places in .sched.text to fold by that image's own rule. */
void group_stacks(report *r, const sched_functions &sched);

/* "name+0xoff" (and " [module]") of a %pS text, without the function's
 * size or what the printer added: the same call site gives the same key. */
std::string frame_key(std::string_view symbol);

} // namespace vorn::report

#endif /* VORN_REPORT_GROUPS_H */
