/* What happened, in one line, from what the report holds: the kernel's own
 * crash report in the store's kernel-log region (the oops, BUG, WARNING,
 * soft-lockup or hung-task header before "Kernel panic - not syncing"),
 * the host's lock-up lines, the CPUs that did not answer, or the request
 * that took the snapshot. Modelled on the one-line crash titles of the
 * kernel's continuous fuzzing service: the kind of failure and the first
 * frame that is not the kernel's own machinery ("BUG: soft lockup in
 * lkdtm_SOFTLOCKUP", "INFO: task hung in synchronize_rcu").
 *
 * The signature groups reports as crash-reporting services do: a hash of
 * the normalized kind and the top frames' function names, so it holds no
 * pid, address, time or load offset and is the same for the same fault
 * on another boot or board. */
#ifndef VORN_REPORT_VERDICT_H
#define VORN_REPORT_VERDICT_H

#include <string>
#include <string_view>
#include <vector>

#include "vorn_report/report.h"

namespace vorn::report
{

/* Sets every thread's idle_wait and the report's verdict (report::what)
 * from the report as it stands: parse_regions() does, and symbolize()
 * again once it has grouped the stacks by the image's own scheduler
 * functions. */
void describe(report *r);

/* True for a function that is the kernel's (or the snapshot's) own
 * machinery in a crash's trace: the scheduler, interrupt and exception
 * entry, the oops, panic and warning paths, notifier chains, the lock-up
 * detectors, list and stack checks. A title names the first frame that is
 * none of these. */
bool is_machinery(std::string_view function);

/* What a trace shows its CPU running, innermost first: its functions (and
 * the functions its exception frames interrupted) from the first that is
 * neither the snapshot's own nor the kernel's machinery on the way into
 * the pass (the cross-CPU call, the interrupt that brought it); empty when
 * there is none. */
std::vector<std::string> running_functions(const host_trace &t);

/* The functions a D-state thread waits in when it waits for work in
 * TASK_IDLE (the state letter shows it as D): the workqueue's workers and
 * rescuers, RCU's grace-period threads. */
bool is_idle_wait(std::string_view top_function, std::string_view waits_in);

/* "0123456789abcdef": FNV-1a (64 bits) of the kind and the frames, one
 * per line. */
std::string signature_of(std::string_view kind,
			 const std::vector<std::string> &frames);

} // namespace vorn::report

#endif /* VORN_REPORT_VERDICT_H */
