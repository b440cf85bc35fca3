/* The architecture's start-up hook: nothing to prepare on 32-bit PowerPC. */
#include "ks_core.h"

int arch_func_init(void)
{
	return 0;
}
