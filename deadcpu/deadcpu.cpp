/* Unresponsive CPUs: every CPU that enters a pass marks itself; at the end
 * of its pass each CPU waits 1 ms and reports every CPU still unmarked,
 * claiming it first with a fully ordered compare-and-exchange so that
 * exactly one CPU reports it, into the reported CPU's own region, from the
 * saved context of the task current there.
 *
 * A CPU that answers only after it was claimed writes its own block into
 * the same region. Its marking is a compare-and-exchange too, so the claim
 * is visible to it: it then waits for the collector to say the report is
 * complete (after its closing line) before it writes anything, so that
 * the report and the block stay whole, one after the other. The wait is
 * bounded: a collector can die in the middle of a report, and then, once
 * the bound is over, nothing writes there any more.
 *
 * How the flags between the CPUs are ordered (ks_ordered.h):
 * - cpuinfo_collect_status: set at start-up, before any pass can run;
 *   then only changed by a fully ordered compare-and-exchange, the CPU's
 *   own marking and the collectors' claims alike, so that exactly one of
 *   them finds a CPU unseen.
 * - cpuinfo_report_done: the collector's release after the report's last
 *   record, the claimed CPU's acquire before its first: the report's
 *   records come before the block in the region, also where stores pass
 *   each other (e500mc).
 * - report_wait_spent: the claimed CPU's own, changed by itself only.
 *
 * The scan covers the CPUs that were online at start-up, by their ids: an
 * online mask with gaps (0-3,9) is scanned as those CPUs, not as 0..3. */
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_params.h"
#include "ks_state.h"

#define KS_MAX_DUMP_START 128ul
#define KS_MAX_DUMP_END 1024ul
#define KS_SCAN_WAIT_US 1000

/* The values of cpuinfo_collect_status. A claim stays visible: the CPU's
 * own marking changes only an unseen flag. */
#define KS_CPU_UNSEEN 0
#define KS_CPU_ANSWERED 1
#define KS_CPU_CLAIMED 2

/* How long a claimed CPU waits for its report: 10,000 steps of 10 us,
 * 100 ms. A report is bounded text, at most about 450 records (a
 * 24-record register block, 32 trace lines, a raw window of at most 64
 * rows of 6 records), each one bounded formatting and one store append:
 * by estimate about a millisecond on the target. Measured in QEMU's
 * emulated e500mc, a report took 0.1 to 0.8 ms with one host thread per
 * CPU, and up to 30 ms with all four CPUs on one host thread; 100 ms is
 * three times the worst of those. It is spent only when the collector
 * stops in the middle of a report, and at most once per claimed CPU and
 * load: every pass that CPU enters marks it again (the first step of a
 * pass, before the pass count is looked at), and finds it claimed, but
 * what one pass waited is gone for the next, a fast interrupt nested in
 * the wait included. Counted in steps, not read from a clock: time spent
 * elsewhere while a step runs does not shorten it. */
#define KS_REPORT_WAIT_STEP_US 10
#define KS_REPORT_WAIT_STEPS 10000

int32_t cpu_register_num KS_MODULE_STATE;
ks_percpu<ks_ordered<int32_t>> cpuinfo_collect_status KS_MODULE_STATE;
/* Set by the collector of a claimed CPU once its report is complete. */
static ks_percpu<ks_ordered<int32_t>> cpuinfo_report_done KS_MODULE_STATE;
/* The steps of the wait for its report a claimed CPU has spent in this
 * load. */
static ks_percpu<int32_t> report_wait_spent KS_MODULE_STATE;
/* One bit per CPU id online at start-up (KS_NR_CPUS is 32). */
static uint32_t startup_online KS_MODULE_STATE;

static_assert(KS_NR_CPUS <= 32, "startup_online holds one bit per CPU");

void deaded_cpu_init(void)
{
	if (enable_dead_info) {
		ks_for_each_online_cpu (cpu) {
			cpuinfo_collect_status.on(cpu).store_release(
				KS_CPU_UNSEEN);
			cpuinfo_report_done.on(cpu).store_release(0);
			report_wait_spent.on(cpu) = 0;
			startup_online |= 1u << cpu;
			cpu_register_num++;
		}
	}
	if (kdump_offset_start > KS_MAX_DUMP_START) {
		kdump_offset_start = KS_MAX_DUMP_START;
		ks_print("kdump_offset_start invalid , set to %lu\n",
			 kdump_offset_start);
	}
	if (kdump_offset_end > KS_MAX_DUMP_END) {
		kdump_offset_end = KS_MAX_DUMP_END;
		ks_print("kdump_offset_end invalid, set to %lu\n",
			 kdump_offset_end);
	}
}

/* Preemption is disabled: cpu is the calling CPU. A pass nested in the
 * wait (a fast interrupt) goes on from the steps this one has spent, and
 * this one from those both have. */
static void wait_for_report_on(int cpu)
{
	int32_t &spent = report_wait_spent.on(cpu);
	while (spent < KS_REPORT_WAIT_STEPS) {
		if (cpuinfo_report_done.on(cpu).load_acquire())
			return;
		kern_udelay(KS_REPORT_WAIT_STEP_US);
		spent++;
	}
}

/* After the report's last record: the claimed CPU's block comes after it. */
static void say_report_done(int cpu)
{
	cpuinfo_report_done.on(cpu).store_release(1);
}

void set_cpuinfo_collect_status(void)
{
	if (!enable_dead_info)
		return;
	kern_preempt_disable();
	int self = kern_smp_processor_id();
	if (cpuinfo_collect_status.on(self).cmpxchg(
		    KS_CPU_UNSEEN, KS_CPU_ANSWERED) == KS_CPU_CLAIMED)
		wait_for_report_on(self);
	kern_preempt_enable();
}

static void report_cpu(int cpu, int collector, struct task_struct *task)
{
	int prev = set_zarn_region(get_ks_region_id((uint32_t)cpu + 1));
	ks_print("<cpu info cpu_id = %d, is collecting by cpu_id = %d>\n", cpu,
		 collector);
	ks_print("TASK: pid %d, tgid %d, comm %s, state %c, policy %u\n",
		 kern_task_pid(task), kern_task_tgid(task),
		 kern_task_comm(task), get_task_state(task),
		 kern_task_policy(task));
	show_kern_regs_info(task);
	if (!(kern_task_flags(task) & KS_PF_KTHREAD))
		show_user_regs_info(task);
	ks_print("<stack>\n");
	dump_stack_snapshot(task);
	dump_kernel_stack(task, kdump_offset_start, kdump_offset_end);
	ks_print("</stack>\n");
	ks_print("</cpu info cpu_id = %d, is collecting by cpu_id = %d>\n", cpu,
		 collector);
	restore_zarn_region(prev);
}

void collect_deaded_cpu_info(void)
{
	if (!enable_dead_info)
		return;
	kern_preempt_disable();
	int collector = kern_smp_processor_id();
	kern_udelay(KS_SCAN_WAIT_US);

	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
		if (!(startup_online & (1u << cpu)))
			continue;
		/* The collector has marked itself by now: it never claims
		 * itself. */
		if (cpuinfo_collect_status.on(cpu).cmpxchg(
			    KS_CPU_UNSEEN, KS_CPU_CLAIMED) != KS_CPU_UNSEEN)
			continue;
		struct task_struct *task = curr_task(cpu);
		if (!task) {
			ks_print("The cpu_curr in not setted.\n ");
			say_report_done(cpu);
			continue;
		}
		/* Held from the moment the task is named until the report is
		 * written, so it cannot be freed under the collector. */
		kern_get_task_struct(task);
		report_cpu(cpu, collector, task);
		kern_put_task_struct(task);
		say_report_done(cpu);
	}
	kern_preempt_enable();
}
