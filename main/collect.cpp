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
 * pass selects no region (-1) for its blocks, neither marks its CPU as
 * having answered nor runs the unresponsive-CPU scan (its claims would be
 * lost), and does not count as the CPU's pass, so the load's snapshot can
 * still be taken, and report that CPU, once the regions exist. */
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
/* The cross-CPU calls of this load still to run: [sender][target] is 1
 * from the send until the target's pass is over, and stands for one
 * reference on this module. The sender releases it before it sends (the
 * send orders it before the target's pass anyway: the kernel's call queue
 * is a fully ordered list insertion); the target takes it back with a
 * fully ordered compare-and-exchange, so that the reference is dropped
 * once, after everything its pass did. */
static constinit ks_ordered<int32_t>
	ks_call_pending[KS_NR_CPUS][KS_NR_CPUS] KS_MODULE_STATE;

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
	ks_print("<vorn_snapshot log_size=%u>\n", region_size.load_acquire());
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
	kern_preempt_disable();
	/* Read once: the same answer decides the marking, the scan and the
	 * count. Marked before the count is looked at, so a CPU that enters
	 * any pass that counts has answered; a pass before the regions exist
	 * counts for nothing and so marks nothing either, or its CPU could not
	 * be reported for the whole load. */
	bool ready = ks_regions_ready() != 0;
	if (ready)
		set_cpuinfo_collect_status();
	int n = kern_smp_processor_id();
	if (nmi_flag.on(n) > 0) {
		kern_preempt_enable();
		return;
	}

	write_cpu_block(ready);
	if (kern_smp_processor_id() == 0)
		write_main_block(ready);
	if (ready) {
		collect_deaded_cpu_info();
		nmi_flag.on(n) += 1;
	}
	kern_preempt_enable();
}

/* The pass on a CPU that a snapshot's cross-CPU call reached, and the end
 * of the reference its sender took for it.
 *
 * Nothing is waited for, so a hung CPU can hold its call for ever; the
 * reference keeps the module from being unloaded meanwhile ("in use"), so
 * neither this code nor the hook nodes the pass walks (freed by
 * ks_destroy() at unload) can go while a CPU may still run them. The put
 * comes last, but some instructions of this function still run after it
 * and the module could be unloaded at once. They cannot meet freed code:
 * the kernel runs cross-CPU calls with interrupts disabled
 * (flush_smp_call_function_queue() asserts it: kernel/smp.c, 5.10 and
 * 6.1), and since 5.0 a section with interrupts disabled is an RCU
 * read-side critical section that synchronize_rcu() waits for (its comment
 * in kernel/rcu/tree.c). The module loader frees a module's memory only
 * after synchronize_rcu() (free_module(): kernel/module.c in 5.10,
 * kernel/module/main.c in 6.1), so not before this CPU has left the
 * interrupt and is back in the kernel's own code.
 *
 * A CPU that came online between the count and the send gets a call no
 * reference stands for: it finds no pending mark and puts nothing. */
void call_func_remote(void *info)
{
	int sender = (int)(uintptr_t)info;
	call_func(nullptr);
	int self = kern_smp_processor_id();
	if (ks_call_pending[sender][self].cmpxchg(1, 0) == 1)
		kern_module_put();
}

/* One reference per CPU the call goes to, taken before it is sent. */
static void send_pass_to_other_cpus(int self)
{
	ks_for_each_online_cpu (cpu) {
		if (cpu == self)
			continue;
		kern_module_get();
		ks_call_pending[self][cpu].store_release(1);
	}
	kern_smp_call_function(call_func_remote,
			       reinterpret_cast<void *>((uintptr_t)self), 0);
}

void ksnapshot_info(void)
{
	kern_preempt_disable();
	int self = kern_smp_processor_id();
	int32_t &sent = ks_call_sent.on(self);
	if (!sent) {
		sent = 1;
		send_pass_to_other_cpus(self);
	}
	call_func(nullptr);
	kern_preempt_enable();
}

void ksnapshot_taskinfo(void)
{
	ksnapshot_info();
}
