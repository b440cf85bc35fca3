/* The module's entry and exit: its parameters, the order in which start-up
 * brings the collection up, and the unwinding of a failed start-up. The
 * kernel's module_init/module_param glue lives with each host. */
#include "ks_core.h"
#include "ks_kernel.h"
#include "ks_module_info.h"
#include "ks_params.h"
#include "ks_state.h"

unsigned int log_size KS_MODULE_STATE = 512;
unsigned int per_cpu_size KS_MODULE_STATE = 4;
bool compat_force KS_MODULE_STATE = false;
bool enable_dead_info KS_MODULE_STATE = false;
unsigned long kdump_offset_start KS_MODULE_STATE = 0;
unsigned long kdump_offset_end KS_MODULE_STATE = 128;

const struct ks_param_info ks_param_table[KS_PARAM_COUNT] = {
	{"log_size", KS_PARAM_UINT, &log_size, KS_PARAM_PERM,
	 KS_PARAM_DESC_LOG_SIZE},
	{"per_cpu_size", KS_PARAM_UINT, &per_cpu_size, KS_PARAM_PERM,
	 KS_PARAM_DESC_PER_CPU_SIZE},
	{"compat_force", KS_PARAM_BOOL, &compat_force, KS_PARAM_PERM,
	 KS_PARAM_DESC_COMPAT_FORCE},
	{"enable_dead_info", KS_PARAM_BOOL, &enable_dead_info, KS_PARAM_PERM,
	 KS_PARAM_DESC_ENABLE_DEAD_INFO},
	{"kdump_offset_start", KS_PARAM_ULONG, &kdump_offset_start,
	 KS_PARAM_PERM, KS_PARAM_DESC_KDUMP_OFFSET_START},
	{"kdump_offset_end", KS_PARAM_ULONG, &kdump_offset_end, KS_PARAM_PERM,
	 KS_PARAM_DESC_KDUMP_OFFSET_END},
};

static int env_init(void)
{
	int r = arch_func_init();
	if (r < 0)
		kern_log(KS_LOGLEVEL_ERR, "%s: arch_func_init failed.\n",
			 "env_init");
	return r;
}

static void reset_percpu_counts(void)
{
	ks_for_each_online_cpu (cpu) {
		nmi_flag.on(cpu) = 0;
		ks_dying_flag.on(cpu) = 0;
	}
}

int vorn_snapshot_init(void)
{
	/* Nothing of the module can run before this: the locks are ready
	 * before any step that could start a pass. */
	ks_chains_init();

	int r = env_init();
	if (r < 0)
		return r;
	reset_percpu_counts();
	deaded_cpu_init();
	register_hook_for_kernel();

	r = register_hook_for_ks_core();
	if (r < 0)
		goto unwind;
	r = register_ks_region(log_size, per_cpu_size, compat_force);
	if (r < 0)
		goto unwind;
	return 0;

unwind:
	unregister_hook_for_kernel();
	ks_destroy();
	return r;
}

/* No pass can be under way here, so ks_destroy() frees nodes that nobody
 * walks: the kernel runs exit only once the module holds no reference
 * (each cross-CPU call of a snapshot holds one until its pass has ended),
 * the modules that call the exports are gone before, and the host's
 * free_fiq() returns only once no run of the handler is under way. */
void vorn_snapshot_exit(void)
{
	unregister_hook_for_kernel();
	ks_destroy();
}
