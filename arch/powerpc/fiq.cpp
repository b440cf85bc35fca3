/* The fast-interrupt handler: the whole collection pass on the CPU that
 * took the interrupt, in the dying state. */
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"

void hook_for_fiq(void)
{
	in_ks_dying();
	call_func(nullptr);
	out_ks_dying();
}

int arch_register_hook_for_kernel(void)
{
	int r = request_fiq(hook_for_fiq, 0);
	if (r != 0)
		kern_log(KS_LOGLEVEL_WARNING,
			 "%s : request fiq hook not support %d!\n",
			 "arch_register_hook_for_kernel", r);
	return r;
}

int arch_unregister_hook_for_kernel(void)
{
	int r = free_fiq(hook_for_fiq, 0);
	if (r < 0) {
		kern_log(KS_LOGLEVEL_WARNING,
			 "%s : free fiq hook not support %d!\n",
			 "arch_unregister_hook_for_kernel", r);
		return r;
	}
	return 0;
}
