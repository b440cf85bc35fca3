/* Unresponsive CPUs: every CPU that enters a pass marks itself; at the end
 * of its pass each CPU waits 1 ms and reports every CPU still unmarked,
 * claiming it first with a fully ordered compare-and-exchange so that
 * exactly one CPU reports it, into the reported CPU's own region, from the
 * saved context of the task current there.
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

int32_t cpu_register_num KS_MODULE_STATE;
static ks_percpu<int32_t> cpuinfo_collect_status KS_MODULE_STATE;
/* One bit per CPU id online at start-up (KS_NR_CPUS is 32). */
static uint32_t startup_online KS_MODULE_STATE;

static_assert(KS_NR_CPUS <= 32, "startup_online holds one bit per CPU");

void deaded_cpu_init(void)
{
	if (enable_dead_info) {
		for (int cpu = kern_next_online_cpu(-1);
		     cpu < kern_nr_cpu_ids(); cpu = kern_next_online_cpu(cpu)) {
			__atomic_store_n(&cpuinfo_collect_status.on(cpu), 0,
					 __ATOMIC_RELAXED);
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

void set_cpuinfo_collect_status(void)
{
	if (!enable_dead_info)
		return;
	kern_preempt_disable();
	__atomic_store_n(&cpuinfo_collect_status.this_cpu(), 1,
			 __ATOMIC_RELAXED);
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
		/* The collector's own flag is 1 by now: it never claims
		 * itself. */
		if (kern_atomic_cmpxchg(&cpuinfo_collect_status.on(cpu), 0,
					1) != 0)
			continue;
		struct task_struct *task = curr_task(cpu);
		if (!task) {
			ks_print("The cpu_curr in not setted.\n ");
			continue;
		}
		/* Held from the moment the task is named until the report is
		 * written, so it cannot be freed under the collector. */
		kern_get_task_struct(task);
		report_cpu(cpu, collector, task);
		kern_put_task_struct(task);
	}
	kern_preempt_enable();
}
