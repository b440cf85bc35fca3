/* Which functions a simulated task's kernel stack holds: the chain it
 * sleeps in (from thread.ksp) and the chain it runs in when current, both
 * innermost first down to the outermost frame, chosen from the task's
 * kind, name and state the way a kernel engineer would expect to see
 * them in a trace. */
#ifndef SIM_CALL_CHAINS_H
#define SIM_CALL_CHAINS_H

#include <vector>

#include "tasks.h"

namespace sim
{

struct call_chains {
	std::vector<const char *> saved;
	std::vector<const char *> live;
	/* The syscall a user task's pt_regs frame records (gpr0); -1 for a
	 * task without one. */
	int syscall_nr = -1;
};

/* The chains for t (pid, tgid, comm, state and exit_state set already).
 * idle_cpu >= 0 marks the idle task of that CPU. */
call_chains choose_chains(const task_struct *t, task_kind kind, wait_path wait,
			  int idle_cpu);

} // namespace sim

#endif /* SIM_CALL_CHAINS_H */
