/* Makes the simulated host answer as a vorn-sim run asks: a task set of the
 * requested size with a task running on every CPU, the time, and the
 * results of the host's services. */
#include "host_setup.h"

#include <vector>

#include "alloc.h"
#include "machine.h"
#include "services.h"
#include "tasks.h"
#include "timeofday.h"

namespace
{

/* Puts a thread of the set on each online CPU, as a running task, so that
 * every CPU block shows a real task: the first threads in walk order whose
 * home CPU is that CPU, or any thread when none is. */
void place_running_tasks(const std::vector<task_struct *> &threads)
{
	std::vector<bool> taken(threads.size(), false);
	for (int cpu : sim::online_cpus()) {
		size_t pick = threads.size();
		for (size_t i = 0; i < threads.size(); i++)
			if (!taken[i] && threads[i]->cpu == (unsigned)cpu) {
				pick = i;
				break;
			}
		for (size_t i = 0; pick == threads.size() && i < threads.size();
		     i++)
			if (!taken[i])
				pick = i;
		if (pick == threads.size())
			return; /* fewer threads than CPUs: idle tasks run */
		taken[pick] = true;
		threads[pick]->state = sim::k_task_running;
		threads[pick]->cpu = (unsigned)cpu;
		sim::set_current(cpu, threads[pick]);
	}
}

} // namespace

void setup_host(const sim_options &o)
{
	std::vector<task_struct *> threads = sim::generate_task_set(
		o.tasks, o.seed, (unsigned)sim::online_cpus().size());
	place_running_tasks(threads);

	sim::set_tasklist_busy(o.tasklist_busy);
	sim::set_lsmod_result(o.lsmod_result);
	sim::set_request_fiq_result(o.request_fiq_result);
	sim::set_free_fiq_result(o.free_fiq_result);
	sim::set_time_of_day(o.time_sec ? *o.time_sec : sim::k_default_time_sec,
			     o.time_sec ? o.time_usec : 0,
			     o.time_updating ? 1 : 0);
	if (o.sched_clock_ns)
		sim::set_sched_clock(*o.sched_clock_ns);
	if (!o.fail_alloc.empty())
		sim::fail_allocations(
			{o.fail_alloc.begin(), o.fail_alloc.end()});
}
