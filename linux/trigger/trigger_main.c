// SPDX-License-Identifier: GPL-2.0
/*
 * vorn_trigger: takes vorn_snapshot's snapshot when the machine breaks.
 *
 * - panic: a panic notifier (on_panic, on by default). panic() has
 *   stopped the other CPUs by then (smp_send_stop(): they spin with
 *   interrupts off, marked offline), so each of them is asked for its
 *   own block through the fast interrupt, in an order that blames no
 *   healthy CPU (panic_order() in trigger_logic.h), and the panicking
 *   CPU writes its own.
 * - oops: a die notifier (on_oops, off by default): an oops that does not
 *   panic leaves the machine running, and the load's one snapshot would
 *   be spent on it. An oops that panics is taken at the panic.
 * - a Magic SysRq key for an operator at the console (sysrq_key).
 * - the hard-hang detector (trigger_hang.c): a CPU that takes no timer
 *   interrupt for hang_ms.
 *
 * The snapshot of a load is taken once: the first trigger claims it, and
 * the once-hook writes into the main block what took it.
 */
#include <linux/console.h>
#include <linux/cpumask.h>
#include <linux/ctype.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/kdebug.h>
#include <linux/kernel.h>
#include <linux/kmsg_dump.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/notifier.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/sched/clock.h>
#include <linux/smp.h>
#include <linux/sysrq.h>
#include <linux/version.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0)
#include <linux/panic_notifier.h>
#endif

#include "host_fiq.h"
#include "ks_api.h"
#include "ks_host.h"
#include "trigger.h"
#include "trigger_logic.h"

static bool on_panic = true;
module_param(on_panic, bool, 0444);
MODULE_PARM_DESC(on_panic,
		 "Take the snapshot when the kernel panics, from a panic notifier (default 1).");

static bool on_oops;
module_param(on_oops, bool, 0444);
MODULE_PARM_DESC(
	on_oops,
	"Take the snapshot at the first oops, from the die notifier, also one that does not panic: the machine runs on and has no snapshot left for this load (default 0: an oops that panics is taken at the panic).");

static char *sysrq_key = "y";
module_param(sysrq_key, charp, 0444);
MODULE_PARM_DESC(
	sysrq_key,
	"Magic SysRq key that takes the snapshot: one letter or digit the kernel leaves free (default y, which 5.10 and 6.1 leave free on powerpc; empty: no key).");

unsigned int hang_ms = 10000;
module_param(hang_ms, uint, 0444);
MODULE_PARM_DESC(
	hang_ms,
	"Milliseconds a CPU may go without a timer interrupt (or a snapshot's touch) before the hard-hang detector takes the snapshot: 0 for no detector, else at least 20 (default 10000, the kernel's watchdog_thresh).");

bool hang_panic;
module_param(hang_panic, bool, 0444);
MODULE_PARM_DESC(hang_panic,
		 "Panic after the hard-hang snapshot, so the board reboots, as hardlockup_panic does (default 0).");

unsigned int fiq_wait_ms = 100;
module_param(fiq_wait_ms, uint, 0444);
MODULE_PARM_DESC(fiq_wait_ms,
		 "Milliseconds to wait for a CPU to take the fast interrupt, 1 to 10000 (default 100).");

unsigned int pass_wait_ms = 10000;
module_param(pass_wait_ms, uint, 0444);
MODULE_PARM_DESC(
	pass_wait_ms,
	"Milliseconds a panic waits for the passes of the other CPUs to end before it goes on to its reboot, at most 600000 (default 10000; CPU 0 walks every thread, about 0.8 s at 10,000 threads in QEMU).");

/* How long a panic waits for the other CPUs to take its stop call before
 * it takes those still online for hung: the second other architectures'
 * smp_send_stop() waits. */
#define STOP_WAIT_MS 1000

#define SNAPSHOT_NONE 0
#define SNAPSHOT_UNDER_WAY 1
#define SNAPSHOT_TAKEN 2

static atomic_t snapshot = ATOMIC_INIT(SNAPSHOT_NONE);
/* What took it, for the main block and the log. */
static char cause[160];

static void set_cause(const char *fmt, va_list args)
{
	vscnprintf(cause, sizeof(cause), fmt, args);
}

bool trigger_begin(const char *fmt, ...)
{
	va_list args;

	if (atomic_cmpxchg(&snapshot, SNAPSHOT_NONE, SNAPSHOT_UNDER_WAY) !=
	    SNAPSHOT_NONE)
		return false;
	va_start(args, fmt);
	set_cause(fmt, args);
	va_end(args);
	return true;
}

/* A panic takes the snapshot whatever was under way: a trigger that had
 * begun is stopped where it stood. */
static void __printf(1, 2) trigger_begin_panic(const char *fmt, ...)
{
	va_list args;

	atomic_set(&snapshot, SNAPSHOT_UNDER_WAY);
	va_start(args, fmt);
	set_cause(fmt, args);
	va_end(args);
}

void trigger_end(void)
{
	atomic_set(&snapshot, SNAPSHOT_TAKEN);
}

const char *trigger_cause(void)
{
	return cause;
}

static u64 ms_from_now(unsigned int ms)
{
	return local_clock() + (u64)ms * NSEC_PER_MSEC;
}

int trigger_raise(unsigned int cpu, u64 deadline_ns)
{
	int r;

	while ((r = host_fiq_raise(cpu)) == -EBUSY &&
	       local_clock() < deadline_ns)
		udelay(10);
	return r;
}

int trigger_own_fiq(u64 deadline_ns)
{
	unsigned int self = raw_smp_processor_id();
	u64 now;
	int r;

	for (;;) {
		now = local_clock();
		r = host_fiq_deliver(self,
				     now < deadline_ns ?
					     div_u64(deadline_ns - now,
						     NSEC_PER_USEC) + 1 :
					     1);
		if (r != -EBUSY || now >= deadline_ns)
			return r;
		udelay(10);
	}
}

/* Between two looks: where the caller may sleep, a sleep that counts as
 * idle (the host's hung-task diagnostics report any other uninterruptible
 * sleeper in the snapshot), timed by this CPU's own high-resolution timer
 * and not by jiffies, which stop when the hung CPU is the one that keeps
 * them; else a short spin. */
static void wait_a_little(bool may_sleep)
{
	ktime_t t = 100 * NSEC_PER_USEC;

	if (!may_sleep) {
		udelay(20);
		return;
	}
	set_current_state(TASK_IDLE);
	schedule_hrtimeout_range(&t, 100 * NSEC_PER_USEC, HRTIMER_MODE_REL);
}

int trigger_wait_pass(unsigned int cpu, unsigned int entered,
		      unsigned int completed, u64 enter_ns, u64 done_ns,
		      bool may_sleep)
{
	while (host_fiq_completed(cpu) == completed) {
		bool in = host_fiq_entered(cpu) != entered;

		if (local_clock() >= (in ? done_ns : enter_ns))
			return in ? -EINPROGRESS : -ETIMEDOUT;
		wait_a_little(may_sleep);
	}
	return 0;
}

/* The other CPUs' passes of a snapshot that ksnapshot_info() started on
 * this CPU, which it does not wait for: a call queued to each of them now
 * runs after its pass, since a CPU runs its cross-CPU calls in the order
 * they came (and the pass with interrupts off). Each target has a call of
 * its own; one still queued on a CPU that never ran it is busy, and that
 * CPU is counted as not done. */
static DEFINE_PER_CPU(call_single_data_t, fence_csd);
static DEFINE_PER_CPU(int, fence_seen);

static void fence_run(void *seen)
{
	WRITE_ONCE(*(int *)seen, 1);
}

/* Waits until every other online CPU but skip has finished the passes
 * queued to it before, or until deadline_ns; returns how many had not. */
static unsigned int wait_for_passes(unsigned int skip, u64 deadline_ns,
				    bool may_sleep)
{
	struct cpumask pending;
	unsigned int self, cpu, late = 0;

	cpumask_clear(&pending);
	self = get_cpu();
	for_each_online_cpu(cpu) {
		call_single_data_t *csd = per_cpu_ptr(&fence_csd, cpu);
		int *seen = per_cpu_ptr(&fence_seen, cpu);

		if (cpu == self || cpu == skip)
			continue;
		WRITE_ONCE(*seen, 0);
		csd->func = fence_run;
		csd->info = seen;
		if (smp_call_function_single_async(cpu, csd))
			late++;
		else
			cpumask_set_cpu(cpu, &pending);
	}
	put_cpu();
	for_each_cpu(cpu, &pending) {
		while (!READ_ONCE(per_cpu(fence_seen, cpu)) &&
		       local_clock() < deadline_ns) {
			wait_a_little(may_sleep);
		}
		if (!READ_ONCE(per_cpu(fence_seen, cpu)))
			late++;
	}
	return late;
}

void trigger_console_give_back(int level, bool may_sleep)
{
	if (may_sleep) {
		console_lock();
		console_unlock();
	} else if (console_trylock()) {
		console_unlock();
	}
	console_loglevel = level;
}

/* ksnapshot_info() on this CPU, and a bounded wait for the other CPUs'
 * passes but skip's. The snapshot turns the console down for its passes;
 * once they are over the console is given back its level, so that what
 * the kernel reports next (the rest of an oops, a panic) is seen there. */
unsigned int trigger_snapshot_all(unsigned int skip, bool may_sleep)
{
	int level = console_loglevel;
	u64 start = local_clock();
	unsigned int late;

	ksnapshot_info();
	late = wait_for_passes(skip, start + (u64)pass_wait_ms * NSEC_PER_MSEC,
			       may_sleep);
	trigger_console_give_back(level, may_sleep);
	if (late)
		pr_warn("vorn_trigger: %u CPUs had not finished their passes after %u ms\n",
			late, pass_wait_ms);
	return div_u64(local_clock() - start, NSEC_PER_MSEC);
}

/* ---- the once-hook: what took the snapshot, and CPU 0 held at a panic */

static int cpu0_hold;
static int cpu0_held;
static u64 cpu0_hold_until;

static void panic_hook_steps(void);

/* Runs inside CPU 0's pass, with the main region selected, in whatever
 * context that pass runs in (the fast interrupt at a panic). */
static void trigger_once_hook(void *unused)
{
	char line[200];
	int n;

	if (atomic_read(&snapshot) == SNAPSHOT_UNDER_WAY) {
		n = scnprintf(line, sizeof(line), "vorn_trigger: %s\n", cause);
		zarn_write(get_zarn_region(), line, n);
	}
	panic_hook_steps();
	/* Pairs with panic_ask_cpu0(): the bound is set before the hold. */
	if (!smp_load_acquire(&cpu0_hold))
		return;
	/* CPU 0 has marked itself and written its block; its scan comes
	 * after its main block, so waiting here keeps its scan back until
	 * every other CPU has started its pass. */
	WRITE_ONCE(cpu0_held, 1);
	while (READ_ONCE(cpu0_hold) &&
	       local_clock() < READ_ONCE(cpu0_hold_until))
		cpu_relax();
}

/* ---- panic ------------------------------------------------------------- */

struct panic_ask {
	int r; /* of the raise; 1: not asked */
	unsigned int entered, completed;
	u64 raised_ns;
};

static struct panic_step panic_steps[NR_CPUS + 1];
static struct panic_ask panic_asks[NR_CPUS];
static atomic_t in_panic = ATOMIC_INIT(0);

static void wait_for_stop(unsigned int ms)
{
	u64 until = ms_from_now(ms);

	while (num_online_cpus() > 1 && local_clock() < until)
		udelay(10);
}

static void panic_ask(unsigned int cpu)
{
	struct panic_ask *a = &panic_asks[cpu];

	a->entered = host_fiq_entered(cpu);
	a->completed = host_fiq_completed(cpu);
	a->raised_ns = local_clock();
	a->r = trigger_raise(cpu, a->raised_ns +
					  (u64)fiq_wait_ms * NSEC_PER_MSEC);
}

/* CPU 0 first: once it holds in the once-hook, or has finished (a pass
 * of its own earlier in this load writes nothing and never gets there),
 * or did not take the interrupt in time, the others follow. */
static void panic_ask_cpu0(u64 done_ns)
{
	struct panic_ask *a = &panic_asks[0];
	u64 until;

	WRITE_ONCE(cpu0_held, 0);
	WRITE_ONCE(cpu0_hold_until, done_ns);
	/* Both before the hold, for the once-hook that sees it. */
	smp_store_release(&cpu0_hold, 1);
	panic_ask(0);
	if (a->r)
		return;
	until = a->raised_ns + 2 * (u64)fiq_wait_ms * NSEC_PER_MSEC;
	while (!READ_ONCE(cpu0_held) &&
	       host_fiq_completed(0) == a->completed && local_clock() < until)
		udelay(10);
}

static const char *own_pass_how(enum panic_step_kind kind)
{
	return kind == PANIC_OWN_FIQ ? "the fast interrupt" :
				       "its own call";
}

static char panic_summary[200];
static unsigned int panic_cpu_seen;
static int panic_level;
static bool panic_give_back;

/* The steps the panicking CPU's own pass runs from its once-hook, when it
 * is CPU 0 (see panic_order()): [hook_first, hook_end). */
static unsigned int hook_first, hook_end;
static int hook_cpu = -1;

static void panic_ask_steps(unsigned int first, unsigned int end)
{
	unsigned int i;

	for (i = first; i < end; i++)
		panic_ask(panic_steps[i].cpu);
}

/* In the once-hook of the panicking CPU's own pass, if it is CPU 0. */
static void panic_hook_steps(void)
{
	if (READ_ONCE(hook_cpu) != (int)raw_smp_processor_id())
		return;
	WRITE_ONCE(hook_cpu, -1);
	panic_ask_steps(hook_first, hook_end);
}

static void panic_own_pass(enum panic_step_kind kind, unsigned int next,
			   unsigned int n)
{
	unsigned int end = next;

	while (end < n && panic_steps[end].kind == PANIC_STOPPED)
		end++;
	if (raw_smp_processor_id() == 0 && end > next) {
		hook_first = next;
		hook_end = end;
		/* The steps before the CPU that is to run them. */
		smp_store_release(&hook_cpu, 0);
	}
	if (kind == PANIC_OWN_FIQ)
		trigger_own_fiq(ms_from_now(fiq_wait_ms));
	else
		ksnapshot_info();
	/* A pass that wrote nothing (CPU 0 had one earlier in this load)
	 * never reached its once-hook. */
	if (xchg(&hook_cpu, -1) == 0)
		panic_ask_steps(hook_first, hook_end);
}

static void panic_sequence(unsigned int self)
{
	u64 done_ns = ms_from_now(pass_wait_ms);
	struct cpumask took, missed, late;
	enum panic_step_kind own = PANIC_OWN_CALL;
	int level = console_loglevel;
	unsigned int i, n, cpu;

	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		panic_asks[cpu].r = 1;
	n = panic_order(&trigger_cpus, cpu_online_mask, self, panic_steps);
	for (i = 0; i < n; i++) {
		cpu = panic_steps[i].cpu;
		switch (panic_steps[i].kind) {
		case PANIC_CPU0:
			panic_ask_cpu0(done_ns);
			break;
		case PANIC_STOPPED:
		case PANIC_SUSPECT:
			if (panic_asks[cpu].r == 1)
				panic_ask(cpu);
			break;
		case PANIC_OWN_CALL:
		case PANIC_OWN_FIQ:
			own = panic_steps[i].kind;
			panic_own_pass(own, i + 1, n);
			break;
		}
	}
	/* CPU 0 goes on with its walk: every step is done. */
	smp_store_release(&cpu0_hold, 0);

	cpumask_clear(&took);
	cpumask_clear(&missed);
	cpumask_clear(&late);
	for (cpu = 0; cpu < nr_cpu_ids; cpu++) {
		struct panic_ask *a = &panic_asks[cpu];
		int r = a->r;

		if (r == 1)
			continue;
		if (!r)
			r = trigger_wait_pass(cpu, a->entered, a->completed,
					      a->raised_ns +
						      (u64)fiq_wait_ms *
							      NSEC_PER_MSEC,
					      done_ns, false);
		cpumask_set_cpu(cpu, !r ? &took :
				     r == -EINPROGRESS ? &late : &missed);
	}
	snprintf(panic_summary, sizeof(panic_summary),
		 "panic on cpu %u: the fast interrupt (%s) was taken by cpus [%*pbl], not taken by [%*pbl], not finished by [%*pbl]; cpu %u wrote its block through %s",
		 self, host_fiq_delivery(), cpumask_pr_args(&took),
		 cpumask_pr_args(&missed), cpumask_pr_args(&late), self,
		 own_pass_how(own));
	pr_emerg("vorn_trigger: %s\n", panic_summary);
	panic_cpu_seen = self;
	panic_level = level;
	WRITE_ONCE(panic_give_back, true);
}

/*
 * The passes turned the console down, and the rest of the panic's report
 * belongs on it. But the text they printed in the fast interrupt (NMI
 * context) is not on the console yet: 6.1 defers the console there, 5.10
 * keeps the text in per-CPU buffers that panic() flushes into the log only
 * after the notifiers. Given its level back before that, the console would
 * print every thread's trace of the snapshot. So the level is given back
 * from a kmsg dumper, which panic() calls after that flush: the console
 * passes over what is pending first (what the trigger did is in the log
 * for the dumps), then gets its level, and shows what the panic says from
 * here on.
 */
static void trigger_kmsg_dump(struct kmsg_dumper *dumper,
			      enum kmsg_dump_reason reason)
{
	if (reason != KMSG_DUMP_PANIC || !xchg(&panic_give_back, false))
		return;
	trigger_console_give_back(panic_level, false);
	pr_emerg("vorn_trigger: panic on cpu %u: snapshot taken\n", panic_cpu_seen);
}

static struct kmsg_dumper kmsg_dumper = {
	.dump = trigger_kmsg_dump,
	.max_reason = KMSG_DUMP_PANIC,
};

static int trigger_panic(struct notifier_block *nb, unsigned long event,
			 void *msg)
{
	unsigned int self = raw_smp_processor_id();

	if (atomic_xchg(&in_panic, 1))
		return NOTIFY_DONE;
	if (in_nmi()) {
		pr_emerg("vorn_trigger: panic in NMI context on cpu %u: no snapshot\n",
			 self);
		return NOTIFY_DONE;
	}
	if (atomic_read(&snapshot) == SNAPSHOT_TAKEN) {
		pr_emerg("vorn_trigger: panic on cpu %u: the snapshot of this load was taken already: %s\n",
			 self, cause);
		return NOTIFY_DONE;
	}
	trigger_begin_panic("panic on cpu %u: %s", self, (const char *)msg);
	wait_for_stop(STOP_WAIT_MS);
	panic_sequence(self);
	trigger_end();
	return NOTIFY_DONE;
}

static struct notifier_block panic_nb = {
	.notifier_call = trigger_panic,
	/* Before notifiers that may not return. */
	.priority = INT_MAX,
};

/* ---- oops -------------------------------------------------------------- */

static int trigger_die(struct notifier_block *nb, unsigned long val,
		       void *data)
{
	struct die_args *args = data;
	unsigned int ms;

	if (val != DIE_OOPS || in_nmi())
		return NOTIFY_DONE;
	if (!trigger_begin("oops on cpu %u: %s", raw_smp_processor_id(),
			   args->str))
		return NOTIFY_DONE;
	ms = trigger_snapshot_all(nr_cpu_ids, false);
	trigger_end();
	pr_emerg("vorn_trigger: snapshot taken at the oops on cpu %u: the passes took %u ms\n",
		 raw_smp_processor_id(), ms);
	return NOTIFY_DONE;
}

static struct notifier_block die_nb = {
	.notifier_call = trigger_die,
};

/* ---- SysRq ------------------------------------------------------------- */

static char sysrq_help[32];

static atomic_t sysrq_pending = ATOMIC_INIT(0);
static struct hrtimer sysrq_fallback;

/* How long the thread of the CPU that took the key has to start, before
 * the other CPUs' threads are asked too. */
#define SYSRQ_FALLBACK_MS 200

static enum hrtimer_restart sysrq_fallback_fn(struct hrtimer *timer)
{
	unsigned int cpu;

	if (atomic_read(&sysrq_pending))
		for_each_online_cpu(cpu)
			trigger_work_queue_on(cpu, TRIGGER_JOB_SYSRQ);
	return HRTIMER_NORESTART;
}

/* The snapshot comes from the CPU that took the key; should its thread
 * not start in time (that CPU is the one the operator finds stuck, with
 * preemption off), the first of the other CPUs' threads to run takes it. */
static void trigger_sysrq(int key)
{
	atomic_set(&sysrq_pending, 1);
	trigger_work_queue_on(raw_smp_processor_id(), TRIGGER_JOB_SYSRQ);
	hrtimer_start(&sysrq_fallback, ms_to_ktime(SYSRQ_FALLBACK_MS),
		      HRTIMER_MODE_REL);
}

static const struct sysrq_key_op sysrq_op = {
	.handler = trigger_sysrq,
	.help_msg = sysrq_help,
	.action_msg = "Snapshot of the machine by vorn_snapshot",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static int sysrq_char(void)
{
	if (!sysrq_key || !sysrq_key[0])
		return 0;
	if (sysrq_key[1] || !isalnum(sysrq_key[0]))
		return -EINVAL;
	return sysrq_key[0];
}

void trigger_sysrq_snapshot(void)
{
	unsigned int self = raw_smp_processor_id(), ms;

	if (!atomic_xchg(&sysrq_pending, 0))
		return;
	if (!trigger_begin("sysrq %c on cpu %u", sysrq_char(), self)) {
		pr_info("vorn_trigger: sysrq %c: the snapshot of this load was taken already: %s\n",
			sysrq_char(), cause);
		return;
	}
	ms = trigger_snapshot_all(nr_cpu_ids, true);
	trigger_end();
	pr_info("vorn_trigger: snapshot taken on sysrq %c from cpu %u: the passes took %u ms\n",
		sysrq_char(), self, ms);
}

/* ---- load and unload ---------------------------------------------------- */

static int check_params(void)
{
	if (hang_ms && hang_ms < 20) {
		pr_err("vorn_trigger: hang_ms=%u: 0 (no detector) or at least 20\n",
		       hang_ms);
		return -EINVAL;
	}
	if (!fiq_wait_ms || fiq_wait_ms > 10000) {
		pr_err("vorn_trigger: fiq_wait_ms=%u: 1 to 10000\n",
		       fiq_wait_ms);
		return -EINVAL;
	}
	if (pass_wait_ms > 600000) {
		pr_err("vorn_trigger: pass_wait_ms=%u: at most 600000\n",
		       pass_wait_ms);
		return -EINVAL;
	}
	if (sysrq_char() < 0) {
		pr_err("vorn_trigger: sysrq_key=%s: one letter or digit, or empty\n",
		       sysrq_key);
		return -EINVAL;
	}
	return 0;
}

static int __init trigger_init(void)
{
	int key, r;

	r = check_params();
	if (r)
		return r;
	key = sysrq_char();
	r = trigger_work_init();
	if (r)
		return r;
	r = trigger_hang_init();
	if (r)
		goto work;
	r = ks_main_register_hook(trigger_once_hook);
	if (r) {
		pr_err("vorn_trigger: ks_main_register_hook: %d\n", r);
		goto hang;
	}
	if (key) {
		hrtimer_init(&sysrq_fallback, CLOCK_MONOTONIC,
			     HRTIMER_MODE_REL);
		sysrq_fallback.function = sysrq_fallback_fn;
		snprintf(sysrq_help, sizeof(sysrq_help), "vorn-snapshot(%c)",
			 key);
		r = register_sysrq_key(key, &sysrq_op);
		if (r) {
			pr_err("vorn_trigger: sysrq key %c is taken: %d\n", key,
			       r);
			goto hook;
		}
	}
	if (on_oops)
		register_die_notifier(&die_nb);
	if (on_panic) {
		kmsg_dump_register(&kmsg_dumper);
		atomic_notifier_chain_register(&panic_notifier_list, &panic_nb);
	}
	pr_info("vorn_trigger: panic %s, oops %s, sysrq %s%c, hard-hang detector %s%u ms%s; fast interrupt by %s\n",
		on_panic ? "on" : "off", on_oops ? "on" : "off",
		key ? "" : "off", key ? key : ' ',
		hang_ms ? "after " : "off, ", hang_ms,
		hang_panic ? ", then panic" : "", host_fiq_delivery());
	return 0;

hook:
	ks_main_unregister_hook(trigger_once_hook);
hang:
	trigger_hang_exit();
work:
	trigger_work_exit();
	return r;
}

static void __exit trigger_exit(void)
{
	if (on_panic) {
		atomic_notifier_chain_unregister(&panic_notifier_list,
						 &panic_nb);
		kmsg_dump_unregister(&kmsg_dumper);
	}
	if (on_oops)
		unregister_die_notifier(&die_nb);
	if (sysrq_char() > 0) {
		unregister_sysrq_key(sysrq_char(), &sysrq_op);
		hrtimer_cancel(&sysrq_fallback);
	}
	ks_main_unregister_hook(trigger_once_hook);
	trigger_hang_exit();
	trigger_work_exit();
}

module_init(trigger_init);
module_exit(trigger_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(
	"Takes vorn_snapshot's snapshot at a panic, an oops, a SysRq key or a CPU hung with interrupts off");
MODULE_IMPORT_NS(VORN_DEBUG_KSNAPSHOT);
