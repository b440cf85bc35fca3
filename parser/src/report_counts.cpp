/*
 * Walks the report's blocks and tallies threads by state and lock-up lines by kind, splitting
 * state D into blocked threads and idle waits. The CPUs that answered and those reported as
 * unresponsive end up as sorted lists without repeats.
 */
#include "report_counts.h"

#include <algorithm>

namespace vorn::report::detail
{

namespace
{

void add_unique(std::vector<int32_t> *v, int32_t cpu)
{
	if (std::find(v->begin(), v->end(), cpu) == v->end())
		v->push_back(cpu);
}

} // namespace

report_counts count(const report &r)
{
	report_counts c;
	for (const main_block &m : r.mains) {
		for (const task_entry &e : m.tasks) {
			c.tasks++;
			c.by_state[e.state]++;
			c.blocked += e.state == 'D' && !e.idle_wait;
			c.idle += e.state == 'D' && e.idle_wait;
			// A thread with several lock-up lines still counts once.
			c.lockup_flagged += !e.lockups.empty();
			c.running_elsewhere += e.running_on >= 0;
		}
		for (const lockup &l : m.lockups) {
			c.hung_tasks += l.kind == lockup_kind::hung_task;
			c.soft_lockups += l.kind == lockup_kind::softlockup;
		}
	}
	for (const cpu_block &b : r.cpus)
		add_unique(&c.answered, b.cpu);
	for (const dead_cpu_report &d : r.dead)
		add_unique(&c.unresponsive, d.cpu);
	std::sort(c.answered.begin(), c.answered.end());
	std::sort(c.unresponsive.begin(), c.unresponsive.end());
	return c;
}

} // namespace vorn::report::detail
