/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The decisions of vorn_trigger that need no kernel service: which CPU
 * each CPU watches, when a watched CPU counts as hung, and in which order
 * a panic asks the stopped CPUs for their blocks. Plain functions over a
 * cpumask, built into the module and into the userspace tests alike
 * (testing/trigger_shim.h stands in for the kernel's cpumask then).
 */
#ifndef TRIGGER_LOGIC_H
#define TRIGGER_LOGIC_H

#ifdef __KERNEL__
#include <linux/cpumask.h>
#include <linux/types.h>
#else
#include "trigger_shim.h"
#endif

/*
 * The CPU that cpu watches: the next CPU of ring above cpu, the lowest one
 * after the highest. nr_cpu_ids when ring holds no other CPU, or does not
 * hold cpu itself (a CPU on its way out watches nobody).
 */
unsigned int ring_next(const struct cpumask *ring, unsigned int cpu);

/*
 * What a CPU knows of the CPU it watches: the watched CPU's timer count
 * as last seen to change, and when that was on the watcher's own clock.
 * Only the watcher reads and writes it.
 */
struct buddy_watch {
	unsigned int cpu; /* nr_cpu_ids: nobody watched yet */
	unsigned long ticks;
	u64 since_ns;
};

enum buddy_verdict {
	BUDDY_NEW, /* a CPU watched from now on: this look is its start */
	BUDDY_MOVED, /* its count went on */
	BUDDY_ALIVE, /* count unchanged, but within hang_ns of a sign of life */
	BUDDY_HUNG, /* count unchanged and no sign of life for hang_ns */
};

void buddy_watch_init(struct buddy_watch *w);

/*
 * One look at the watched CPU cpu, whose timer count reads ticks and whose
 * last watchdog touch (a snapshot's long walk) was at touched_ns (0:
 * never), at now_ns. A change of the CPU watched starts over, so a CPU
 * that just came online, or a neighbour that went, is never taken for
 * hung before hang_ns have passed. A touch stamped after now_ns (read
 * just after it was written on another CPU) is a sign of life.
 */
enum buddy_verdict buddy_look(struct buddy_watch *w, unsigned int cpu,
			      unsigned long ticks, u64 touched_ns, u64 now_ns,
			      u64 hang_ns);

/* How long the watched CPU has shown no sign of life, at now_ns. */
u64 buddy_silent_ns(const struct buddy_watch *w, u64 touched_ns,
		    u64 now_ns);

/*
 * Whether an oops explains the watched CPU's silence. An oops that goes
 * on to panic keeps its CPU's interrupts off from the exception to the
 * panic, and oops_end() waits a second (longer where the machine is slow)
 * after the oops is over and before it panics; the CPU's silence then
 * began before the watcher first saw the oops' taint at oops_seen_ns (0:
 * none seen). Such a CPU is not taken for hung for grace_ns after that;
 * one that has shown a sign of life since is watched as before.
 */
bool buddy_oops_explains(const struct buddy_watch *w, u64 oops_seen_ns,
			 u64 now_ns, u64 grace_ns);

/*
 * A panic's order of asking the CPUs for their blocks. The other CPUs
 * are stopped (or hung) by then; each one asked takes the fast interrupt
 * and runs its pass there. Every pass marks its CPU at its start and, with
 * enable_dead_info, scans about 1 ms after writing its own blocks for
 * CPUs still unmarked, which it reports from their saved context. So no
 * CPU that will run a pass may start it later than the first scan:
 *
 *  1. CPU 0, whose pass also writes the main block, holds its scan back
 *     in the once-hook until the panicking CPU lets it go (PANIC_CPU0);
 *  2. the stopped CPUs, ascending, each asked as soon as the one before
 *     has taken it (PANIC_STOPPED);
 *  3. the panicking CPU's own pass, which marks it at once: through
 *     ksnapshot_info() when no other CPU is online (PANIC_OWN_CALL), else
 *     through the fast interrupt on itself (PANIC_OWN_FIQ), since a CPU
 *     that never took the stop call holds the panicking CPU's call slot
 *     to it, and a new cross-CPU call would wait for that slot for ever;
 *  4. the CPUs still online, which did not take the stop call (hung with
 *     interrupts off), ascending (PANIC_SUSPECT): whoever scans first may
 *     report them from their saved context, and their own blocks follow.
 *
 * A pass runs whole before the call that starts it returns, so whatever
 * is asked after the panicking CPU's own pass comes after its scan. When
 * the panicking CPU is CPU 0, its own pass comes first and the stopped
 * CPUs that follow it are asked from inside that pass (its once-hook,
 * after CPU 0 has marked itself and before its scan).
 *
 * Neither CPU 0 nor the panicking CPU can be reported so. A stopped CPU
 * can, when a delivery that asks one CPU at a time takes it more than a
 * block's writing and 1 ms after an earlier stopped CPU (or after the
 * panicking CPU's own pass) started: it is then reported first and its
 * own block follows. A delivery that asks them all at once (the doorbell)
 * leaves no such gap.
 *
 * known holds the CPUs online before the panic (as hotplug knows them),
 * online the online mask after the stop; self is the panicking CPU.
 * Fills steps (room for nr_cpu_ids + 1) and returns how many.
 */
enum panic_step_kind {
	PANIC_CPU0,
	PANIC_STOPPED,
	PANIC_OWN_CALL,
	PANIC_OWN_FIQ,
	PANIC_SUSPECT,
};

struct panic_step {
	unsigned int cpu;
	enum panic_step_kind kind;
};

unsigned int panic_order(const struct cpumask *known,
			 const struct cpumask *online, unsigned int self,
			 struct panic_step *steps);

#endif /* TRIGGER_LOGIC_H */
