/* The task set of the simulated kernel: init_task and the idle tasks, the
 * process and thread-group lists, reference counting, the current task of
 * each CPU, and the kernel interface's task accessors.
 *
 * One mutex orders the builders (test thread) among themselves. The
 * accessors take no lock: the lists change only while no CPU runs core
 * code, and what may change at any time (reference counts, the freed
 * mark, the current tasks) is atomic. A task freed by its last put keeps
 * its structure until the next reset, so that a stale pointer is reported
 * as a use after free instead of faulting. */
#include "tasks.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "machine.h"
#include "sim_internal.h"
#include "stack_area.h"
#include "task_extra.h"

namespace sim
{

namespace
{

/* A generated task and the simulator's bookkeeping of it in one block:
 * a pass reads both for every thread, as a kernel reads one task_struct,
 * so they share cache lines instead of costing a miss each. */
struct task_block {
	// The extra pointer of the task leads to the member beside it, so a block must stay at the
	// address it was allocated at.
	task_struct task;
	task_extra extra;
};

struct registry {
	// Taken by reset, the add functions, release_task and walk_order; functions ending in _locked
	// expect it held.
	std::mutex lock;
	/* statics[0] is init_task; statics[n] the idle task of CPU n. */
	task_struct statics[KS_NR_CPUS];
	task_extra static_extras[KS_NR_CPUS];
	// Generated tasks, freed ones included; the blocks are deleted only by a reset.
	std::vector<task_block *> owned;
	// One above the highest pid handed out since the last reset.
	int next_pid = 1;
	std::atomic<size_t> freed_count{0};
	std::atomic<task_struct *> current[KS_NR_CPUS];
	std::atomic<bool> spinning[KS_NR_CPUS];
	/* Raised by every reset; a thread's own current task is valid only
	 * in the generation it was set in. */
	std::atomic<unsigned int> generation{0};
};

registry &reg();

// The current task of a thread that is not a simulated CPU, stamped with the reset generation it
// was set in.
struct thread_current_slot {
	task_struct *task = nullptr;
	unsigned int generation = 0;
};
thread_local thread_current_slot thread_current;

// Goes from the embedded link back to its task. This works for every node of the list, since the
// head is itself the link inside init_task.
task_struct *from_tasks(ks_list_head *link)
{
	return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(link) -
					       offsetof(task_struct, tasks));
}

task_struct *from_thread_group(ks_list_head *link)
{
	return reinterpret_cast<task_struct *>(
		reinterpret_cast<char *>(link) -
		offsetof(task_struct, thread_group));
}

// A link pointing at itself is both an empty list and an entry on no list.
void init_link(ks_list_head *h)
{
	h->next = h;
	h->prev = h;
}

// Adding before the head is adding at the tail of a circular list. The old tail is reached through
// head->prev, so that pointer must change last; changed earlier, entry would be linked to itself
// and the old tail left unjoined.
void link_tail(ks_list_head *entry, ks_list_head *head)
{
	entry->prev = head->prev;
	entry->next = head;
	head->prev->next = entry;
	head->prev = entry;
}

// Linking the entry to itself again ends a later walk from a released task at once, and makes a
// second unlink harmless.
void unlink(ks_list_head *entry)
{
	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
	init_link(entry);
}

void clear_extra(task_extra *x)
{
	x->kind = task_kind::user;
	x->wait = wait_path::automatic;
	x->idle_cpu = -1;
	x->is_static = false;
	x->linked = false;
	x->stack_base = 0;
	x->stack_live.store(false);
	x->freed.store(false);
	x->soft_locked.store(false);
	x->hung.store(false);
	x->softlockup_calls.store(0);
	x->ilockdep_calls.store(0);
	x->live_sp = 0;
	x->spin_sp = 0;
	x->saved.clear();
	x->live.clear();
}

// Cuts a long name to one byte less than the array; the memset beforehand supplies the terminating
// zero.
void set_comm(task_struct *t, const std::string &comm)
{
	memset(t->comm, 0, sizeof(t->comm));
	memcpy(t->comm, comm.data(),
	       comm.size() < sizeof(t->comm) - 1 ? comm.size()
						 : sizeof(t->comm) - 1);
}

// Call this last when filling a task: lay_task_stack reads the pid, tgid, kind, wait path and idle
// CPU, and the abort message prints comm.
void give_stack(task_struct *t)
{
	uint32_t base = alloc_stack();
	if (!base) {
		fprintf(stderr, "sim: out of kernel stacks for %s\n", t->comm);
		abort();
	}
	// lay_task_stack takes the base from here, so it must be stored before that call.
	t->extra->stack_base = base;
	t->extra->stack_live.store(true);
	lay_task_stack(t);
}

void init_static_locked(registry &r, int cpu)
{
	task_struct *t = &r.statics[cpu];
	task_extra *x = &r.static_extras[cpu];
	clear_extra(x);
	x->kind = task_kind::kernel;
	x->idle_cpu = cpu;
	x->is_static = true;
	// Only init_task counts as linked: it heads the process list, while the other idle tasks are
	// on no list.
	x->linked = cpu == 0;
	t->extra = x;
	t->pid = 0;
	t->tgid = 0;
	set_comm(t, "swapper/" + std::to_string(cpu));
	t->state = k_task_running;
	t->exit_state = 0;
	t->policy = k_sched_normal;
	t->cpu = (unsigned int)cpu;
	t->flags = k_pf_kthread | k_pf_idle;
	t->usage.store(1);
	init_link(&t->tasks);
	init_link(&t->thread_group);
	give_stack(t);
}

// Returns the references callers still held, beyond the one the set holds on each linked task. A
// linked task with usage 3 adds 2, a released one with usage 1 adds 1, and a freed one adds
// nothing. All counting comes before the deletes and before the static tasks get usage 1 again.
size_t reset_locked(registry &r)
{
	size_t dropped = 0;
	for (task_block *b : r.owned) {
		task_struct *t = &b->task;
		task_extra *x = &b->extra;
		if (!x->freed.load()) {
			int held_by_set = x->linked ? 1 : 0;
			int usage = t->usage.load();
			if (usage > held_by_set)
				dropped += (size_t)(usage - held_by_set);
		}
		delete b;
	}
	r.owned.clear();
	for (task_struct &t : r.statics) {
		int usage = t.usage.load();
		// On the first reset, run while the registry is being built, the static tasks have no
		// extra yet.
		if (t.extra && usage > 1)
			dropped += (size_t)(usage - 1);
	}
	// Must precede the loop below, which allocates new stacks for the idle tasks.
	free_all_stacks();
	// Makes every thread's own current task stale, since it may point into a block just deleted.
	r.generation.fetch_add(1);
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++)
		init_static_locked(r, cpu);
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
		r.current[cpu].store(&r.statics[cpu]);
		r.spinning[cpu].store(false);
	}
	r.next_pid = 1;
	r.freed_count.store(0);
	return dropped;
}

// Built on first use. The initialiser passes the new registry to reset_locked directly, because
// calling reg() from inside would re-enter the initialisation of this static.
registry &reg()
{
	/* Never destroyed: CPU threads may look at tasks while the process
	 * exits. */
	static registry *r = [] {
		auto *made = new registry();
		std::lock_guard<std::mutex> guard(made->lock);
		reset_locked(*made);
		return made;
	}();
	return *r;
}

// Builds one task, with leader null for a task that leads its own group. The caller holds the
// lock.
task_struct *add_task_locked(registry &r, const task_spec &spec,
			     task_struct *leader, task_kind kind)
{
	auto *b = new task_block();
	task_struct *t = &b->task;
	task_extra *x = &b->extra;
	t->extra = x;
	x->kind = kind;
	x->wait = spec.wait;
	x->soft_locked.store(spec.soft_locked);
	x->hung.store(spec.hung);

	// A positive pid in the spec is taken as given, otherwise the next free one is used. With
	// next_pid 1, a spec asking for 100 moves it to 101; a later spec asking for 50 gets 50 and
	// leaves it at 101.
	t->pid = spec.pid > 0 ? spec.pid : r.next_pid;
	if (t->pid >= r.next_pid)
		r.next_pid = t->pid + 1;
	t->tgid = leader ? leader->tgid : t->pid;
	set_comm(t, spec.comm);
	t->state = spec.state;
	t->exit_state = spec.exit_state;
	t->policy = spec.policy;
	t->cpu = spec.cpu;
	t->flags = spec.flags | (kind == task_kind::kernel ? k_pf_kthread : 0);
	t->usage.store(1);
	init_link(&t->tasks);
	init_link(&t->thread_group);

	// Everything the stack layout depends on is set by now.
	give_stack(t);
	if (spec.stack_released) {
		/* Gone as a dead task's stack is: ksp still points into it. */
		free_stack(x->stack_base);
		// Also keeps free_task from freeing the same stack a second time.
		x->stack_live.store(false);
		// regs points into the stack area itself, so it cannot outlive the stack as the plain
		// number in ksp can.
		t->thread.regs = nullptr;
	}

	// Only leaders go on the process list. A further thread is reached through its leader's
	// thread_group, and its own tasks link stays pointing at itself.
	if (leader)
		link_tail(&t->thread_group, &leader->thread_group);
	else
		link_tail(&t->tasks, &r.statics[0].tasks);
	x->linked = true;
	r.owned.push_back(b);
	return t;
}

// Reached from the put that takes usage from 1 to 0. It marks the task and gives back its stack,
// but leaves the block to the next reset.
void free_task(task_struct *t)
{
	task_extra *x = t->extra;
	if (x->is_static) {
		sim_bug("BUG: the last reference to %s/%d was dropped; it is "
			"never freed\n",
			t->comm, t->pid);
		return;
	}
	// The set's own reference goes only after release_task has cleared linked, so someone has put
	// a reference they did not hold. The task is still freed after the report.
	if (x->linked)
		sim_bug("BUG: %s/%d freed while still on the task list\n",
			t->comm, t->pid);
	x->freed.store(true);
	// The exchange lets the stack be freed once at most, and skips one already released when the
	// task was built.
	if (x->stack_live.exchange(false))
		free_stack(x->stack_base);
	reg().freed_count.fetch_add(1);
}

} // namespace

/* ---- helpers of the task part ------------------------------------------ */

task_struct *current_here()
{
	// A simulated CPU uses its slot in the registry; any other thread uses its thread-local slot.
	registry &r = reg();
	int cpu = sim_this_cpu();
	if (cpu >= 0 && cpu < KS_NR_CPUS)
		return r.current[cpu].load(std::memory_order_acquire);
	// Set before the last reset, so the pointer is dropped rather than handed out.
	if (thread_current.generation != r.generation.load())
		return nullptr;
	return thread_current.task;
}

// False only for null. A freed task is reported yet still returns true, because its structure
// stays readable until the next reset; callers therefore go on to return its real fields.
bool task_usable(const task_struct *t, const char *what)
{
	if (!t) {
		sim_bug("BUG: Kernel NULL pointer dereference on read at "
			"0x00000000 (%s)\n",
			what);
		return false;
	}
	if (t->extra->freed.load(std::memory_order_acquire))
		sim_bug("BUG: KASAN: use-after-free in %s on %s/%d\n", what,
			t->comm, t->pid);
	return true;
}

bool task_has_stack(const task_struct *t)
{
	return t->extra->stack_live.load(std::memory_order_acquire) &&
	       !t->extra->freed.load(std::memory_order_acquire);
}

/* ---- building ---------------------------------------------------------- */

size_t reset_tasks()
{
	registry &r = reg();
	std::lock_guard<std::mutex> guard(r.lock);
	return reset_locked(r);
}

// The thread count includes the leader: 4 makes a leader and three more, and 1 or less makes the
// leader alone.
task_struct *add_process(const task_spec &spec, int threads)
{
	registry &r = reg();
	std::lock_guard<std::mutex> guard(r.lock);
	task_struct *leader = add_task_locked(r, spec, nullptr, spec.kind);
	task_spec other = spec;
	// Lets each further thread draw its own pid. On a fresh set, a leader asking for 100 is
	// followed by 101, 102 and so on.
	other.pid = 0;
	for (int i = 1; i < threads; i++)
		add_task_locked(r, other, leader, spec.kind);
	return leader;
}

// The kind comes from the leader; the one in the spec is ignored.
task_struct *add_thread(task_struct *leader, const task_spec &spec)
{
	registry &r = reg();
	std::lock_guard<std::mutex> guard(r.lock);
	return add_task_locked(r, spec, leader, leader->extra->kind);
}

task_struct *add_kernel_thread(const task_spec &spec)
{
	registry &r = reg();
	std::lock_guard<std::mutex> guard(r.lock);
	return add_task_locked(r, spec, nullptr, task_kind::kernel);
}

// Takes a task off the lists and drops the set's reference to it. Releasing a leader releases its
// whole group, while any other thread goes alone. Null, static and already released tasks are
// ignored, so the set's reference is dropped once.
void release_task(task_struct *t)
{
	registry &r = reg();
	std::vector<task_struct *> gone;
	{
		std::lock_guard<std::mutex> guard(r.lock);
		if (!t || t->extra->is_static || !t->extra->linked)
			return;
		if (t->pid == t->tgid) {
			// The group is collected before anything is unlinked, since unlink resets the next
			// pointers this walk follows.
			ks_list_head *link = t->thread_group.next;
			while (link != &t->thread_group) {
				gone.push_back(from_thread_group(link));
				link = link->next;
			}
			unlink(&t->tasks);
		}
		gone.insert(gone.begin(), t);
		for (task_struct *g : gone) {
			unlink(&g->thread_group);
			g->extra->linked = false;
			// A CPU still running the task falls back to its idle task. The compare-exchange
			// leaves a CPU alone if its current task is a different one.
			for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
				task_struct *expected = g;
				r.current[cpu].compare_exchange_strong(
					expected, &r.statics[cpu]);
			}
		}
	}
	// Done after the lock is dropped, so the interrupt point and any freeing inside the put run
	// without it. A task someone else still references survives this.
	for (task_struct *g : gone)
		kern_put_task_struct(g);
}

// Leaders in the order they were added, each followed by its threads; init_task is left out. The
// result is a copy, so the caller may release tasks while going through it.
std::vector<task_struct *> walk_order()
{
	registry &r = reg();
	std::lock_guard<std::mutex> guard(r.lock);
	std::vector<task_struct *> order;
	ks_list_head *head = &r.statics[0].tasks;
	for (ks_list_head *p = head->next; p != head; p = p->next) {
		task_struct *leader = from_tasks(p);
		order.push_back(leader);
		for (ks_list_head *q = leader->thread_group.next;
		     q != &leader->thread_group; q = q->next)
			order.push_back(from_thread_group(q));
	}
	return order;
}

task_struct *init_task()
{
	return &reg().statics[0];
}

task_struct *idle_task(int cpu)
{
	if (cpu < 0 || cpu >= KS_NR_CPUS)
		return nullptr;
	return &reg().statics[cpu];
}

// Gives the first match in walk order. Idle tasks and released tasks are not in the walk and are
// not found.
task_struct *find_task(int pid)
{
	for (task_struct *t : walk_order())
		if (t->pid == pid)
			return t;
	return nullptr;
}

/* ---- current tasks ------------------------------------------------------ */

void set_current(int cpu, task_struct *t)
{
	if (cpu < 0 || cpu >= KS_NR_CPUS)
		return;
	reg().current[cpu].store(t, std::memory_order_release);
}

task_struct *current_on(int cpu)
{
	if (cpu < 0 || cpu >= KS_NR_CPUS)
		return nullptr;
	return reg().current[cpu].load(std::memory_order_acquire);
}

// Has no effect on what current_here returns on a simulated CPU, which looks in the registry
// instead.
void set_thread_current(task_struct *t)
{
	thread_current.task = t;
	thread_current.generation = reg().generation.load();
}

/* ---- looking at a task -------------------------------------------------- */

int task_usage(const task_struct *t)
{
	return t->usage.load();
}

bool task_freed(const task_struct *t)
{
	return t->extra->freed.load();
}

size_t tasks_freed()
{
	return reg().freed_count.load();
}

unsigned int softlockup_calls(const task_struct *t)
{
	return t->extra->softlockup_calls.load();
}

unsigned int ilockdep_calls(const task_struct *t)
{
	return t->extra->ilockdep_calls.load();
}

void set_soft_locked(task_struct *t, bool on)
{
	t->extra->soft_locked.store(on);
}

void set_hung(task_struct *t, bool on)
{
	t->extra->hung.store(on);
}

// 0 once the stack is released or the task freed; stack_top and poke_stack rely on that.
uint32_t stack_base(const task_struct *t)
{
	return task_has_stack(t) ? t->extra->stack_base : 0;
}

uint32_t stack_top(const task_struct *t)
{
	uint32_t base = stack_base(t);
	return base ? base + k_thread_size : 0;
}

// The frames as they were laid, still returned after the stack is gone or ksp or its words are
// changed.
std::vector<laid_frame> saved_frames(const task_struct *t)
{
	return t->extra->saved;
}

std::vector<laid_frame> live_frames(const task_struct *t)
{
	return t->extra->live;
}

uint32_t live_sp(const task_struct *t)
{
	return t->extra->live_sp;
}

uint32_t spin_sp(const task_struct *t)
{
	return t->extra->spin_sp;
}

void set_ksp(task_struct *t, unsigned long ksp)
{
	t->thread.ksp = ksp;
}

// Writes only within the task's own live stack. With 8192 bytes the last accepted address is base
// + 8188, where a whole word still fits.
bool poke_stack(task_struct *t, uint32_t addr, uint32_t value)
{
	uint32_t base = stack_base(t);
	if (!base || addr < base || addr > base + k_thread_size - 4)
		return false;
	return stack_write_word(addr, value);
}

bool peek_stack(uint32_t addr, uint32_t *value)
{
	return stack_read_word(addr, value);
}

void set_cpu_spinning(int cpu, bool spinning)
{
	if (cpu >= 0 && cpu < KS_NR_CPUS)
		reg().spinning[cpu].store(spinning);
}

// The frame belongs to the calling thread and is overwritten by its next call, so copy it to keep
// it.
const pt_regs *interrupted_frame(int cpu)
{
	thread_local pt_regs frame;
	if (cpu < 0 || cpu >= KS_NR_CPUS)
		return nullptr;
	registry &r = reg();
	// A CPU counts as spinning if marked so here or if the machine reports it hung.
	bool spinning = r.spinning[cpu].load() || is_hung(cpu);
	fill_interrupted_frame(&frame, r.current[cpu].load(), cpu, spinning);
	return &frame;
}

} // namespace sim

static_assert(sizeof(struct pt_regs) == sizeof(struct ks_frame),
	      "pt_regs is the 44-word frame");
static_assert(offsetof(struct pt_regs, gpr) == offsetof(struct ks_frame, gpr) &&
		      offsetof(struct pt_regs, nip) ==
			      offsetof(struct ks_frame, nip) &&
		      offsetof(struct pt_regs, link) ==
			      offsetof(struct ks_frame, link) &&
		      offsetof(struct pt_regs, trap) ==
			      offsetof(struct ks_frame, trap) &&
		      offsetof(struct pt_regs, result) ==
			      offsetof(struct ks_frame, result),
	      "pt_regs words in the order of ks_frame");

/* ---- the kernel interface ----------------------------------------------- */

const struct pt_regs *sim_interrupted_frame(int cpu)
{
	return sim::interrupted_frame(cpu);
}

// Like the accessors below, passes an interrupt point before looking at any state, so what happens
// there is already visible to the read.
struct task_struct *kern_init_task(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::init_task();
}

struct task_struct *kern_current(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::current_here();
}

struct task_struct *curr_task(int cpu)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::current_on(cpu);
}

// The list is circular: after the last leader comes init_task, which is where a walk should stop.
// A released leader yields itself.
struct task_struct *kern_next_task(struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!sim::task_usable(t, "kern_next_task"))
		return nullptr;
	return sim::from_tasks(t->tasks.next);
}

// Circular too, without a separate head: a single-threaded task yields itself, and a walk ends on
// returning to its starting thread.
struct task_struct *kern_next_thread(struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!sim::task_usable(t, "kern_next_thread"))
		return nullptr;
	return sim::from_thread_group(t->thread_group.next);
}

int kern_task_pid(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_pid") ? t->pid : 0;
}

int kern_task_tgid(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_tgid") ? t->tgid : 0;
}

// An empty string rather than null, so the result can be printed unchecked.
const char *kern_task_comm(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_comm") ? t->comm : "";
}

int32_t kern_task_state(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_state") ? t->state : 0;
}

int32_t kern_task_exit_state(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_exit_state") ? t->exit_state : 0;
}

unsigned int kern_task_policy(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_policy") ? t->policy : 0;
}

unsigned int kern_task_cpu(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_cpu") ? t->cpu : 0;
}

unsigned int kern_task_flags(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_flags") ? t->flags : 0;
}

// Still gives the old value when the stack is gone, unlike kern_task_regs; callers need their own
// check before following it.
unsigned long kern_task_ksp(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::task_usable(t, "kern_task_ksp") ? t->thread.ksp : 0;
}

struct pt_regs *kern_task_regs(const struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!sim::task_usable(t, "kern_task_regs"))
		return nullptr;
	/* A freed task's frame went with its stack. */
	return sim::task_has_stack(t) ? t->thread.regs : nullptr;
}

void kern_get_task_struct(struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!t) {
		// Called only for its null report.
		sim::task_usable(t, "kern_get_task_struct");
		return;
	}
	// The old count decides: 1 becomes 2, while 0 is put back to 0 and reported, so a freed task
	// does not come back to life.
	if (t->usage.fetch_add(1, std::memory_order_acq_rel) <= 0) {
		t->usage.fetch_sub(1, std::memory_order_acq_rel);
		sim_bug("refcount_t: addition on 0; use-after-free.\n");
	}
}

void kern_put_task_struct(struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!t) {
		sim::task_usable(t, "kern_put_task_struct");
		return;
	}
	// Of several puts at once, only the one that sees 1 frees the task. From 2 nothing more
	// happens; from 0 the count is restored and the underflow reported.
	int before = t->usage.fetch_sub(1, std::memory_order_acq_rel);
	if (before <= 0) {
		t->usage.fetch_add(1, std::memory_order_acq_rel);
		sim_bug("refcount_t: underflow; use-after-free.\n");
		return;
	}
	if (before == 1)
		sim::free_task(t);
}
