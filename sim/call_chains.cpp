/* The call chains of simulated tasks.
 *
 * A user task sleeps inside a syscall: the scheduler frames, the syscall's
 * own path and last ret_from_syscall, whose frame holds the pt_regs the
 * task entered with. When current it is inside a write to
 * /proc/sysrq-trigger, which is how a snapshot is usually asked for by
 * hand. A kernel thread sleeps in its thread function's wait, under
 * kthread() and ret_from_kernel_thread; when current it is inside the
 * work its function does. Idle tasks sleep in schedule_idle() and run in
 * arch_cpu_idle(). */
#include "call_chains.h"

#include <cstring>
#include <initializer_list>

namespace sim
{

namespace
{

using chain = std::vector<const char *>;

// The left operand is taken by value, so the tables it is called with stay unchanged. Chains run
// innermost first, so a holds the inner frames and b the callers that follow them. Only pointers
// are copied; the names are string literals and outlive every chain.
chain operator+(chain a, const chain &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// These building blocks are copied into later tables while the file's globals are initialised,
// which happens in order of definition. Moving k_sched, k_smpboot or k_rescuer below k_roles would
// copy vectors not yet built.
const chain k_sched = {"__schedule", "schedule"};
const chain k_preempted = {"__schedule", "preempt_schedule_common",
			   "_cond_resched"};
const chain k_dead = {"__schedule", "do_task_dead", "do_exit"};

/* ---- user tasks ------------------------------------------------------- */

const chain k_syscall_exit = {"ret_from_syscall"};

struct user_path {
	wait_path path;
	chain frames; /* without the ret_from_syscall frame */
	int nr;	      /* the 32-bit PowerPC syscall number */
};

// path_of() takes the first row that matches and falls back to row 0, so moving nanosleep from the
// front changes the fallback. A row's nr has to agree with the outermost sys_ function in its
// frames: the three rows ending in sys_read all have 3.
const user_path k_user_paths[] = {
	{wait_path::nanosleep,
	 {"__schedule", "schedule", "do_nanosleep", "hrtimer_nanosleep",
	  "sys_nanosleep"},
	 162},
	{wait_path::poll,
	 {"__schedule", "schedule", "schedule_hrtimeout_range_clock",
	  "do_sys_poll", "sys_poll"},
	 167},
	{wait_path::epoll,
	 {"__schedule", "schedule", "schedule_hrtimeout_range_clock", "ep_poll",
	  "do_epoll_wait", "sys_epoll_wait"},
	 238},
	{wait_path::futex,
	 {"__schedule", "schedule", "futex_wait_queue_me", "futex_wait",
	  "do_futex", "sys_futex"},
	 221},
	{wait_path::pipe_read,
	 {"__schedule", "schedule", "pipe_read", "vfs_read", "ksys_read",
	  "sys_read"},
	 3},
	{wait_path::wait4,
	 {"__schedule", "schedule", "do_wait", "kernel_wait4", "sys_wait4"},
	 114},
	{wait_path::select,
	 {"__schedule", "schedule", "schedule_hrtimeout_range_clock",
	  "do_select", "core_sys_select", "sys_select"},
	 142},
	{wait_path::socket_read,
	 {"__schedule", "schedule", "schedule_timeout", "wait_woken",
	  "sk_wait_data", "tcp_recvmsg", "inet_recvmsg", "sock_recvmsg",
	  "__sys_recvfrom", "sys_recvfrom"},
	 337},
	{wait_path::tty_read,
	 {"__schedule", "schedule", "schedule_timeout", "wait_woken",
	  "n_tty_read", "tty_read", "vfs_read", "ksys_read", "sys_read"},
	 3},
	{wait_path::page_cache,
	 {"__schedule", "schedule", "io_schedule", "wait_on_page_bit_common",
	  "generic_file_buffered_read", "generic_file_read_iter", "vfs_read",
	  "ksys_read", "sys_read"},
	 3},
	{wait_path::mutex,
	 {"__schedule", "schedule", "schedule_preempt_disabled", "__mutex_lock",
	  "__mutex_lock_slowpath", "mutex_lock", "path_openat", "do_filp_open",
	  "do_sys_openat2", "sys_openat"},
	 286},
};

/* The interruptible waits automatic picks from. */
const wait_path k_sleeps[] = {
	wait_path::nanosleep, wait_path::poll,	      wait_path::epoll,
	wait_path::futex,     wait_path::pipe_read,   wait_path::wait4,
	wait_path::select,    wait_path::socket_read, wait_path::tty_read,
};

const chain k_user_live = {"__handle_sysrq", "write_sysrq_trigger",
			   "proc_reg_write", "vfs_write",
			   "ksys_write",     "sys_write"};
// A runnable task that is off the CPU was preempted in the middle of work, so this chain enters
// __schedule through _cond_resched rather than through a wait. It ends in sys_write, which is why
// user_chains() records syscall 4 with it.
const chain k_user_running = {"__schedule",
			      "preempt_schedule_common",
			      "_cond_resched",
			      "generic_perform_write",
			      "generic_file_write_iter",
			      "vfs_write",
			      "ksys_write",
			      "sys_write"};
// Signals are handled on the way back to user mode, so no sys_ function is left on the stack and
// user_chains() records 0 as the number. The same holds for the traced chain.
const chain k_user_stopped = {"__schedule", "schedule",	 "do_signal_stop",
			      "get_signal", "do_signal", "do_notify_resume"};
const chain k_user_traced = {"__schedule", "schedule",	"ptrace_stop",
			     "get_signal", "do_signal", "do_notify_resume"};
const chain k_user_exited = {"__schedule", "do_task_dead", "do_exit",
			     "do_group_exit", "sys_exit_group"};

const user_path &path_of(wait_path p)
{
	for (const user_path &u : k_user_paths)
		if (u.path == p)
			return u;
	return k_user_paths[0];
}

/* ---- kernel threads --------------------------------------------------- */

const chain k_kthread_exit = {"kthread", "ret_from_kernel_thread"};

// kernel_chains() puts one of the inner parts in front of outer, so no inner part may repeat the
// frames of outer.
struct kthread_role {
	// Must not be empty in a k_roles row, because name_matches() reads its last character.
	const char *prefix; /* of the comm; a '/' ends a per-CPU name */
	chain outer;	    /* the thread function, kthread and the exit */
	// Also used for a preempted thread, behind the k_preempted frames.
	chain live;	    /* above the thread function while it works */
	chain wait;	    /* above it while it sleeps */
	chain blocked;	    /* above it in an uninterruptible wait, or
			       empty for the generic one */
};

const chain k_smpboot = {"smpboot_thread_fn", "kthread",
			 "ret_from_kernel_thread"};
const chain k_rescuer = {"rescuer_thread", "kthread", "ret_from_kernel_thread"};

const kthread_role k_roles[] = {
	{"kthreadd",
	 {"kthreadd", "ret_from_kernel_thread"},
	 {"kernel_clone", "kernel_thread", "create_kthread"},
	 k_sched,
	 {}},
	{"kworker/",
	 {"worker_thread", "kthread", "ret_from_kernel_thread"},
	 {"vmstat_update", "process_one_work"},
	 k_sched,
	 {"__schedule", "schedule", "schedule_preempt_disabled", "__mutex_lock",
	  "__mutex_lock_slowpath", "mutex_lock", "flush_to_ldisc",
	  "process_one_work"}},
	{"ksoftirqd/",
	 k_smpboot,
	 {"__do_softirq", "run_ksoftirqd"},
	 k_sched,
	 {}},
	{"migration/",
	 k_smpboot,
	 {"multi_cpu_stop", "cpu_stopper_thread"},
	 k_sched,
	 {}},
	{"cpuhp/",
	 k_smpboot,
	 {"cpuhp_invoke_callback", "cpuhp_thread_fun"},
	 k_sched,
	 {}},
	{"rcu_sched",
	 {"rcu_gp_kthread", "kthread", "ret_from_kernel_thread"},
	 {"force_qs_rnp", "rcu_gp_fqs_loop"},
	 {"__schedule", "schedule", "schedule_timeout", "rcu_gp_fqs_loop"},
	 {}},
	{"rcu_preempt",
	 {"rcu_gp_kthread", "kthread", "ret_from_kernel_thread"},
	 {"force_qs_rnp", "rcu_gp_fqs_loop"},
	 {"__schedule", "schedule", "schedule_timeout", "rcu_gp_fqs_loop"},
	 {}},
	{"khungtaskd",
	 {"watchdog", "kthread", "ret_from_kernel_thread"},
	 {"check_hung_uninterruptible_tasks"},
	 {"__schedule", "schedule", "schedule_timeout"},
	 {}},
	{"kswapd",
	 {"kswapd", "kthread", "ret_from_kernel_thread"},
	 {"shrink_node", "balance_pgdat"},
	 {"__schedule", "schedule", "kswapd_try_to_sleep"},
	 {}},
	{"jbd2/",
	 {"kjournald2", "kthread", "ret_from_kernel_thread"},
	 {"jbd2_journal_commit_transaction"},
	 k_sched,
	 {"__schedule", "schedule", "io_schedule", "bit_wait_io",
	  "__wait_on_bit", "out_of_line_wait_on_bit",
	  "jbd2_journal_commit_transaction"}},
	{"kdevtmpfs",
	 {"devtmpfsd", "kthread", "ret_from_kernel_thread"},
	 {"handle_create", "devtmpfs_work_loop"},
	 {"__schedule", "schedule", "devtmpfs_work_loop"},
	 {}},
	{"oom_reaper",
	 {"oom_reaper", "kthread", "ret_from_kernel_thread"},
	 {"oom_reap_task"},
	 k_sched,
	 {}},
	/* Workqueue rescuers. */
	{"rcu_gp", k_rescuer, {"process_one_work"}, k_sched, {}},
	{"rcu_par_gp", k_rescuer, {"process_one_work"}, k_sched, {}},
	{"mm_percpu_wq", k_rescuer, {"process_one_work"}, k_sched, {}},
	{"kblockd", k_rescuer, {"process_one_work"}, k_sched, {}},
	{"writeback", k_rescuer, {"process_one_work"}, k_sched, {}},
	{"netns", k_rescuer, {"process_one_work"}, k_sched, {}},
	{"kintegrityd", k_rescuer, {"process_one_work"}, k_sched, {}},
	{"ipv6_addrconf", k_rescuer, {"process_one_work"}, k_sched, {}},
};

// The empty prefix is never passed to name_matches(); role_of() returns this role only after the
// search fails. With live empty, a running thread of this role shows its thread function as the
// innermost frame.
const kthread_role k_generic_role = {
	"",
	{"kthread_worker_fn", "kthread", "ret_from_kernel_thread"},
	{},
	k_sched,
	{}};

const chain k_msleep = {"__schedule", "schedule", "schedule_timeout",
			"schedule_timeout_uninterruptible", "msleep"};

// Once the first n characters agree, comm[n] is at worst the terminator, so reading it stays
// inside the string. Only that one character is tested: "kswapd0" matches "kswapd" because comm[6]
// is '0', whatever comes after it.
bool name_matches(const char *comm, const char *prefix)
{
	size_t n = strlen(prefix);
	if (strncmp(comm, prefix, n) != 0)
		return false;
	/* A per-CPU prefix ends in '/'; any other name matches whole or
	 * with a number behind it ("kswapd0"), so that "rcu_gp" does not
	 * take "rcu_gp_worker" or the like. */
	return prefix[n - 1] == '/' || comm[n] == '\0' ||
	       (comm[n] >= '0' && comm[n] <= '9');
}

const kthread_role &role_of(const char *comm)
{
	for (const kthread_role &r : k_roles)
		if (name_matches(comm, r.prefix))
			return r;
	return k_generic_role;
}

/* ---- states ----------------------------------------------------------- */

enum class state_class {
	running,
	interruptible,
	uninterruptible,
	// The kernel's TASK_IDLE sleep, not a CPU's idle task, which choose_chains() sorts out by
	// idle_cpu before any state is looked at.
	idle,
	stopped,
	traced,
	parked,
	dead,
};

// The order of the tests decides when several bits are set. Death comes first, since an exited
// task may still carry any value in state.
state_class classify(int32_t state, int32_t exit_state)
{
	if ((exit_state & (k_exit_zombie | k_exit_dead)) ||
	    (state & k_task_dead))
		return state_class::dead;
	if (state == k_task_running)
		return state_class::running;
	// The whole mask is compared because the kernel builds TASK_IDLE from the uninterruptible bit
	// plus a no-load bit. A plain uninterruptible sleep has only one of them and goes on; testing
	// uninterruptible first would swallow the idle sleeps.
	if ((state & k_task_idle) == k_task_idle)
		return state_class::idle;
	// One bit is enough, so a state with further bits, such as 0x104, still counts as stopped.
	if (state & 0x4)
		return state_class::stopped;
	if (state & 0x8)
		return state_class::traced;
	if (state & k_task_parked)
		return state_class::parked;
	if (state & k_task_uninterruptible)
		return state_class::uninterruptible;
	// Also the answer for state bits that none of the tests above knows.
	return state_class::interruptible;
}

// Scatters neighbouring pids so that they do not walk through the wait paths in step. It depends
// on nothing but x, so a pid gets the same path in every run.
uint32_t mix(uint32_t x)
{
	x ^= x >> 16;
	x *= 0x7feb352du;
	x ^= x >> 15;
	x *= 0x846ca68bu;
	x ^= x >> 16;
	return x;
}

// The live chain is the same for every state; state and wait shape only saved, and syscall_nr goes
// with saved. A wait the caller names is used only for a sleeping task and is not checked against
// its state.
call_chains user_chains(const task_struct *t, wait_path wait)
{
	call_chains c;
	c.live = k_user_live + k_syscall_exit;
	state_class sc = classify(t->state, t->exit_state);
	switch (sc) {
	case state_class::running:
		c.saved = k_user_running + k_syscall_exit;
		c.syscall_nr = 4;
		return c;
	case state_class::stopped:
		c.saved = k_user_stopped + k_syscall_exit;
		c.syscall_nr = 0;
		return c;
	case state_class::traced:
		c.saved = k_user_traced + k_syscall_exit;
		c.syscall_nr = 0;
		return c;
	case state_class::dead:
		c.saved = k_user_exited + k_syscall_exit;
		c.syscall_nr = 234;
		return c;
	// Interruptible, uninterruptible, idle and parked tasks go on to a wait path.
	default:
		break;
	}
	if (wait == wait_path::automatic) {
		// The low bit picks between the two uninterruptible paths, the remainder among the nine
		// sleeps: h = 20 gives page_cache for an uninterruptible task and, as 20 % 9 is 2, epoll
		// for a sleeping group leader.
		uint32_t h = mix((uint32_t)t->pid);
		if (sc == state_class::uninterruptible)
			wait = h & 1 ? wait_path::mutex : wait_path::page_cache;
		else if (t->pid != t->tgid)
			/* Threads of a process mostly wait on a futex. */
			wait = wait_path::futex;
		else
			wait = k_sleeps[h % (sizeof(k_sleeps) /
					     sizeof(k_sleeps[0]))];
	}
	// automatic has been replaced by now; it has no row and would end in the fallback.
	const user_path &p = path_of(wait);
	c.saved = p.frames + k_syscall_exit;
	c.syscall_nr = p.nr;
	return c;
}

// syscall_nr keeps its default of -1, as a kernel thread entered by no syscall.
call_chains kernel_chains(const task_struct *t)
{
	call_chains c;
	const kthread_role &r = role_of(t->comm);
	c.live = r.live + r.outer;
	switch (classify(t->state, t->exit_state)) {
	case state_class::running:
		// For a kworker this gives __schedule, preempt_schedule_common, _cond_resched,
		// vmstat_update, process_one_work, worker_thread, kthread, ret_from_kernel_thread.
		c.saved = k_preempted + r.live + r.outer;
		break;
	case state_class::uninterruptible:
		c.saved = (r.blocked.empty() ? k_msleep : r.blocked) + r.outer;
		break;
	case state_class::parked:
		c.saved = chain{"__schedule", "schedule", "kthread_parkme"} +
			  r.outer;
		break;
	case state_class::dead:
		// The role's outer part is left out: the thread function has returned by the time
		// kthread() exits, so its frame is gone.
		c.saved = k_dead + k_kthread_exit;
		break;
	// Interruptible and idle sleeps, and also stopped or traced states, for which roles have no
	// chain of their own.
	default:
		c.saved = r.wait + r.outer;
		break;
	}
	return c;
}

// CPU 0 reaches the idle loop from the boot path through start_kernel, the others through
// start_secondary. Both chains share these outer frames and differ only from do_idle inwards.
call_chains idle_chains(int cpu)
{
	const chain boot =
		cpu == 0 ? chain{"cpu_startup_entry", "rest_init",
				 "start_kernel", "start_here"}
			 : chain{"cpu_startup_entry", "start_secondary",
				 "__secondary_start"};
	call_chains c;
	c.saved = chain{"__schedule", "schedule_idle", "do_idle"} + boot;
	c.live = chain{"arch_cpu_idle", "do_idle"} + boot;
	return c;
}

} // namespace

// idle_cpu is tested first and must be negative for any other task; for an idle task t, kind and
// wait are not read. Otherwise t must be valid, and wait matters only for user tasks.
call_chains choose_chains(const task_struct *t, task_kind kind, wait_path wait,
			  int idle_cpu)
{
	if (idle_cpu >= 0)
		return idle_chains(idle_cpu);
	if (kind == task_kind::kernel)
		return kernel_chains(t);
	return user_chains(t, wait);
}

} // namespace sim
