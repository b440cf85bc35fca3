/* Installation and removal of the fast-interrupt handler, over the
 * architecture's steps. A host without the fast interrupt is not an error:
 * the exported triggers work without it. */
#include "ks_core.h"
#include "ks_kernel.h"

void register_hook_for_kernel(void)
{
	if (arch_register_hook_for_kernel() != 0)
		kern_log(KS_LOGLEVEL_WARNING, "register hook not support\n");
}

void unregister_hook_for_kernel(void)
{
	if (arch_unregister_hook_for_kernel() != 0)
		kern_log(KS_LOGLEVEL_WARNING,
			 "unregister hook not support, it's ok if fiq not "
			 "support\n");
}
