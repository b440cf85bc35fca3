/* The one-letter state of a task, as the kernel's task dump prints it. */
#include "ks_core.h"
#include "ks_kernel.h"

static const char state_name[] = "RSDTtXZPI";

int get_task_state(struct task_struct *task)
{
	uint32_t s = ((uint32_t)kern_task_state(task) & 0x7fu) |
		     (uint32_t)kern_task_exit_state(task);
	if (s == 0)
		return 'R';
	/* Only the highest set bit counts; the lowest bit is index 1. */
	unsigned int index = 32u - (unsigned int)__builtin_clz(s);
	if (index > 8)
		return '?';
	return state_name[index];
}
