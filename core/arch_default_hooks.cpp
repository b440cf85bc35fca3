/* Architecture steps of the built-in hook set that an architecture does not
 * supply: they register nothing. ks_arch.h says which ones it supplies. */
#include "ks_arch.h"
#include "ks_core.h"

#ifndef KS_ARCH_HAS_REGISTER_HOOK_ONCE
int32_t arch_register_hook_once(void)
{
	return 0;
}
#endif

#ifndef KS_ARCH_HAS_REGISTER_HOOK_PER_TASK
int32_t arch_register_hook_per_task(void)
{
	return 0;
}
#endif

#ifndef KS_ARCH_HAS_REGISTER_HOOK_PER_CPU
int32_t arch_register_hook_per_cpu(void)
{
	return 0;
}
#endif
