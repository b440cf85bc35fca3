/* The dying state: how many fast-interrupt handler runs are under way on
 * each CPU. Only a CPU's own handler changes its copy, with preemption
 * disabled, so no atomic operation is needed. */
#include "ks_core.h"
#include "ks_kernel.h"
#include "ks_state.h"

ks_percpu<int32_t> ks_dying_flag KS_MODULE_STATE;

void in_ks_dying(void)
{
	kern_preempt_disable();
	ks_dying_flag.this_cpu() += 1;
	kern_preempt_enable();
}

void out_ks_dying(void)
{
	kern_preempt_disable();
	ks_dying_flag.this_cpu() -= 1;
	kern_preempt_enable();
}

int is_ks_dying(void)
{
	kern_preempt_disable();
	int dying = ks_dying_flag.this_cpu() > 0 ? 1 : 0;
	kern_preempt_enable();
	return dying;
}
