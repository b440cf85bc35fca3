// SPDX-License-Identifier: GPL-2.0
/*
 * vorn_trigger's decisions that need no kernel service (see
 * trigger_logic.h): the watch ring, the stall check and a panic's order.
 */
#include "trigger_logic.h"

unsigned int ring_next(const struct cpumask *ring, unsigned int cpu)
{
	unsigned int next;

	if (cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, ring))
		return nr_cpu_ids;
	next = cpumask_next(cpu, ring);
	if (next >= nr_cpu_ids)
		next = cpumask_first(ring);
	return next == cpu ? nr_cpu_ids : next;
}

void buddy_watch_init(struct buddy_watch *w)
{
	w->cpu = nr_cpu_ids;
	w->ticks = 0;
	w->since_ns = 0;
}

/* The later of the last change seen and the last touch. */
static u64 last_sign(const struct buddy_watch *w, u64 touched_ns)
{
	return touched_ns > w->since_ns ? touched_ns : w->since_ns;
}

enum buddy_verdict buddy_look(struct buddy_watch *w, unsigned int cpu,
			      unsigned long ticks, u64 touched_ns, u64 now_ns,
			      u64 hang_ns)
{
	u64 last;

	if (cpu != w->cpu) {
		w->cpu = cpu;
		w->ticks = ticks;
		w->since_ns = now_ns;
		return BUDDY_NEW;
	}
	if (ticks != w->ticks) {
		w->ticks = ticks;
		w->since_ns = now_ns;
		return BUDDY_MOVED;
	}
	last = last_sign(w, touched_ns);
	/* Compared as a difference only once it cannot go below zero. */
	if (last >= now_ns || now_ns - last < hang_ns)
		return BUDDY_ALIVE;
	return BUDDY_HUNG;
}

u64 buddy_silent_ns(const struct buddy_watch *w, u64 touched_ns, u64 now_ns)
{
	u64 last = last_sign(w, touched_ns);

	return last >= now_ns ? 0 : now_ns - last;
}

bool buddy_oops_explains(const struct buddy_watch *w, u64 oops_seen_ns,
			 u64 now_ns, u64 grace_ns)
{
	return oops_seen_ns && w->since_ns <= oops_seen_ns &&
	       now_ns - oops_seen_ns < grace_ns;
}

static bool other_online(const struct cpumask *online, unsigned int self)
{
	unsigned int cpu;

	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu != self && cpumask_test_cpu(cpu, online))
			return true;
	return false;
}

/* The CPUs of known or online, but not 0 or self, whose being online is
 * online_wanted, ascending. */
static unsigned int add_others(const struct cpumask *known,
			       const struct cpumask *online, unsigned int self,
			       bool online_wanted, enum panic_step_kind kind,
			       struct panic_step *steps, unsigned int n)
{
	unsigned int cpu;

	for (cpu = 1; cpu < nr_cpu_ids; cpu++) {
		bool up = cpumask_test_cpu(cpu, online);

		if (cpu == self || up != online_wanted)
			continue;
		if (!up && !cpumask_test_cpu(cpu, known))
			continue;
		steps[n].cpu = cpu;
		steps[n].kind = kind;
		n++;
	}
	return n;
}

unsigned int panic_order(const struct cpumask *known,
			 const struct cpumask *online, unsigned int self,
			 struct panic_step *steps)
{
	enum panic_step_kind own = other_online(online, self) ? PANIC_OWN_FIQ :
								PANIC_OWN_CALL;
	unsigned int n = 0;

	if (self == 0) {
		steps[n].cpu = self;
		steps[n].kind = own;
		n++;
	} else if (cpumask_test_cpu(0, known) || cpumask_test_cpu(0, online)) {
		steps[n].cpu = 0;
		steps[n].kind = PANIC_CPU0;
		n++;
	}
	n = add_others(known, online, self, false, PANIC_STOPPED, steps, n);
	if (self != 0) {
		steps[n].cpu = self;
		steps[n].kind = own;
		n++;
	}
	return add_others(known, online, self, true, PANIC_SUSPECT, steps, n);
}
