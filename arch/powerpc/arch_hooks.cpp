/* The per-task chain's architecture step: the task report, whose register
 * block is PowerPC's. */
#include "ks_core.h"
#include "ks_kernel.h"

int32_t arch_register_hook_per_task(void)
{
	int32_t r = ks_reg_hook(hook_task_info, KS_HOOK_PER_TASK);
	if (r < 0) {
		kern_log(KS_LOGLEVEL_ERR,
			 "%s : Reg hook failed:hook_task_info.\n",
			 "arch_register_hook_per_task");
		return r;
	}
	return 0;
}
