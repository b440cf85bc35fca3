/*
 * Sorts the threads of all main blocks into groups that share a trace once the leading scheduler
 * and unreliable frames are skipped. Each trace is walked from its innermost frame; the last
 * scheduler function skipped and the keys of the remaining frames form one text, which a hash map
 * turns into a group. Groups are then ordered by size, and only after that do threads receive
 * their group index, because sorting moves the groups. A later call with another set of names
 * replaces both groups and indexes.
 */
#include "vorn_report/groups.h"

#include <algorithm>
#include <unordered_map>

#include "vorn_report/summary.h"

namespace vorn::report
{

// The set is built on the first call and lives until the program ends, so the reference can be
// kept. Names are compared whole: a compiler's variant with a suffix such as ".constprop.0" would
// need an entry of its own.
const sched_functions &kernel_sched_functions()
{
	/* kernel/sched/core.c, completion.c, wait_bit.c; kernel/time/timer.c,
	 * hrtimer.c, alarmtimer.c; kernel/locking/mutex.c, rwsem.c,
	 * semaphore.c, rtmutex.c; kernel/printk; kernel/latencytop.c. */
	static const sched_functions names = {
		"__schedule",
		"schedule",
		"schedule_idle",
		"schedule_user",
		"schedule_preempt_disabled",
		"preempt_schedule",
		"preempt_schedule_common",
		"preempt_schedule_irq",
		"preempt_schedule_notrace",
		"_cond_resched",
		"yield",
		"yield_to",
		"io_schedule",
		"io_schedule_timeout",
		"schedule_timeout",
		"schedule_timeout_interruptible",
		"schedule_timeout_killable",
		"schedule_timeout_uninterruptible",
		"schedule_timeout_idle",
		"usleep_range",
		"do_nanosleep",
		"hrtimer_nanosleep_restart",
		"alarm_timer_nsleep_restart",
		"schedule_hrtimeout",
		"schedule_hrtimeout_range",
		"schedule_hrtimeout_range_clock",
		"wait_for_common",
		"wait_for_common_io",
		"do_wait_for_common",
		"__wait_for_common",
		"wait_for_completion",
		"wait_for_completion_io",
		"wait_for_completion_interruptible",
		"wait_for_completion_killable",
		"wait_for_completion_timeout",
		"wait_for_completion_io_timeout",
		"wait_for_completion_interruptible_timeout",
		"wait_for_completion_killable_timeout",
		"__wait_on_bit",
		"__wait_on_bit_lock",
		"out_of_line_wait_on_bit",
		"out_of_line_wait_on_bit_lock",
		"out_of_line_wait_on_bit_timeout",
		"bit_wait",
		"bit_wait_io",
		"bit_wait_timeout",
		"bit_wait_io_timeout",
		"mutex_lock",
		"mutex_lock_io",
		"mutex_lock_interruptible",
		"mutex_lock_killable",
		"mutex_lock_nested",
		"mutex_lock_io_nested",
		"mutex_lock_interruptible_nested",
		"mutex_lock_killable_nested",
		"_mutex_lock_nest_lock",
		"mutex_trylock",
		"mutex_unlock",
		"__mutex_lock",
		"__mutex_lock_common",
		"__mutex_lock_slowpath",
		"__mutex_lock_interruptible_slowpath",
		"__mutex_lock_killable_slowpath",
		"__mutex_unlock_slowpath",
		"ww_mutex_lock",
		"ww_mutex_lock_interruptible",
		"ww_mutex_unlock",
		"__ww_mutex_lock",
		"__ww_mutex_lock_slowpath",
		"__ww_mutex_lock_interruptible_slowpath",
		"down_read",
		"down_read_interruptible",
		"down_read_killable",
		"down_write",
		"down_write_killable",
		"down_write_killable_nested",
		"rwsem_down_read_slowpath",
		"__down",
		"__down_common",
		"__down_interruptible",
		"__down_killable",
		"__down_timeout",
		"__up",
		"rt_mutex_lock",
		"rt_mutex_lock_nested",
		"rt_mutex_lock_interruptible",
		"rt_mutex_trylock",
		"rt_mutex_unlock",
		"rt_mutex_slowlock",
		"__rt_mutex_slowlock",
		"rt_mutex_slowunlock",
		"rt_mutex_futex_trylock",
		"rt_mutex_futex_unlock",
		"__rt_mutex_futex_trylock",
		"__rt_mutex_futex_unlock",
		"console_conditional_schedule",
		"__account_scheduler_latency",
		"account_global_scheduler_latency",
	};
	return names;
}

// For example, "foo_read+0x48/0xd0 [foo] (unreliable)" becomes "foo_read+0x48 [foo]". The offset
// stays, so two calls from different places in one function give different keys.
std::string frame_key(std::string_view symbol)
{
	std::string_view fn = function_of(symbol);
	std::string key(fn);
	size_t plus = symbol.find("+0x");
	// The offset counts only when it directly follows the function name; otherwise the key is the
	// name alone.
	if (plus != std::string_view::npos && plus == fn.size()) {
		size_t slash = symbol.find('/', plus);
		size_t blank = symbol.find(' ', plus);
		// npos is the largest size_t, so min() picks whichever mark exists, and with neither the
		// rest of the text is taken.
		key = std::string(symbol.substr(0, std::min(slash, blank)));
	}
	size_t mod = symbol.find(" [");
	if (mod != std::string_view::npos) {
		size_t end = symbol.find(']', mod);
		if (end != std::string_view::npos)
			key += symbol.substr(mod, end - mod + 1);
	}
	return key;
}

namespace
{

bool unreliable(std::string_view symbol)
{
	static constexpr std::string_view mark = " (unreliable)";
	return symbol.size() >= mark.size() &&
	       symbol.substr(symbol.size() - mark.size()) == mark;
}

} // namespace

void group_stacks(report *r, const sched_functions &sched)
{
	r->groups.clear();
	std::unordered_map<std::string, size_t> index;
	for (size_t mi = 0; mi < r->mains.size(); mi++) {
		std::vector<task_entry> &tasks = r->mains[mi].tasks;
		for (size_t ti = 0; ti < tasks.size(); ti++) {
			task_entry &e = tasks[ti];
			const std::vector<trace_frame> &frames = e.trace.frames;
			size_t first = 0;
			std::string waits_in;
			// Only the leading run is skipped. With __schedule, schedule, schedule_timeout,
			// pipe_read, the loop stops at pipe_read with waits_in "schedule_timeout", since each
			// match overwrites the one before. An unreliable frame is passed over without touching
			// waits_in. If every frame is skipped, first ends at the size and no frames are kept.
			for (; first < frames.size(); first++) {
				const std::string &sym = frames[first].symbol;
				if (unreliable(sym))
					continue;
				std::string fn(function_of(sym));
				if (!sched.count(fn))
					break;
				waits_in = fn;
			}
			// Starting with waits_in keeps threads apart that reach the same caller through
			// different waits, such as mutex_lock and schedule_timeout. Threads without any frames
			// have an empty key and share one group.
			std::string key = waits_in;
			std::vector<std::string> kept;
			for (size_t k = first; k < frames.size(); k++) {
				kept.push_back(frame_key(frames[k].symbol));
				key += '\n';
				key += kept.back();
			}
			// The current size is the index a new group will get from push_back. For a known key,
			// emplace leaves the stored index as it was. These indexes hold only while groups is
			// appended to, so sorting waits until the loop ends.
			auto [it, added] = index.emplace(key, r->groups.size());
			if (added) {
				stack_group g;
				g.frames = std::move(kept);
				g.waits_in = std::move(waits_in);
				r->groups.push_back(std::move(g));
			}
			stack_group &g = r->groups[it->second];
			g.threads.push_back({uint32_t(mi), uint32_t(ti)});
			g.states[e.state]++;
			g.running_elsewhere += e.running_on >= 0;
		}
	}
	/* Largest first; the order of first appearance breaks ties. */
	std::vector<size_t> order(r->groups.size());
	for (size_t i = 0; i < order.size(); i++)
		order[i] = i;
	// Sorts indexes, because the comparison reads the groups and they must stay in place
	// meanwhile. Sizes 2, 5, 5 give the order 1, 2, 0.
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		return r->groups[a].threads.size() >
		       r->groups[b].threads.size();
	});
	std::vector<stack_group> sorted;
	sorted.reserve(order.size());
	// Each index occurs once in order, so no group is moved from twice.
	for (size_t i : order)
		sorted.push_back(std::move(r->groups[i]));
	r->groups = std::move(sorted);
	// Every thread was put in exactly one group, so this also overwrites all indexes left by an
	// earlier call.
	for (size_t gi = 0; gi < r->groups.size(); gi++)
		for (const thread_ref &t : r->groups[gi].threads)
			r->mains[t.main].tasks[t.task].group = int32_t(gi);
}

} // namespace vorn::report
