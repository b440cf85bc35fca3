/* The simulator's own bookkeeping of a task, shared by the files of the
 * task part (tasks.cpp, task_stack_layout.cpp, stack.cpp, services.cpp).
 * Nothing outside them includes this. */
#ifndef SIM_TASK_EXTRA_H
#define SIM_TASK_EXTRA_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "tasks.h"

namespace sim
{

struct task_extra {
	/* First what a pass reads for every thread, next to the task's
	 * own fields. */
	std::atomic<bool> freed{false};
	/* The stack is mapped (not released, not freed). */
	std::atomic<bool> stack_live{false};
	std::atomic<bool> soft_locked{false};
	std::atomic<bool> hung{false};
	uint32_t stack_base = 0;
	std::atomic<unsigned int> softlockup_calls{0};
	std::atomic<unsigned int> ilockdep_calls{0};
	task_kind kind = task_kind::user;
	wait_path wait = wait_path::automatic;
	/* The CPU an idle task belongs to; -1 for every other task. */
	int idle_cpu = -1;
	/* init_task and the idle tasks: never freed. */
	bool is_static = false;
	/* On the process list or a thread group. */
	bool linked = false;
	uint32_t live_sp = 0;
	uint32_t spin_sp = 0;
	std::vector<laid_frame> saved;
	std::vector<laid_frame> live;
};

/* Lays down t's frames and pt_regs on its freshly allocated stack and
 * sets thread.ksp, thread.regs and the live and spin positions. */
void lay_task_stack(task_struct *t);

/* The registers of t running on cpu, interrupted there; t may be null
 * (nothing runs: only the instruction is set). */
void fill_interrupted_frame(pt_regs *out, const task_struct *t, int cpu,
			    bool spinning);

/* kern_current() without its interrupt point. */
task_struct *current_here();

/* False (with a BUG reported) for a null task; a freed task is reported
 * as used after free and answers true, since its structure is kept. */
bool task_usable(const task_struct *t, const char *what);
/* Its stack can be read: mapped and the task not freed. */
bool task_has_stack(const task_struct *t);

} // namespace sim

#endif /* SIM_TASK_EXTRA_H */
