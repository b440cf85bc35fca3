/* A task set of a given size that looks like a small embedded Linux
 * system: systemd and kthreadd first, the boot kernel threads (some per
 * CPU) and workers, then daemons, shells and multi-threaded services.
 *
 * The whole set is planned first and then built, so that the guarantees
 * (a soft-locked running thread, a hung blocked one) can be met by
 * adjusting the plan. Everything comes from one seeded generator and
 * fixed tables, so the same seed, size and CPU count give the same set. */
#include <cstdio>
#include <string>
#include <vector>

#include "tasks.h"

namespace sim
{

namespace
{

// The state advances by a fixed odd step and each result is a mix of it, so any seed works, zero
// included. What is drawn depends only on the seed and the number of draws before it: adding,
// removing or reordering one draw changes everything planned after it.
struct random_source {
	uint64_t s;

	explicit random_source(uint64_t seed) : s(seed ^ 0x6a09e667f3bcc909ull)
	{
	}

	uint64_t next()
	{
		uint64_t z = (s += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}

	unsigned int below(unsigned int n)
	{
		// The result lies in 0 to n - 1. For n == 0 nothing is drawn, while below(1) also returns
		// 0 but does use up a draw.
		return n ? (unsigned int)(next() % n) : 0;
	}

	/* True with probability percent / 100. */
	bool chance(unsigned int percent)
	{
		return below(100) < percent;
	}
};

// One task to be built later. The leader is named by index, not by pointer, because the plan
// vector moves its elements as it grows.
struct planned {
	task_spec spec;
	/* Index of the leader in the plan, or -1 for a leader. */
	long leader;
};

struct user_template {
	const char *comm;
	const char *thread_comm; /* "%u" gets the thread's number */
	// Both limits are inclusive and count the leader, so 1 and 1 means a process without further
	// threads.
	int min_threads;
	int max_threads;
	wait_path wait;
};

// The planner goes through this table once in order and then picks entries at random, so a small
// set holds only the first ones.
const user_template k_users[] = {
	{"systemd-journal", nullptr, 1, 1, wait_path::epoll},
	{"systemd-udevd", nullptr, 1, 1, wait_path::epoll},
	{"rsyslogd", "rs:main Q:Reg", 4, 4, wait_path::select},
	{"dbus-daemon", nullptr, 1, 1, wait_path::epoll},
	{"cron", nullptr, 1, 1, wait_path::nanosleep},
	{"sshd", nullptr, 1, 1, wait_path::select},
	{"agetty", nullptr, 1, 1, wait_path::tty_read},
	{"vornd", "vornd-worker/%u", 2, 8, wait_path::epoll},
	{"bash", nullptr, 1, 1, wait_path::wait4},
	{"logger", nullptr, 1, 1, wait_path::pipe_read},
	{"chronyd", nullptr, 1, 1, wait_path::select},
	{"telemetryd", "telemetry-%u", 2, 6, wait_path::socket_read},
	{"java", "GC Thread#%u", 3, 8, wait_path::futex},
	{"nginx", nullptr, 1, 1, wait_path::epoll},
	{"sleep", nullptr, 1, 1, wait_path::nanosleep},
	{"monitor", "monitor-%u", 2, 4, wait_path::poll},
	{"tar", nullptr, 1, 1, wait_path::page_cache},
};

/* Kernel threads started once at boot, after the per-CPU ones. */
struct named_state {
	const char *comm;
	int32_t state;
};

const named_state k_boot_singles[] = {
	{"kdevtmpfs", k_task_interruptible},
	{"netns", k_task_idle},
	{"oom_reaper", k_task_interruptible},
	{"writeback", k_task_idle},
	{"kblockd", k_task_idle},
	{"kswapd0", k_task_interruptible},
	{"khungtaskd", k_task_interruptible},
	{"jbd2/mmcblk0p2-8", k_task_interruptible},
	{"ipv6_addrconf", k_task_idle},
	{"kintegrityd", k_task_idle},
};

std::string numbered(const char *pattern, unsigned int n)
{
	// Names longer than 31 characters are cut by snprintf(). A pattern without "%u" is fine, since
	// surplus arguments are ignored.
	char buf[32];
	snprintf(buf, sizeof(buf), pattern, n);
	return buf;
}

task_spec kernel_spec(const std::string &comm, int32_t state, unsigned int cpu)
{
	task_spec s;
	s.comm = comm;
	s.kind = task_kind::kernel;
	s.state = state;
	s.cpu = cpu;
	return s;
}

/* A kernel worker's state: mostly idle, some running or blocked. */
int32_t worker_state(random_source &r)
{
	// One roll is split into ranges: 55% idle, 15% running, 10% uninterruptible and the remaining
	// 20% interruptible.
	unsigned int roll = r.below(100);
	if (roll < 55)
		return k_task_idle;
	if (roll < 70)
		return k_task_running;
	if (roll < 80)
		return k_task_uninterruptible;
	return k_task_interruptible;
}

void plan_kernel_threads(std::vector<planned> &plan, size_t count,
			 unsigned int cpus, random_source &r)
{
	// The boot list is made in full even when count is smaller, and then only its first count
	// entries are used. With 4 CPUs it has 27 entries, so a count of 34 adds 7 workers, numbered 0
	// to 6.
	std::vector<task_spec> boot;
	boot.push_back(kernel_spec("rcu_gp", k_task_idle, 0));
	boot.push_back(kernel_spec("rcu_par_gp", k_task_idle, 0));
	boot.push_back(kernel_spec("kworker/0:0H", k_task_idle, 0));
	boot.push_back(kernel_spec("mm_percpu_wq", k_task_idle, 0));
	for (unsigned int cpu = 0; cpu < cpus; cpu++) {
		boot.push_back(kernel_spec(numbered("cpuhp/%u", cpu),
					   k_task_interruptible, cpu));
		task_spec m = kernel_spec(numbered("migration/%u", cpu),
					  k_task_interruptible, cpu);
		m.policy = k_sched_fifo;
		boot.push_back(m);
		boot.push_back(kernel_spec(numbered("ksoftirqd/%u", cpu),
					   k_task_interruptible, cpu));
		if (cpu == 0)
			boot.push_back(
				kernel_spec("rcu_sched", k_task_idle, 0));
	}
	for (const named_state &n : k_boot_singles)
		boot.push_back(kernel_spec(n.comm, n.state, r.below(cpus)));

	for (size_t i = 0; i < count; i++) {
		task_spec s;
		if (i < boot.size()) {
			s = boot[i];
		} else {
			// The CPU is drawn in a statement of its own: two draws among the arguments of one
			// call would have no fixed order, and the set could differ between compilers.
			unsigned int cpu = r.below(cpus);
			unsigned int n = (unsigned int)(i - boot.size());
			if (r.chance(30))
				s = kernel_spec(numbered("kworker/u8:%u", n),
						worker_state(r), cpu);
			else
				s = kernel_spec("kworker/" +
							std::to_string(cpu) +
							":" + std::to_string(n),
						worker_state(r), cpu);
			s.flags = k_pf_wq_worker;
		}
		// This also catches the worker in the boot list, which kernel_spec() made without the
		// flag.
		if (s.comm.rfind("kworker/", 0) == 0)
			s.flags = k_pf_wq_worker;
		/* Now and then a per-CPU thread is parked. */
		if (s.comm.rfind("cpuhp/", 0) == 0 && s.cpu != 0 &&
		    r.chance(20))
			s.state = k_task_parked;
		plan.push_back({s, -1});
	}
}

unsigned int user_policy(random_source &r)
{
	// Out of 100 rolls, 90 give normal, 4 batch, and 2 each idle, FIFO and round robin.
	unsigned int roll = r.below(100);
	if (roll < 90)
		return k_sched_normal;
	if (roll < 94)
		return k_sched_batch;
	if (roll < 96)
		return k_sched_idle;
	if (roll < 98)
		return k_sched_fifo;
	return k_sched_rr;
}

/* The state of one user thread: mostly asleep, some running or blocked. */
void user_thread_state(task_spec &s, random_source &r)
{
	// 8% are blocked, 8% running and the rest asleep. The wait path is set only for blocked
	// threads; for the others the caller's choice stands.
	unsigned int roll = r.below(100);
	if (roll < 8) {
		s.state = k_task_uninterruptible;
		s.wait =
			r.chance(50) ? wait_path::page_cache : wait_path::mutex;
	} else if (roll < 16) {
		s.state = k_task_running;
	} else {
		s.state = k_task_interruptible;
	}
}

void plan_user_processes(std::vector<planned> &plan, size_t count,
			 unsigned int cpus, random_source &r)
{
	size_t left = count;
	size_t next_template = 0;
	unsigned int instance = 0;
	while (left > 0) {
		const size_t n_templates = sizeof(k_users) / sizeof(k_users[0]);
		const user_template &u =
			next_template < n_templates
				? k_users[next_template++]
				: k_users[r.below((unsigned int)n_templates)];
		// For limits 2 and 8, below(7) gives 0 to 6 and so 2 to 8 threads.
		int threads = u.min_threads +
			      (int)r.below((unsigned int)(u.max_threads -
							  u.min_threads + 1));
		// The last process is cut to what is left, possibly below its minimum, so that the total
		// is exact and the subtraction from left cannot wrap.
		if ((size_t)threads > left)
			threads = (int)left;

		task_spec leader;
		leader.comm = u.comm;
		if (next_template > n_templates && r.chance(50))
			leader.comm =
				numbered((std::string(u.comm) + "%u").c_str(),
					 instance++);
		leader.policy = user_policy(r);
		leader.cpu = r.below(cpus);
		leader.wait = u.wait;
		leader.state = u.wait == wait_path::page_cache
				       ? k_task_uninterruptible
				       : k_task_interruptible;

		// At most one of the three fates applies. Only a single-threaded process becomes a zombie
		// as a whole; an exited leader needs at least two other threads, which carry on with
		// states of their own.
		bool zombie = threads == 1 && r.chance(4);
		bool stopped = !zombie && r.chance(3);
		bool leader_exited =
			!zombie && !stopped && threads >= 3 && r.chance(10);
		if (zombie || leader_exited) {
			leader.state = k_task_dead;
			leader.exit_state = k_exit_zombie;
			leader.flags = k_pf_exiting;
		} else if (stopped) {
			leader.state = k_task_stopped;
		} else if (r.chance(12)) {
			user_thread_state(leader, r);
			if (leader.state == k_task_interruptible)
				leader.wait = u.wait;
		}

		// Taken before the push, this is the index the leader is about to get.
		const long leader_index = (long)plan.size();
		plan.push_back({leader, -1});
		for (int i = 1; i < threads; i++) {
			task_spec t;
			t.comm = u.thread_comm ? numbered(u.thread_comm,
							  (unsigned)i - 1)
					       : u.comm;
			t.policy = leader.policy;
			t.cpu = r.below(cpus);
			// A stop applies to the whole process, so no thread of it gets a state of its own.
			if (stopped) {
				t.state = k_task_stopped;
			} else {
				user_thread_state(t, r);
				if (t.state == k_task_interruptible)
					t.wait = wait_path::futex;
			}
			plan.push_back({t, leader_index});
		}
		left -= (size_t)threads;
	}
}

// Kernel threads are excluded, so add_lockups() changes the state of sleeping user threads only.
bool may_change(const planned &p)
{
	return p.spec.kind == task_kind::user &&
	       p.spec.state == k_task_interruptible;
}

/* At least one running thread soft-locked and one blocked thread hung,
 * once the set is large enough to hold them among the usual ones. */
void add_lockups(std::vector<planned> &plan, size_t threads, random_source &r)
{
	if (threads < 8)
		return;
	std::vector<size_t> running, blocked, sleeping;
	for (size_t i = 0; i < plan.size(); i++) {
		int32_t s = plan[i].spec.state;
		if (s == k_task_running)
			running.push_back(i);
		else if (s == k_task_uninterruptible)
			blocked.push_back(i);
		else if (may_change(plan[i]))
			sleeping.push_back(i);
	}
	// The chosen index leaves the list, so one thread cannot be made both running and blocked. The
	// list must not be empty: below(0) would give 0 and the access would be out of range.
	auto take_sleeper = [&sleeping, &r]() {
		size_t k = r.below((unsigned int)sleeping.size());
		size_t i = sleeping[k];
		sleeping.erase(sleeping.begin() + (long)k);
		return i;
	};
	if (running.empty() && !sleeping.empty()) {
		size_t i = take_sleeper();
		plan[i].spec.state = k_task_running;
		running.push_back(i);
	}
	if (blocked.empty() && !sleeping.empty()) {
		size_t i = take_sleeper();
		plan[i].spec.state = k_task_uninterruptible;
		plan[i].spec.wait = wait_path::page_cache;
		blocked.push_back(i);
	}
	// The number grows with the set: 200 threads ask for 4 soft-locked ones, limited by how many
	// are running.
	size_t soft = threads / 64 + 1;
	// The prime multiplier scatters the picks: with 10 running threads they are 0, 9, 8 and 7.
	// They stay distinct unless the list length is a multiple of 7919.
	for (size_t k = 0; k < soft && k < running.size(); k++)
		plan[running[(k * 7919) % running.size()]].spec.soft_locked =
			true;
	// The first blocked thread is hung without a draw, which keeps the guarantee; each further one
	// has an even chance.
	for (size_t k = 0; k < blocked.size(); k++)
		if (k == 0 || r.chance(50))
			plan[blocked[k]].spec.hung = true;
}

} // namespace

std::vector<task_struct *> generate_task_set(size_t threads, uint64_t seed,
					     unsigned int cpus)
{
	reset_tasks();
	// Every CPU number is drawn below cpus or counted up to it, so this keeps them all under
	// KS_NR_CPUS.
	if (cpus == 0)
		cpus = 1;
	if (cpus > KS_NR_CPUS)
		cpus = KS_NR_CPUS;
	random_source r(seed);
	std::vector<planned> plan;

	if (threads > 0) {
		task_spec init;
		init.comm = "systemd";
		init.wait = wait_path::epoll;
		plan.push_back({init, -1});
	}
	if (threads > 1)
		plan.push_back({kernel_spec("kthreadd", k_task_interruptible,
					    r.below(cpus)),
				-1});
	// The test keeps the unsigned difference from wrapping for 0 or 1 threads. For 100 threads, 98
	// are left, of which 34 are kernel threads and 64 belong to user processes.
	size_t rest = threads > 2 ? threads - 2 : 0;
	size_t kernel = rest * 35 / 100;
	plan_kernel_threads(plan, kernel, cpus, r);
	plan_user_processes(plan, rest - kernel, cpus, r);
	add_lockups(plan, threads, r);

	// This runs parallel to the plan. A leader stands before its threads there, so its task
	// already exists when add_thread() needs it.
	std::vector<task_struct *> built(plan.size());
	for (size_t i = 0; i < plan.size(); i++) {
		const planned &p = plan[i];
		if (p.leader >= 0)
			built[i] = add_thread(built[(size_t)p.leader], p.spec);
		else if (p.spec.kind == task_kind::kernel)
			built[i] = add_kernel_thread(p.spec);
		else
			built[i] = add_process(p.spec);
	}
	// The result is in walk order, which need not be the plan order of built.
	return walk_order();
}

} // namespace sim
