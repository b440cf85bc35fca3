/* The simulated machine: 1 to 32 CPUs, each a thread, with cross-CPU
 * calls, a fast interrupt, preemption and interrupt state, and CPUs that
 * can be made to hang. One machine is active at a time, since the kernel
 * interface it implements is a set of global functions.
 *
 * How a CPU behaves:
 *
 * - It runs process-context work given by run_on() / run_on_async() as
 *   the task current there, one item at a time, with preemption and
 *   interrupts enabled; between items it sits in its idle loop.
 *
 * - At every interrupt point (each host function the core calls passes
 *   one, see sim_internal.h) and in its idle loop it takes a pending fast
 *   interrupt, always, nested on its own thread; and queued cross-CPU
 *   calls when its interrupts are enabled and it is not in interrupt
 *   context. A cross-CPU call runs as a hard interrupt with interrupts
 *   disabled.
 *
 * - hang(cpu) makes it stop answering at its next interrupt point (or at
 *   once when idle): it spins with interrupts off, so cross-CPU calls stay
 *   queued, but it still takes the fast interrupt. unhang(cpu) lets it go
 *   on where it stopped; the queued calls then run.
 *
 * - A work item that returns with preemption or interrupts still disabled
 *   is a BUG; the CPU's state is put right for the next item.
 */
#ifndef SIM_MACHINE_H
#define SIM_MACHINE_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ks_host.h"
#include "sim_internal.h"

namespace sim
{

constexpr std::chrono::milliseconds k_default_timeout{10000};

/* Which region store the machine opens for its lifetime. */
enum class store_kind {
	none,	   /* the test opens one itself, or needs none */
	anonymous, /* a fresh store in memory, gone with the machine */
	file,	   /* the store file at machine_config::store_path */
};

struct machine_config {
	std::vector<int> cpus{0, 1, 2, 3};
	/* The kernel's nr_cpu_ids: one above the highest possible CPU, which
	 * a board sets from the CPUs its device tree names (4 on a 4-core
	 * board), not the width of the CPU masks (NR_CPUS, here 32). 0: one
	 * above the highest online CPU, a board whose possible CPUs all came
	 * up. Above that, the CPUs between are possible and offline. */
	int nr_cpu_ids = 0;
	store_kind store = store_kind::anonymous;
	std::string store_path;
	/* The area of an anonymous store, in bytes; 0: the board's default
	 * reserved area (a test may want a larger board's). */
	uint64_t store_size = 0;
};

/* "0-3,9" -> {0, 1, 2, 3, 9}: ascending, no duplicates, ids 0 to 31.
 * Empty on a malformed list. */
std::optional<std::vector<int>> parse_cpu_list(const std::string &text);
/* The reverse, in the kernel's cpulist form ("0-3,9"). */
std::string format_cpu_list(const std::vector<int> &cpus);

/* Starts the machine: online CPUs, a region store as configured, clean
 * allocator, log, BUG list and fast-interrupt state. False (with the
 * reason in *error) when the CPU list is bad, a machine is already
 * active or the store cannot be opened. */
bool create_machine(const machine_config &config, std::string *error = nullptr);
/* Stops every CPU thread (a hung CPU is released, queued work and calls
 * are dropped) and closes the store the machine opened. False when a
 * thread did not stop within the timeout: it is then left running and the
 * machine's memory is kept for it, and no machine is active. */
bool destroy_machine(std::chrono::milliseconds timeout = k_default_timeout);
bool machine_active();

std::vector<int> online_cpus();
/* The active machine's nr_cpu_ids (0 without a machine). */
int nr_cpu_ids();

/* Runs fn in process context on cpu as the task current there and waits
 * for it. False when cpu is not online, when called from cpu itself, or
 * when fn has not finished within the timeout (it may still run later:
 * what it refers to must stay valid). */
bool run_on(int cpu, std::function<void()> fn,
	    std::chrono::milliseconds timeout = k_default_timeout);
/* The same without waiting; false when cpu is not online. */
bool run_on_async(int cpu, std::function<void()> fn);

/* Waits until every CPU has nothing left to do: a responsive CPU idle
 * with no work, call or fast interrupt queued, a hung CPU spinning with no
 * fast interrupt pending or running (its queued calls stay). False on
 * time-out. */
bool quiesce(std::chrono::milliseconds timeout = k_default_timeout);

void hang(int cpu);
void unhang(int cpu);
bool is_hung(int cpu);
/* True once a hung CPU has actually stopped and spins. */
bool is_spinning(int cpu);

/* ---- fast interrupt ---------------------------------------------------- */

/* Makes cpu take the fast interrupt at its next interrupt point (in a
 * pass, while hung, with interrupts disabled alike). */
void deliver_fiq(int cpu);
/* The same, for a fast interrupt that arrives where the host saved no
 * frame (a delivery without the interrupted registers): fiq_get_regs()
 * gives null in its handler. */
void deliver_fiq_without_frame(int cpu);
/* Makes cpu take it at its k-th interrupt point of the given kind from
 * now (k >= 1): SIM_POINT_REGION_WRITE counts zarn_write calls, before
 * their bytes land; SIM_POINT_CALL counts every interrupt point. One arm
 * per CPU; a new one replaces the last, k == 0 disarms. */
void arm_fiq(int cpu, sim_point_kind kind, unsigned int k);
/* Makes cpu take the fast interrupt as soon as request_fiq() installs a
 * handler, once: on the CPU that installs it, at its next interrupt point
 * (the middle of a module's start-up). -1 disarms. */
void deliver_fiq_on_install(int cpu);
/* Fast interrupts cpu has taken (with or without a handler installed),
 * counted as each is taken, before its handler runs; quiesce() waits for
 * the handler to return. */
unsigned long fiq_count(int cpu);
/* Results request_fiq() and free_fiq() give (default 0). A non-zero
 * request result installs nothing; a negative free result removes
 * nothing. */
void set_request_fiq_result(int result);
void set_free_fiq_result(int result);
/* The handler installed now, or null. */
fiq_handler_t installed_fiq_handler();

/* ---- points where a test can act ----------------------------------------- */

/* Runs on a CPU's own thread at the start of each kern_udelay() it makes,
 * with the CPU and the microseconds asked for: a test lets a chosen CPU
 * answer, or holds this one, while it waits. */
using udelay_hook = std::function<void(int cpu, unsigned long usecs)>;
void set_udelay_hook(udelay_hook hook);

/* Runs on a CPU's own thread right before each kern_atomic_cmpxchg() it
 * makes (found is 0 then) and right after it (found is the value the
 * exchange found): a test holds one CPU at a compare-and-exchange until
 * another has reached it too, then lets them go in the order it wants. */
enum class cmpxchg_phase { before, after };
struct cmpxchg_call {
	int cpu;
	cmpxchg_phase phase;
	int *p;
	int old_value;
	int new_value;
	int found;
};
using cmpxchg_hook = std::function<void(const cmpxchg_call &)>;
void set_cmpxchg_hook(cmpxchg_hook hook);

/* No hooks: what a new machine starts with. */
void clear_act_hooks();

/* ---- state of a CPU, read from anywhere --------------------------------- */

/* The kernel's preempt_count(): depth | hard interrupt | NMI bits. */
unsigned int preempt_count(int cpu);
int preempt_depth(int cpu);
bool irqs_disabled(int cpu);
bool in_irq(int cpu);
int fiq_depth(int cpu);
/* Cross-CPU calls cpu has run, and those still queued on it. */
unsigned long calls_taken(int cpu);
int calls_queued(int cpu);

} // namespace sim

#endif /* SIM_MACHINE_H */
