/* The collection pass and the exported triggers.
 *
 * Each CPU that runs the pass writes its CPU block into its own region;
 * CPU 0 also writes the main block (header, once chain, one entry per
 * thread). Once a CPU has completed a pass, later passes on it write
 * nothing until the module is loaded anew.
 *
 * A pass can run before region creation has finished (the fast-interrupt
 * handler is installed first). The region table then holds no id of this
 * module's, and any id it holds may be another component's region: such a
 * pass selects no region (-1) for its blocks, skips the unresponsive-CPU
 * scan (its claims would be lost) and does not count as the CPU's pass, so
 * the load's snapshot can still be taken once the regions exist. */
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_state.h"

ks_percpu<int32_t> nmi_flag KS_MODULE_STATE;
/* Whether this CPU has sent the cross-CPU call of a snapshot in this load.
 * The kernel holds one call slot per sending and target CPU until the
 * target takes the call: sending again to a CPU that never took the first
 * call (the hung CPU a snapshot is for) would spin for it forever with
 * preemption disabled. A second call could not add anything either: every
 * CPU online then has either run its pass or holds the first call, which
 * it runs once it answers. */
static ks_percpu<int32_t> ks_call_sent KS_MODULE_STATE;

static int32_t region_of_slot(uint32_t slot, bool ready)
{
	return ready ? get_ks_region_id(slot) : -1;
}

static void write_cpu_block(bool ready)
{
	kern_preempt_disable();
	int n = kern_smp_processor_id();
	int prev = set_zarn_region(region_of_slot((uint32_t)n + 1, ready));
	ks_print("<cpu info cpu_id = %d>\n", n);
	ksnapshot_call_chain(ksnapshot_handler_list[KS_HOOK_PER_CPU], nullptr);
	ks_print("</cpu info cpu_id = %d>\n", n);
	restore_zarn_region(prev);
	kern_preempt_enable();
}

/* Every thread of every process, the process's own task first; never the
 * boot task. The task-list lock is held. A per-task chain that cannot be
 * had would be skipped for every thread alike, so the walk ends there. */
static void walk_tasks(void)
{
	struct task_struct *init = kern_init_task();
	for (struct task_struct *p = kern_next_task(init); p != init;
	     p = kern_next_task(p)) {
		struct task_struct *t = p;
		do {
			if (ksnapshot_call_chain(
				    ksnapshot_handler_list[KS_HOOK_PER_TASK],
				    t) < 0)
				return;
			t = kern_next_thread(t);
		} while (t != p);
	}
}

static void write_main_block(bool ready)
{
	kern_preempt_disable();
	int prev = set_zarn_region(region_of_slot(0, ready));
	ks_print("<vorn_snapshot log_size=%u>\n", region_size);
	ksnapshot_call_chain(ksnapshot_handler_list[KS_HOOK_ONCE], nullptr);
	ks_print("<task info>\n");
	if (!get_tasklist_trylock()) {
		ks_print("tasklist_lock is held by someone else.\n");
	} else {
		walk_tasks();
		put_tasklist_lock();
	}
	ks_print("</task info>\n");
	restore_zarn_region(prev);
	kern_preempt_enable();
}

void call_func(void *info)
{
	(void)info;
	/* Marked before the count is looked at: a CPU that enters any pass
	 * has answered. */
	set_cpuinfo_collect_status();

	kern_preempt_disable();
	int n = kern_smp_processor_id();
	if (nmi_flag.on(n) > 0) {
		kern_preempt_enable();
		return;
	}
	bool ready = ks_regions_ready() != 0;

	write_cpu_block(ready);
	if (kern_smp_processor_id() == 0)
		write_main_block(ready);
	if (ready) {
		collect_deaded_cpu_info();
		nmi_flag.on(n) += 1;
	}
	kern_preempt_enable();
}

void ksnapshot_info(void)
{
	kern_preempt_disable();
	int32_t &sent = ks_call_sent.this_cpu();
	if (!sent) {
		sent = 1;
		kern_smp_call_function(call_func, nullptr, 0);
	}
	call_func(nullptr);
	kern_preempt_enable();
}

void ksnapshot_taskinfo(void)
{
	ksnapshot_info();
}
