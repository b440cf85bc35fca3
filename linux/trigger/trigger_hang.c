// SPDX-License-Identifier: GPL-2.0
/*
 * The hard-hang detector: a CPU that spins with interrupts disabled takes
 * no timer interrupt, and 32-bit PowerPC has no NMI watchdog to notice it.
 * So each CPU's own timer counts its ticks, and each CPU checks, at each
 * of its ticks, that the count of the next CPU of the ring (the lowest
 * after the highest) still moves. A CPU whose count has not moved for
 * hang_ms, and that was not touched by a snapshot's walk within hang_ms
 * (CPU 0 walks every thread with interrupts off), is hung. The threads
 * of the live CPUs are then asked to take the snapshot, and the first to
 * run does (trigger_hang_snapshot()), once per load.
 *
 * The ring is the CPUs online as hotplug knows them (trigger_cpus), kept
 * by a hotplug state of its own: a CPU joins once its timer runs and
 * leaves before its timer stops, and a watcher whose next CPU changes
 * starts that one's watch over, so neither side of a change is taken for
 * hung. The same mask tells a panic which CPUs it stopped.
 */
#include <linux/cpuhotplug.h>
#include <linux/hrtimer.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/percpu.h>
#include <linux/printk.h>
#include <linux/sched/clock.h>
#include <linux/smp.h>

#include "host_fiq.h"
#include "host_watchdog.h"
#include "trigger.h"
#include "trigger_logic.h"

/* Ticks per hang_ms: the count of a live CPU moves five times in that
 * time, so a look between two ticks never sees a live CPU as still. */
#define HANG_TICKS 5

struct hang_cpu {
	struct hrtimer timer;
	unsigned long ticks; /* written by its own timer only */
	struct buddy_watch watch; /* of the next CPU, by this CPU only */
	u64 oops_seen_ns; /* when this CPU first saw an oops' taint, or 0 */
};

static DEFINE_PER_CPU(struct hang_cpu, hang_cpus);
struct cpumask trigger_cpus;
static int hotplug_state = -1;

/* The hang found, once per load. */
static atomic_t hang_found = ATOMIC_INIT(0);
static unsigned int hung_cpu, hung_seen_by;
static u64 hung_silent_ms;

static unsigned int queue_on_others(unsigned int job, unsigned int a,
				    unsigned int b);

static u64 hang_ns(void)
{
	return (u64)hang_ms * NSEC_PER_MSEC;
}

/* How long after an oops its CPU's silence is put down to it: the oops
 * either panics or lets its CPU run on within this. */
#define OOPS_GRACE_NS (30ULL * NSEC_PER_SEC)

static enum hrtimer_restart hang_tick(struct hrtimer *timer)
{
	struct hang_cpu *hc = this_cpu_ptr(&hang_cpus);
	unsigned int self = smp_processor_id(), next;
	u64 now, touched;

	WRITE_ONCE(hc->ticks, hc->ticks + 1);
	hrtimer_forward_now(timer, ns_to_ktime(hang_ns() / HANG_TICKS));
	/* A panic or oops in progress keeps CPUs busy with interrupts off
	 * (printing, stopping the others): not a hang of their own. */
	if (atomic_read(&hang_found) || oops_in_progress)
		return HRTIMER_RESTART;
	next = ring_next(&trigger_cpus, self);
	if (next >= nr_cpu_ids) {
		buddy_watch_init(&hc->watch);
		return HRTIMER_RESTART;
	}
	now = local_clock();
	if (!hc->oops_seen_ns && test_taint(TAINT_DIE))
		hc->oops_seen_ns = now;
	touched = host_watchdog_touched_ns(next);
	if (buddy_look(&hc->watch, next,
		       READ_ONCE(per_cpu(hang_cpus.ticks, next)), touched, now,
		       hang_ns()) != BUDDY_HUNG ||
	    buddy_oops_explains(&hc->watch, hc->oops_seen_ns, now,
				hang_ns() + OOPS_GRACE_NS))
		return HRTIMER_RESTART;
	if (atomic_cmpxchg(&hang_found, 0, 1))
		return HRTIMER_RESTART;
	hung_cpu = next;
	hung_seen_by = self;
	hung_silent_ms =
		div_u64(buddy_silent_ns(&hc->watch, touched, now), NSEC_PER_MSEC);
	pr_emerg("vorn_trigger: hard LOCKUP on cpu %u: no timer interrupt for %llu ms (watched by cpu %u)\n",
		 hung_cpu, hung_silent_ms, self);
	queue_on_others(TRIGGER_JOB_HANG, hung_cpu, nr_cpu_ids);
	return HRTIMER_RESTART;
}

/*
 * The work after a hang goes to the threads of every live CPU (all but a
 * and b), and the first one that runs does it: the watcher's own CPU may
 * be stuck itself, spinning with preemption off in a cross-CPU call that
 * waits for the hung CPU (a TLB flush), so that its thread never runs.
 * Returns how many were asked.
 */
static unsigned int queue_on_others(unsigned int job, unsigned int a,
				    unsigned int b)
{
	unsigned int cpu, n = 0;

	for_each_online_cpu(cpu) {
		if (cpu == a || cpu == b)
			continue;
		trigger_work_queue_on(cpu, job);
		n++;
	}
	return n;
}

static atomic_t hang_taken = ATOMIC_INIT(0);
static atomic_t panic_taken = ATOMIC_INIT(0);

void trigger_hang_panic(void)
{
	if (!atomic_xchg(&panic_taken, 1))
		panic("Hard LOCKUP on cpu %u", hung_cpu);
}

/*
 * On the thread of a live CPU, the first to run. The order blames no live
 * CPU: the hung CPU is
 * asked for its fast interrupt first, without waiting, and the snapshot's
 * cross-CPU call reaches every other CPU at once right after, so each of
 * them has marked itself long before the hung CPU's pass (which starts
 * when it takes the interrupt, and scans 1 ms after its block) looks for
 * unmarked CPUs. The live CPUs' own scans may come before the hung CPU
 * takes the interrupt; they report it from its saved context, and its own
 * block, with the registers of the hang, follows in its region.
 *
 * The cross-CPU call leaves this CPU's call slot to the hung CPU taken
 * for good, and a panic from here would wait for that slot in
 * smp_send_stop() for ever: with hang_panic, another live CPU's thread
 * panics (in process context, as a panic from interrupt context makes
 * smp_send_stop() warn), or with no other, this CPU writes its block in
 * the fast interrupt instead and panics itself.
 */
void trigger_hang_snapshot(void)
{
	unsigned int self = raw_smp_processor_id(), hung = hung_cpu;
	unsigned int entered = host_fiq_entered(hung);
	unsigned int completed = host_fiq_completed(hung);
	bool own_fiq, others;
	int level = console_loglevel;
	u64 start = local_clock();
	int r;

	if (atomic_xchg(&hang_taken, 1))
		return;
	others = num_online_cpus() > 2;
	own_fiq = hang_panic && !others;

	if (!trigger_begin("hard LOCKUP on cpu %u: no timer interrupt for %llu ms (watched by cpu %u)",
			   hung, hung_silent_ms, hung_seen_by)) {
		pr_emerg("vorn_trigger: the snapshot of this load was taken already: %s\n",
			 trigger_cause());
	} else {
		r = trigger_raise(hung, start + (u64)fiq_wait_ms * NSEC_PER_MSEC);
		if (own_fiq)
			trigger_own_fiq(local_clock() +
					(u64)fiq_wait_ms * NSEC_PER_MSEC);
		else
			trigger_snapshot_all(hung, true);
		if (!r)
			r = trigger_wait_pass(hung, entered, completed,
					      start + (u64)fiq_wait_ms *
							      NSEC_PER_MSEC,
					      start + (u64)pass_wait_ms *
							      NSEC_PER_MSEC,
					      true);
		trigger_end();
		/* Every pass is over: the console's level back, for what
		 * comes next (a panic's report). */
		trigger_console_give_back(level, true);
		if (!r)
			pr_emerg("vorn_trigger: cpu %u took the fast interrupt (%s): its block holds the registers of the hang\n",
				 hung, host_fiq_delivery());
		else
			pr_emerg("vorn_trigger: cpu %u did not answer the fast interrupt (%s): %d, no block of its own\n",
				 hung, host_fiq_delivery(), r);
	}
	if (!hang_panic)
		return;
	if (!queue_on_others(TRIGGER_JOB_PANIC, self, hung))
		trigger_hang_panic();
}

static int hang_cpu_online(unsigned int cpu)
{
	struct hang_cpu *hc = this_cpu_ptr(&hang_cpus);

	buddy_watch_init(&hc->watch);
	if (hang_ms)
		hrtimer_start(&hc->timer, ns_to_ktime(hang_ns() / HANG_TICKS),
			      HRTIMER_MODE_REL_PINNED_HARD);
	cpumask_set_cpu(cpu, &trigger_cpus);
	return 0;
}

static int hang_cpu_offline(unsigned int cpu)
{
	cpumask_clear_cpu(cpu, &trigger_cpus);
	if (hang_ms)
		hrtimer_cancel(&this_cpu_ptr(&hang_cpus)->timer);
	return 0;
}

int trigger_hang_init(void)
{
	unsigned int cpu;
	int r;

	for_each_possible_cpu(cpu) {
		struct hang_cpu *hc = per_cpu_ptr(&hang_cpus, cpu);

		hrtimer_init(&hc->timer, CLOCK_MONOTONIC,
			     HRTIMER_MODE_REL_PINNED_HARD);
		hc->timer.function = hang_tick;
	}
	r = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "vorn_trigger:online",
			      hang_cpu_online, hang_cpu_offline);
	if (r < 0)
		return r;
	hotplug_state = r;
	return 0;
}

void trigger_hang_exit(void)
{
	if (hotplug_state >= 0)
		cpuhp_remove_state(hotplug_state);
	hotplug_state = -1;
}
