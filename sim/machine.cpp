/* The simulated machine: CPU threads and their idle loop, process-context
 * work, hanging a CPU, the interrupt point, quiescing, and the online-CPU
 * mask of the kernel interface. */
#include "machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "cpu_state.h"
#include "klog.h"
#include "ks_kernel.h"
#include "region_store.h"

namespace sim
{

namespace
{

/* create_machine() and destroy_machine() one at a time. */
std::mutex admin_lock;
// Written only under admin_lock but read without it. The release store in create_machine() pairs
// with the acquire load in active_machine(), so a reader that sees the pointer also sees the
// online table filled in. The pointer is good until destroy_machine() deletes the machine.
std::atomic<machine *> the_machine{nullptr};
/* Whether the active machine opened the store (and closes it). */
bool owns_store = false;

// Set by cpu_main() for the life of a CPU thread and null on other threads, which is how the code
// tells the two apart.
thread_local cpu_state *thread_cpu = nullptr;
// Gives a thread outside the machine its own counters, so that context_state() always has
// something to return.
thread_local cpu_state thread_stand_in;

/* Raised after anything is queued for a CPU: quiesce() trusts a round of
 * checks only when nothing was queued while it looked. */
std::atomic<unsigned long> activity{0};

/* How long an idle or spinning CPU sleeps before it looks again without
 * being woken; only a safety net. */
constexpr std::chrono::milliseconds k_idle_recheck{50};

// The caller holds c->lock, which guards both queues. A hang is not counted here, so callers test
// it themselves.
bool nothing_pending_locked(cpu_state *c)
{
	return c->work.empty() && c->calls.empty() &&
	       c->fiq_pending.load(std::memory_order_relaxed) == 0;
}

/* A hung CPU spins here with interrupts off until it is released or the
 * machine stops; it still takes the fast interrupt. */
void hang_spin(cpu_state *c)
{
	// A hang can begin in the middle of work, from attend(), where interrupts may already be off,
	// so the old value is kept and put back at the end.
	bool irqs_were_off = c->irqs_off.load(std::memory_order_relaxed);
	c->irqs_off.store(true, std::memory_order_relaxed);
	for (;;) {
		// Handled before c->lock is taken, so handlers run without it. The loop then starts over,
		// as more may have come in meanwhile.
		if (c->fiq_pending.load(std::memory_order_relaxed) > 0) {
			take_fast_interrupts(c);
			continue;
		}
		std::unique_lock<std::mutex> lk(c->lock);
		// Tested under the lock that kick_cpu() passes through, so an unhang() cannot slip in
		// between this test and the wait and lose its wake-up.
		if (!c->hung.load(std::memory_order_relaxed) || c->stop)
			break;
		// True only while the CPU waits here, and changed under c->lock. cpu_quiet() relies on it
		// to tell a hung CPU that has settled from one still on its way.
		c->spinning = true;
		c->wake.wait_for(lk, k_idle_recheck, [c] {
			return !c->hung.load(std::memory_order_relaxed) ||
			       c->stop ||
			       c->fiq_pending.load(std::memory_order_relaxed) >
				       0;
		});
		c->spinning = false;
	}
	c->irqs_off.store(irqs_were_off, std::memory_order_relaxed);
}

void complete(const std::shared_ptr<work_completion> &done, bool cancelled)
{
	// Work from run_on_async() has no completion, as nobody waits for it.
	if (!done)
		return;
	std::lock_guard<std::mutex> guard(done->lock);
	done->done = true;
	done->cancelled = cancelled;
	done->done_cv.notify_all();
}

/* Process-context work must leave the CPU as it found it: preemption and
 * interrupts enabled. The kernel reports the same of a work function. */
void check_work_left_clean(cpu_state *c)
{
	unsigned int count = preempt_count_of(c);
	bool irqs_off = c->irqs_off.load(std::memory_order_relaxed);
	if (count == 0 && !irqs_off)
		return;
	task_ident who = current_task_ident();
	sim_bug("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d%s",
		who.comm, count, who.pid,
		irqs_off ? " (interrupts left disabled)" : "");
	// After the report the counts are zeroed, so one faulty item is reported once and the next
	// item does not inherit its leak.
	c->preempt_depth.store(0, std::memory_order_relaxed);
	c->hardirq_depth.store(0, std::memory_order_relaxed);
	c->fiq_depth.store(0, std::memory_order_relaxed);
	c->irqs_off.store(false, std::memory_order_relaxed);
}

// The body of a CPU thread. Each round looks at a hang, fast interrupts and cross-CPU calls before
// it takes at most one work item, so interrupts get their turn between items. Work still queued
// when stop is seen is not run; drop_queued() cancels it later.
void cpu_main(machine *m, cpu_state *c)
{
	thread_cpu = c;
	detail::tls_cpu_id = c->id;
	detail::tls_attention = &c->attention;
	for (;;) {
		if (c->hung.load(std::memory_order_relaxed))
			hang_spin(c);
		if (c->fiq_pending.load(std::memory_order_relaxed) > 0)
			take_fast_interrupts(c);
		if (c->calls_queued.load(std::memory_order_relaxed) > 0)
			take_cross_calls(c);

		work_item item;
		{
			std::unique_lock<std::mutex> lk(c->lock);
			if (c->stop)
				break;
			if (c->work.empty()) {
				// The checks at the top of the loop ran without the lock, so something may have
				// arrived since. Go round again instead of sleeping on it.
				if (!nothing_pending_locked(c) ||
				    c->hung.load(std::memory_order_relaxed))
					continue;
				c->idle = true;
				c->wake.wait_for(lk, k_idle_recheck, [c] {
					return c->stop || !c->work.empty() ||
					       !c->calls.empty() ||
					       c->hung.load(
						       std::memory_order_relaxed) ||
					       c->fiq_pending.load(
						       std::memory_order_relaxed) >
						       0;
				});
				c->idle = false;
				// Even when work ended the wait, start the round again, so that a hang or
				// interrupt that came with it goes first.
				continue;
			}
			// The item is moved out and the lock dropped before it runs, so that other threads,
			// and the item itself, can queue more for this CPU.
			item = std::move(c->work.front());
			c->work.pop_front();
		}
		item.fn();
		// Done before the completion, so that a leak is already reported when the caller of
		// run_on() wakes up.
		check_work_left_clean(c);
		complete(item.completion, false);
	}
	thread_cpu = nullptr;
	detail::tls_cpu_id = -1;
	detail::tls_attention = nullptr;
	// The last use of m by this thread. The release pairs with the acquire in wait_for_threads().
	m->threads_running.fetch_sub(1, std::memory_order_release);
}

bool queue_work(int cpu, std::function<void()> fn,
		const std::shared_ptr<work_completion> &done)
{
	cpu_state *c = online_cpu_state(cpu);
	if (!c)
		return false;
	{
		std::lock_guard<std::mutex> guard(c->lock);
		// stop is set under the same lock, so once it is set nothing more enters the work queue,
		// and drop_queued() finds everything that was left.
		if (c->stop)
			return false;
		c->work.push_back(work_item{std::move(fn), done});
	}
	kick_cpu(c);
	return true;
}

/* A CPU with nothing left that it could still do. */
bool cpu_quiet(cpu_state *c)
{
	std::lock_guard<std::mutex> guard(c->lock);
	if (c->fiq_pending.load(std::memory_order_relaxed) > 0 ||
	    c->fiq_depth.load(std::memory_order_relaxed) > 0)
		return false;
	// A hung CPU counts as quiet even with work or calls queued, since it cannot get to them
	// before unhang().
	if (c->hung.load(std::memory_order_relaxed))
		return c->spinning;
	return c->idle && nothing_pending_locked(c);
}

bool parse_cpu_number(const std::string &s, int *out)
{
	// Two digits at most keep v at 99 or below, so it cannot overflow. "07" is accepted as 7,
	// "007" is refused.
	if (s.empty() || s.size() > 2)
		return false;
	int v = 0;
	for (char ch : s) {
		if (ch < '0' || ch > '9')
			return false;
		v = v * 10 + (ch - '0');
	}
	if (v >= KS_NR_CPUS)
		return false;
	*out = v;
	return true;
}

void stop_cpus(machine *m)
{
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
		if (!m->online[cpu])
			continue;
		cpu_state *c = &m->cpus[cpu];
		{
			// Setting stop under the lock keeps an idle CPU from testing its predicate just before
			// and then missing the notification.
			std::lock_guard<std::mutex> guard(c->lock);
			c->stop = true;
		}
		c->wake.notify_all();
	}
}

bool wait_for_threads(machine *m, std::chrono::milliseconds timeout)
{
	// One deadline for all the threads together, not one for each.
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (m->threads_running.load(std::memory_order_acquire) > 0) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

void drop_queued(machine *m)
{
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
		if (!m->online[cpu])
			continue;
		cpu_state *c = &m->cpus[cpu];
		std::deque<work_item> left;
		{
			std::lock_guard<std::mutex> guard(c->lock);
			// Swapped out under c->lock and completed after it is released, so a completion's lock
			// is never taken inside it here. The cancelled flag makes a waiting run_on() return
			// false.
			left.swap(c->work);
		}
		for (work_item &w : left)
			complete(w.completion, true);
		cancel_cross_calls(c);
	}
}

} // namespace

machine *active_machine()
{
	return the_machine.load(std::memory_order_acquire);
}

cpu_state *this_cpu_state()
{
	return thread_cpu;
}

cpu_state *context_state()
{
	// Unlike this_cpu_state(), never null.
	return thread_cpu ? thread_cpu : &thread_stand_in;
}

cpu_state *online_cpu_state(int cpu)
{
	machine *m = active_machine();
	if (!m || cpu < 0 || cpu >= KS_NR_CPUS || !m->online[cpu])
		return nullptr;
	return &m->cpus[cpu];
}

void kick_cpu(cpu_state *c)
{
	{
		/* Taking the lock orders the wake-up after the waiter's
		 * check of its predicate. */
		std::lock_guard<std::mutex> guard(c->lock);
	}
	c->wake.notify_all();
	activity.fetch_add(1, std::memory_order_seq_cst);
}

task_ident current_task_ident()
{
	/* The task accessors pass interrupt points and could report a BUG
	 * of their own; one level is enough. */
	static thread_local bool busy = false;
	task_ident id{};
	cpu_state *c = thread_cpu;
	if (!c) {
		snprintf(id.comm, sizeof(id.comm), "%s", "(no cpu)");
		return id;
	}
	// The fallback name, with pid 0, for when there is no current task or when this call is nested
	// inside another one on the same thread.
	snprintf(id.comm, sizeof(id.comm), "swapper/%d", c->id);
	if (busy)
		return id;
	busy = true;
	struct task_struct *t = kern_current();
	if (t) {
		const char *comm = kern_task_comm(t);
		snprintf(id.comm, sizeof(id.comm), "%s", comm ? comm : "");
		id.pid = kern_task_pid(t);
	}
	busy = false;
	return id;
}

std::optional<std::vector<int>> parse_cpu_list(const std::string &text)
{
	// Marking CPUs in a table sorts them and merges duplicates: "2,0-1,1" gives 0, 1, 2.
	bool seen[KS_NR_CPUS] = {};
	size_t pos = 0;
	if (text.empty())
		return std::nullopt;
	// The <= lets a trailing comma be seen: for "1," the second round starts at pos 2, equal to
	// the size, finds an empty item and refuses the list.
	while (pos <= text.size()) {
		size_t comma = text.find(',', pos);
		std::string item = text.substr(pos, comma == std::string::npos
							    ? std::string::npos
							    : comma - pos);
		// Only the first dash splits. "1-2-3" leaves "2-3" as the upper bound, which is not a
		// number, so it is refused, as is "-3" with its empty lower bound.
		size_t dash = item.find('-');
		int first = 0;
		int last = 0;
		if (dash == std::string::npos) {
			if (!parse_cpu_number(item, &first))
				return std::nullopt;
			last = first;
		} else if (!parse_cpu_number(item.substr(0, dash), &first) ||
			   !parse_cpu_number(item.substr(dash + 1), &last) ||
			   last < first) {
			return std::nullopt;
		}
		for (int cpu = first; cpu <= last; cpu++)
			seen[cpu] = true;
		if (comma == std::string::npos)
			break;
		pos = comma + 1;
	}
	std::vector<int> cpus;
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++)
		if (seen[cpu])
			cpus.push_back(cpu);
	return cpus;
}

std::string format_cpu_list(const std::vector<int> &cpus)
{
	std::vector<int> sorted(cpus);
	std::sort(sorted.begin(), sorted.end());
	// Duplicates must go before runs are looked for, since a repeated number would break a run
	// that needs steps of exactly one.
	sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
	std::string out;
	for (size_t i = 0; i < sorted.size();) {
		size_t j = i;
		// Extends j to the end of a run of consecutive numbers: 3,1,2,5 is sorted to 1,2,3,5 and
		// comes out as "1-3,5".
		while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1)
			j++;
		if (!out.empty())
			out += ',';
		out += std::to_string(sorted[i]);
		if (j > i)
			out += '-' + std::to_string(sorted[j]);
		i = j + 1;
	}
	return out;
}

bool create_machine(const machine_config &config, std::string *error)
{
	std::lock_guard<std::mutex> guard(admin_lock);
	auto fail = [error](const std::string &why) {
		if (error)
			*error = why;
		return false;
	};
	if (the_machine.load(std::memory_order_relaxed))
		return fail("a machine is active already");
	if (config.cpus.empty())
		return fail("a machine needs at least one CPU");
	auto *m = new machine;
	for (int cpu : config.cpus) {
		if (cpu < 0 || cpu >= KS_NR_CPUS || m->online[cpu]) {
			delete m;
			return fail("bad CPU list " +
				    format_cpu_list(config.cpus));
		}
		m->online[cpu] = true;
		m->online_count++;
	}
	int highest = *std::max_element(config.cpus.begin(), config.cpus.end());
	m->nr_cpu_ids = config.nr_cpu_ids ? config.nr_cpu_ids : highest + 1;
	if (m->nr_cpu_ids <= highest || m->nr_cpu_ids > KS_NR_CPUS) {
		delete m;
		return fail("nr_cpu_ids " + std::to_string(config.nr_cpu_ids) +
			    ": CPUs up to " + std::to_string(highest) +
			    " are online, so it is " +
			    std::to_string(highest + 1) + " to " +
			    std::to_string(KS_NR_CPUS));
	}

	store_open_result opened;
	switch (config.store) {
	case store_kind::none:
		opened.ok = true;
		break;
	case store_kind::anonymous:
		opened = store_open_anonymous(config.store_size);
		break;
	case store_kind::file:
		opened = store_open(config.store_path);
		break;
	}
	if (!opened.ok) {
		delete m;
		return fail("region store: " + opened.error);
	}
	owns_store = config.store != store_kind::none;

	clear_log();
	clear_bugs();
	reset_allocator();
	reset_fiq_state();
	clear_act_hooks();

	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
		m->cpus[cpu].id = cpu;
		m->cpus[cpu].real = true;
	}
	the_machine.store(m, std::memory_order_release);
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
		if (!m->online[cpu])
			continue;
		m->threads_running.fetch_add(1, std::memory_order_relaxed);
		m->cpus[cpu].thread = std::thread(cpu_main, m, &m->cpus[cpu]);
	}
	return true;
}

bool destroy_machine(std::chrono::milliseconds timeout)
{
	std::lock_guard<std::mutex> guard(admin_lock);
	machine *m = the_machine.load(std::memory_order_relaxed);
	if (!m)
		return true;
	stop_cpus(m);
	bool stopped = wait_for_threads(m, timeout);
	// Only now, after the wait, does the machine disappear from lookups, so work finishing during
	// the wait can still use it.
	the_machine.store(nullptr, std::memory_order_release);
	if (!stopped) {
		/* A thread that does not stop cannot be joined: leave it its
		 * machine (and the store it may write) and carry on without
		 * them. */
		fprintf(stderr,
			"sim: a CPU thread did not stop within %lld ms; "
			"its machine is left behind\n",
			static_cast<long long>(timeout.count()));
		for (int cpu = 0; cpu < KS_NR_CPUS; cpu++)
			if (m->cpus[cpu].thread.joinable())
				m->cpus[cpu].thread.detach();
		owns_store = false;
		return false;
	}
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++)
		if (m->cpus[cpu].thread.joinable())
			m->cpus[cpu].thread.join();
	// After the join no CPU thread can take items any more, so what is left is cancelled, which
	// also wakes callers still blocked in run_on().
	drop_queued(m);
	if (owns_store)
		store_close();
	owns_store = false;
	delete m;
	return true;
}

bool machine_active()
{
	return active_machine() != nullptr;
}

int nr_cpu_ids()
{
	machine *m = active_machine();
	return m ? m->nr_cpu_ids : 0;
}

std::vector<int> online_cpus()
{
	std::vector<int> cpus;
	machine *m = active_machine();
	if (!m)
		return cpus;
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++)
		if (m->online[cpu])
			cpus.push_back(cpu);
	return cpus;
}

bool run_on(int cpu, std::function<void()> fn,
	    std::chrono::milliseconds timeout)
{
	cpu_state *c = online_cpu_state(cpu);
	if (!c)
		return false;
	// The item could only run after the current one returns, so waiting here would block until the
	// timeout.
	if (thread_cpu == c) {
		sim_bug("BUG: run_on: CPU %d would wait for itself", cpu);
		return false;
	}
	// Shared with the queued item, because on a timeout this function returns while the item may
	// still run later. For the same reason fn must not refer to the caller's locals; load_module()
	// passes its result through a shared_ptr.
	auto done = std::make_shared<work_completion>();
	if (!queue_work(cpu, std::move(fn), done))
		return false;
	std::unique_lock<std::mutex> lk(done->lock);
	if (!done->done_cv.wait_for(lk, timeout, [&] { return done->done; }))
		return false;
	return !done->cancelled;
}

bool run_on_async(int cpu, std::function<void()> fn)
{
	return queue_work(cpu, std::move(fn), nullptr);
}

bool quiesce(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		machine *m = active_machine();
		if (!m)
			return true;
		// Read before the scan and compared after it. CPU 1 could queue work on CPU 0 after CPU 0
		// was found idle and then go idle itself; each would look quiet, but the count has moved.
		unsigned long before = activity.load(std::memory_order_seq_cst);
		bool quiet = true;
		for (int cpu = 0; cpu < KS_NR_CPUS && quiet; cpu++)
			if (m->online[cpu])
				quiet = cpu_quiet(&m->cpus[cpu]);
		if (quiet && activity.load(std::memory_order_seq_cst) == before)
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
}

void hang(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	if (!c)
		return;
	c->hung.store(true, std::memory_order_relaxed);
	// Attention reaches a CPU busy in work, which starts to spin at its next interrupt point; the
	// kick below wakes an idle one.
	raise_attention(c);
	kick_cpu(c);
}

void unhang(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	if (!c)
		return;
	c->hung.store(false, std::memory_order_relaxed);
	kick_cpu(c);
}

bool is_hung(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c && c->hung.load(std::memory_order_relaxed);
}

bool is_spinning(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	if (!c)
		return false;
	// spinning is a plain field, not an atomic, so it is read under the lock it is written under.
	std::lock_guard<std::mutex> guard(c->lock);
	return c->spinning;
}

unsigned int preempt_count(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c ? preempt_count_of(c) : 0;
}

int preempt_depth(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c ? c->preempt_depth.load(std::memory_order_relaxed) : 0;
}

bool irqs_disabled(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c && c->irqs_off.load(std::memory_order_relaxed);
}

bool in_irq(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c && in_interrupt_context(c);
}

int fiq_depth(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c ? c->fiq_depth.load(std::memory_order_relaxed) : 0;
}

unsigned long calls_taken(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c ? c->calls_taken.load(std::memory_order_relaxed) : 0;
}

int calls_queued(int cpu)
{
	cpu_state *c = online_cpu_state(cpu);
	return c ? c->calls_queued.load(std::memory_order_relaxed) : 0;
}

} // namespace sim

namespace
{

bool anything_pending(const sim::cpu_state *c)
{
	return c->arm_countdown.load(std::memory_order_relaxed) != 0 ||
	       c->fiq_pending.load(std::memory_order_relaxed) > 0 ||
	       c->hung.load(std::memory_order_relaxed) ||
	       c->calls_queued.load(std::memory_order_relaxed) > 0;
}

/* The point with attention raised. The word is cleared before the four
 * are looked at, so whatever is made pending from now on raises it again;
 * what stays pending (a call while interrupts are off, a fast interrupt
 * beyond the nesting depth, a hang inside a fast interrupt, a count still
 * running) raises it again here, so the next point looks once more. */
__attribute__((noinline)) void attend(sim::cpu_state *c, sim_point_kind kind)
{
	c->attention.exchange(0, std::memory_order_acquire);
	if (c->arm_countdown.load(std::memory_order_relaxed) != 0)
		sim::count_armed_point(c, kind);
	if (c->fiq_pending.load(std::memory_order_relaxed) > 0)
		sim::take_fast_interrupts(c);
	if (c->hung.load(std::memory_order_relaxed) &&
	    c->fiq_depth.load(std::memory_order_relaxed) == 0)
		sim::hang_spin(c);
	// Comes after the hang, so calls queued while the CPU was hung are taken as soon as it is
	// released.
	if (c->calls_queued.load(std::memory_order_relaxed) > 0)
		sim::take_cross_calls(c);
	if (anything_pending(c))
		sim::raise_attention(c);
}

} // namespace

namespace sim::detail
{

__thread int tls_cpu_id = -1;
__thread const std::atomic<unsigned> *tls_attention = nullptr;

void attend_here(sim_point_kind kind)
{
	// Threads that are not CPUs of a machine have nothing to attend to.
	if (sim::cpu_state *c = sim::this_cpu_state())
		attend(c, kind);
}

} // namespace sim::detail

/* ---- the online-CPU mask ------------------------------------------------ */

extern "C" unsigned int kern_num_online_cpus(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::machine *m = sim::active_machine();
	return m ? m->online_count : 0;
}

extern "C" int kern_cpu_online(int cpu)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::online_cpu_state(cpu) != nullptr;
}

/* cpumask_next(prev, cpu_online_mask). With none left it gives the width
 * of the masks, NR_CPUS, as 5.10 does without CPUMASK_OFFSTACK: above
 * nr_cpu_ids on a board with fewer CPUs, so only a loop that stops at
 * "cpu < nr_cpu_ids" ends. A prev at or past nr_cpu_ids is what a
 * kernel with DEBUG_PER_CPU_MAPS warns of (cpumask_check()). */
extern "C" int kern_next_online_cpu(int prev)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::machine *m = sim::active_machine();
	if (m && prev >= m->nr_cpu_ids)
		sim_bug("WARNING: cpumask_next: cpu %d is not below "
			"nr_cpu_ids %d",
			prev, m->nr_cpu_ids);
	int cpu = prev < -1 ? 0 : prev + 1;
	for (; m && cpu < KS_NR_CPUS; cpu++)
		if (m->online[cpu])
			return cpu;
	return KS_NR_CPUS;
}

extern "C" int kern_nr_cpu_ids(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::machine *m = sim::active_machine();
	return m ? m->nr_cpu_ids : KS_NR_CPUS;
}
