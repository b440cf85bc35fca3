/* The simulated kernel's tasks: the task_struct and pt_regs the kernel
 * interface hands the core (opaque there), and the C++ side tests use to
 * build the task set, choose what runs on each CPU and look at what was
 * laid down.
 *
 * The model follows Linux:
 *
 * - init_task (pid 0, "swapper/0", CPU 0's idle task) heads the process
 *   list, linked through each process leader's tasks link; the threads of
 *   a process are linked through thread_group, a circular list without a
 *   separate head, leader first. A thread that is no leader has a tasks
 *   link pointing to itself. init_task is never a thread of another
 *   process. The idle tasks of the other CPUs ("swapper/N", pid 0) are on
 *   no list, as in Linux.
 *
 * - Every task has an 8 KiB kernel stack (stack_area.h) with PowerPC
 *   32-bit frames laid down: at each frame's stack pointer the back chain
 *   (the caller's frame, 0 at the outermost) and at +4 the saved return
 *   address, into the functions of the symbol table (symbols.h).
 *   thread.ksp is the innermost frame of the chain the task sleeps in
 *   (the "saved" chain). A second chain (the "live" one) is where the
 *   task runs when it is current and the caller asks for its own stack
 *   position; it shares the outer frames with the saved chain. Below it
 *   lies one frame of sim_cpu_spin, where a hung CPU is caught. User
 *   processes carry a pt_regs frame at the top of the stack (thread.regs,
 *   the syscall they sleep in, saved on entry from user space: gpr1 is
 *   the user stack pointer, outside any kernel stack); kernel threads
 *   have thread.regs NULL.
 *
 * - A reference count starts at 1, held by the task set. release_task()
 *   takes a task off the lists and drops that reference; the put that
 *   drops the last reference frees the task: its stack is unmapped and any
 *   later use of the task is reported as a BUG (the structure itself is
 *   kept until reset_tasks(), so a stale pointer never faults).
 *
 * - The current task of each CPU is that CPU's idle task until set; NULL
 *   is allowed. On a thread that is no CPU, kern_current() is the task
 *   given by set_thread_current() for that thread (NULL by default).
 *
 * The set is built and changed from one test thread while no CPU runs
 * core code; the machine's hand-over of work orders it before what the
 * CPUs read. Reference counts and the current tasks may change at any
 * time. */
#ifndef SIM_TASKS_H
#define SIM_TASKS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ks_frame.h"
#include "ks_list.h"
#include "ks_types.h"

/* The 44 words of a 32-bit PowerPC register frame, nothing more: the
 * core's own view of it is the whole of the simulated kernel's. */
struct pt_regs : ks_frame {
};

namespace sim
{
struct task_extra;
}

struct thread_struct {
	unsigned long ksp;
	struct pt_regs *regs;
};

struct task_struct {
	int pid;
	int tgid;
	char comm[16];
	int32_t state;
	int32_t exit_state;
	unsigned int policy;
	unsigned int cpu;
	unsigned int flags;
	struct thread_struct thread;
	struct ks_list_head tasks;
	struct ks_list_head thread_group;
	std::atomic<int> usage;
	/* The simulator's own bookkeeping of this task. */
	sim::task_extra *extra;
};

namespace sim
{

/* Task states and exit states as Linux 5.10 numbers them. */
constexpr int32_t k_task_running = 0x0;
constexpr int32_t k_task_interruptible = 0x1;
constexpr int32_t k_task_uninterruptible = 0x2;
constexpr int32_t k_task_stopped = 0x104; /* TASK_WAKEKILL | __TASK_STOPPED */
constexpr int32_t k_task_traced = 0x108;  /* TASK_WAKEKILL | __TASK_TRACED */
constexpr int32_t k_exit_dead = 0x10;
constexpr int32_t k_exit_zombie = 0x20;
constexpr int32_t k_task_parked = 0x40;
constexpr int32_t k_task_dead = 0x80;
constexpr int32_t k_task_idle = 0x402; /* TASK_UNINTERRUPTIBLE | TASK_NOLOAD */

/* Scheduling policies. */
constexpr unsigned int k_sched_normal = 0;
constexpr unsigned int k_sched_fifo = 1;
constexpr unsigned int k_sched_rr = 2;
constexpr unsigned int k_sched_batch = 3;
constexpr unsigned int k_sched_idle = 5;

/* Task flags. */
constexpr unsigned int k_pf_idle = 0x00000002;
constexpr unsigned int k_pf_exiting = 0x00000004;
constexpr unsigned int k_pf_wq_worker = 0x00000020;
constexpr unsigned int k_pf_kthread = 0x00200000;

enum class task_kind {
	user,	/* has a pt_regs frame; frames end in ret_from_syscall */
	kernel, /* PF_KTHREAD, no pt_regs; frames end in
		   ret_from_kernel_thread */
};

/* What a sleeping user task waits in (kernel threads take theirs from
 * their name: kworker/, ksoftirqd/, migration/, rcu_, kswapd, jbd2/...).
 * automatic picks one that fits the state. */
enum class wait_path {
	automatic,
	nanosleep,
	poll,
	epoll,
	futex,
	pipe_read,
	wait4,
	select,
	socket_read,
	tty_read,
	page_cache, /* uninterruptible: waiting for a page being read */
	mutex,	    /* uninterruptible: waiting for a mutex */
};

struct task_spec {
	std::string comm; /* cut to 15 characters */
	task_kind kind = task_kind::user;
	int32_t state = k_task_interruptible;
	int32_t exit_state = 0;
	unsigned int policy = k_sched_normal;
	unsigned int cpu = 0;
	/* Added to what the kind implies (PF_KTHREAD for kernel). */
	unsigned int flags = 0;
	/* 0: the next free pid. */
	int pid = 0;
	wait_path wait = wait_path::automatic;
	/* show_softlockup_info() / show_ilockdep_info() report it. */
	bool soft_locked = false;
	bool hung = false;
	/* The stack is already gone, as for a task that has died: ksp
	 * still points where it was, thread.regs is NULL, the stack printer
	 * and the trace print nothing for it. */
	bool stack_released = false;
};

/* Back to init_task and the idle tasks alone, each CPU running its idle
 * task, pids from 1 again, stacks from the bottom of the area again.
 * Every task built before is gone, also those a test or the core still
 * holds a reference on; returns how many such references were dropped
 * (0 when every get was matched by a put). Only while no CPU runs. */
size_t reset_tasks();

/* A process whose leader is built from spec, with threads - 1 more
 * threads of the same spec (and comm); returns the leader. */
task_struct *add_process(const task_spec &spec, int threads = 1);
/* One more thread of leader's process, at the end of its thread group. */
task_struct *add_thread(task_struct *leader, const task_spec &spec);
/* A kernel thread (its own process), whatever spec.kind says. */
task_struct *add_kernel_thread(const task_spec &spec);

/* A set of about `threads` threads (exactly that many, besides init_task
 * and the idle tasks), deterministic for a seed: systemd and kthreadd,
 * kernel threads (per-CPU ones for cpus CPUs, workers, RCU, kswapd,
 * jbd2...) and user processes with 1 to 8 threads; states mostly S, some
 * R, D, I (TASK_IDLE) and parked, a few zombies and stopped processes;
 * some real-time and batch policies; at least one soft-locked R thread
 * and one hung D thread once threads >= 8. Resets the set first. Returns
 * every thread in the order the task walk visits them. */
std::vector<task_struct *> generate_task_set(size_t threads, uint64_t seed,
					     unsigned int cpus = 4);

/* Takes the task off the lists (a leader with its whole process) and
 * drops the set's reference on each; a CPU running it runs its idle task
 * from then on. */
void release_task(task_struct *t);

/* Every thread on the process list in task-walk order (init_task not
 * included): the process leaders in list order, each followed by its
 * other threads. */
std::vector<task_struct *> walk_order();

task_struct *init_task();
/* The idle task of cpu (init_task for CPU 0); null for a bad cpu. */
task_struct *idle_task(int cpu);
/* The task a pid names on the process list, or null. */
task_struct *find_task(int pid);

/* ---- current tasks ---------------------------------------------------- */

/* What curr_task(cpu) and, on that CPU, kern_current() answer. */
void set_current(int cpu, task_struct *t);
task_struct *current_on(int cpu);
/* kern_current() on the calling thread when it is no CPU. */
void set_thread_current(task_struct *t);

/* ---- looking at a task ------------------------------------------------ */

int task_usage(const task_struct *t);
bool task_freed(const task_struct *t);
/* Tasks freed by their last put since the last reset. */
size_t tasks_freed();
unsigned int softlockup_calls(const task_struct *t);
unsigned int ilockdep_calls(const task_struct *t);
void set_soft_locked(task_struct *t, bool on);
void set_hung(task_struct *t, bool on);

/* ---- the stack -------------------------------------------------------- */

/* One frame as it was laid down: its stack pointer, the return address
 * at sp + 4 and the function that address lies in. */
struct laid_frame {
	uint32_t sp;
	uint32_t lr;
	std::string function;
};

/* Base (lowest address) and top (base + 8 KiB) of the task's stack; 0
 * for a task whose stack is released or freed. */
uint32_t stack_base(const task_struct *t);
uint32_t stack_top(const task_struct *t);
/* The chains from thread.ksp as built (not as ksp says now) and from the
 * live position, innermost first, down to the outermost frame. */
std::vector<laid_frame> saved_frames(const task_struct *t);
std::vector<laid_frame> live_frames(const task_struct *t);
/* Where the task runs when it is current, and the sim_cpu_spin frame
 * below it. */
uint32_t live_sp(const task_struct *t);
uint32_t spin_sp(const task_struct *t);

/* Overwrites the saved stack pointer (garbage, 0, an unmapped address
 * such as unmapped_stack_address() in stack_area.h...). */
void set_ksp(task_struct *t, unsigned long ksp);
/* Writes one word of the task's stack; false when addr is not inside it. */
bool poke_stack(task_struct *t, uint32_t addr, uint32_t value);
/* Reads one word of any allocated stack; false when there is none. */
bool peek_stack(uint32_t addr, uint32_t *value);

/* ---- the frame a fast interrupt saves --------------------------------- */

/* Marks cpu as caught in a spin loop (the frame names sim_cpu_spin), in
 * addition to the machine's own hung CPUs. */
void set_cpu_spinning(int cpu, bool spinning);
/* What sim_interrupted_frame(cpu) gives: the live registers of the task
 * current on cpu. */
const pt_regs *interrupted_frame(int cpu);

} // namespace sim

#endif /* SIM_TASKS_H */
