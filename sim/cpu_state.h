/* The state of one simulated CPU and of the machine that holds them, shared
 * by the parts of the machine (CPU threads, cross-CPU calls, fast
 * interrupt, preemption, locks, allocator). Nothing outside the machine's
 * own files includes this; everyone else goes through machine.h or the
 * kernel interface.
 *
 * Each CPU is one thread. Its interrupt state (preempt count, interrupts
 * disabled, interrupt depths) is changed only by that thread, but tests
 * read it from elsewhere, hence the atomics with relaxed order. Queues are
 * handed between threads under the CPU's own mutex. */
#ifndef SIM_CPU_STATE_H
#define SIM_CPU_STATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ks_frame.h"
#include "sim_internal.h"

namespace sim
{

/* The kernel's preempt_count layout: preemption depth in the low byte,
 * hard interrupts from bit 16, NMI-class interrupts (the fast interrupt)
 * from bit 20. A fast interrupt also counts as a hard interrupt, as
 * nmi_enter() does. */
constexpr unsigned k_hardirq_offset = 1u << 16;
constexpr unsigned k_nmi_offset = 1u << 20;

/* Nesting of fast interrupts one CPU can hold frames for; one beyond this
 * stays pending until an outer handler has returned. */
constexpr int k_fiq_max_depth = 8;

/* The completion a waiting run_on() sleeps on. */
struct work_completion {
	std::mutex lock;
	std::condition_variable done_cv;
	bool done = false;
	bool cancelled = false;
};

struct work_item {
	std::function<void()> fn;
	std::shared_ptr<work_completion> completion; /* null: nobody waits */
};

/* One queued cross-CPU call. remaining counts the CPUs still to run it
 * when the sender waits; it outlives a sender that gave up. */
struct cross_call {
	void (*fn)(void *);
	void *info;
	std::shared_ptr<std::atomic<int>> remaining;
	/* The sending CPU's slot for this target, released when the target
	 * takes the call; null from a thread that is no CPU. */
	std::atomic<bool> *slot = nullptr;
	/* The module code fn belongs to (sim_module_text() at the send), 0
	 * when none was loaded. */
	unsigned long text = 0;
};

struct cpu_state {
	int id = -1;
	/* false for the stand-in state of a thread that is no CPU */
	bool real = false;
	std::thread thread;

	/* Interrupt state, written by the CPU's own thread. */
	std::atomic<int> preempt_depth{0};
	std::atomic<int> hardirq_depth{0};
	std::atomic<int> fiq_depth{0};
	std::atomic<bool> irqs_off{false};

	/* What the interrupt point acts on. Whoever makes one of the first
	 * four non-zero raises attention afterwards (raise_attention), so
	 * that the point, which runs on every host call, reads one word
	 * while nothing is pending, as a kernel pays nothing for an
	 * interrupt that does not come. */
	std::atomic<int> fiq_pending{0};
	std::atomic<int> calls_queued{0};
	std::atomic<bool> hung{false};
	std::atomic<unsigned> arm_countdown{0};
	std::atomic<int> arm_kind{SIM_POINT_CALL};
	std::atomic<unsigned> attention{0};

	std::atomic<unsigned long> fiqs_taken{0};
	std::atomic<unsigned long> calls_taken{0};
	/* The kernel's per-CPU call data: one slot per target CPU, held from
	 * sending a call until the target takes it. A CPU that sends again to
	 * a target that has not taken its last call waits for the slot, as
	 * csd_lock() does. */
	std::atomic<bool> call_slot_busy[KS_NR_CPUS] = {};
	/* One saved frame per fast-interrupt depth, and whether the host
	 * saved one at that depth (fiq_get_regs() gives null where not). */
	ks_frame fiq_frames[k_fiq_max_depth] = {};
	bool fiq_frame_saved[k_fiq_max_depth] = {};
	/* Fast interrupts still to come that find no frame to save. */
	std::atomic<int> frameless_fiqs{0};

	/* Guarded by lock. */
	std::mutex lock;
	std::condition_variable wake;
	std::deque<work_item> work;
	std::deque<cross_call> calls;
	bool idle = false;     /* waiting in the idle loop, nothing to do */
	bool spinning = false; /* hung, waiting in the spin loop */
	bool stop = false;     /* the machine is being destroyed */
};

struct machine {
	cpu_state cpus[KS_NR_CPUS];
	bool online[KS_NR_CPUS] = {};
	unsigned int online_count = 0;
	/* One above the highest possible CPU (machine_config). */
	int nr_cpu_ids = KS_NR_CPUS;
	std::atomic<int> threads_running{0};
};

/* The machine the interface functions act on, or null. */
machine *active_machine();
/* The calling thread's CPU, or null on a thread that is no CPU. */
cpu_state *this_cpu_state();
/* The calling thread's CPU, or the thread's own stand-in state (not a
 * CPU: real is false) that keeps preemption and interrupt bookkeeping
 * consistent for code run on a test thread. */
cpu_state *context_state();
/* Online CPU cpu of the active machine, or null. */
cpu_state *online_cpu_state(int cpu);

/* The kernel-style preempt_count() of c. */
unsigned int preempt_count_of(const cpu_state *c);
/* in_interrupt(): a cross-CPU call or a fast interrupt is running. */
bool in_interrupt_context(const cpu_state *c);

/* Tells c's interrupt point to look at what is pending: called after
 * fiq_pending, calls_queued, hung or arm_countdown was made non-zero. The
 * release pairs with the point's acquire, so the point that sees the word
 * also sees what was made pending. */
inline void raise_attention(cpu_state *c)
{
	c->attention.store(1, std::memory_order_release);
}

/* Wakes c's thread from its idle or spin wait. Called after something
 * was queued for c, which also tells quiesce() that work appeared. */
void kick_cpu(cpu_state *c);

/* Taking what is pending at an interrupt point (smp_call.cpp, fiq.cpp). */
void take_cross_calls(cpu_state *c);
void take_fast_interrupts(cpu_state *c);
/* Counts an interrupt point of the given kind against an armed fast
 * interrupt and makes it pending when the count is reached. */
void count_armed_point(cpu_state *c, sim_point_kind kind);
/* Drops everything left queued on c at destruction. */
void cancel_cross_calls(cpu_state *c);

/* The name and pid of the task current on the calling CPU, for BUG texts.
 * Never reports a BUG itself. */
struct task_ident {
	char comm[32];
	int pid;
};
task_ident current_task_ident();

/* The kernel's might_sleep() check for the calling context: a BUG when
 * it is atomic (preemption or interrupts disabled, interrupt context). */
void might_sleep_check(const char *file, int line);

/* Bounded waits of the simulated kernel before it gives up with a BUG
 * (no test waits for longer than this on the machine). */
constexpr std::chrono::milliseconds k_sim_wait_limit{10000};

/* No handler installed and request/free results 0: the fast-interrupt
 * state a new machine starts with (fiq.cpp). */
void reset_fiq_state();

/* The points where a test's hooks run (act_points.cpp), on the calling
 * CPU; nothing on a thread that is no CPU. */
enum class cmpxchg_phase;
void act_at_udelay(unsigned long usecs);
void act_at_cmpxchg(cmpxchg_phase phase, int *p, int old_value, int new_value,
		    int found);

} // namespace sim

#endif /* SIM_CPU_STATE_H */
