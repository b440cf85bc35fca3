/* Contracts between the parts of the simulated host. Each function names
 * the file that owns it. Nothing here is seen by the core. */
#ifndef SIM_INTERNAL_H
#define SIM_INTERNAL_H

#include <atomic>

#include "ks_host.h"
#include "ks_kernel.h"

/* ---- machine (sim/machine.cpp) ---------------------------------------- */

enum sim_point_kind {
	SIM_POINT_CALL = 0,	    /* any call into the host */
	SIM_POINT_REGION_WRITE = 1, /* zarn_write, before the bytes land */
};

namespace sim::detail
{
/* What every host call asks about the calling thread, kept by the
 * machine while the thread runs as a CPU: its number (-1 on any other
 * thread) and its attention word (null on any other thread). Plain
 * thread-locals, so that the questions are inline loads, as a kernel's
 * smp_processor_id() and its pending-work test are. */
extern __thread int tls_cpu_id;
extern __thread const std::atomic<unsigned> *tls_attention;
/* The interrupt point's work once attention is raised. */
void attend_here(sim_point_kind kind);
} // namespace sim::detail

/* The simulated CPU the calling thread is, or -1 on any other thread. */
inline int sim_this_cpu()
{
	return sim::detail::tls_cpu_id;
}

/* A point at which a pending fast interrupt (always) or cross-CPU call
 * (when the CPU has interrupts enabled and is not in interrupt context)
 * is taken on the calling CPU. Every host function the core calls passes
 * through one. */
inline void sim_interrupt_point(sim_point_kind kind)
{
	const std::atomic<unsigned> *attention = sim::detail::tls_attention;
	if (attention && attention->load(std::memory_order_relaxed) != 0)
		sim::detail::attend_here(kind);
}

/* A kernel BUG/WARN the simulated kernel would print: goes to the log at
 * error level and is counted; test fixtures fail on any. */
void sim_bug(const char *fmt, ...) KS_PRINTF(1, 2);

/* Text printed by a host service (stack printer, module list, lock-up
 * diagnostics): one record in the kernel log at the default level, and
 * the same text appended to the region selected for the calling CPU, as
 * the module's own records are: with id -1 selected it is stored nowhere
 * and counted as written to no region. */
void sim_host_print(const char *fmt, ...) KS_PRINTF(1, 2);

/* ---- module loader (sim/loader.cpp) ----------------------------------- */

/* The code of the module loaded (or being loaded) now, as a number; 0
 * when there is none. A function pointer the module hands the kernel is
 * taken to be its code and tagged with this. */
unsigned long sim_module_text();
/* Whether the code so tagged is gone (its module unloaded since). */
bool sim_module_text_freed(unsigned long text);

/* ---- tasks (sim/tasks.cpp) ------------------------------------------- */

/* The frame a fast interrupt saves on cpu: what that CPU was running. */
const struct pt_regs *sim_interrupted_frame(int cpu);

/* ---- symbols (sim/symbols.cpp) --------------------------------------- */

/* Writes "%pS" for addr the way the kernel prints it
 * ("name+0xoff/0xsize", or "0x%lx" when no symbol holds it) into buf;
 * returns the length the full text has (as snprintf does). */
int sim_format_symbol(char *buf, size_t size, unsigned long addr);

/* ---- region store (sim/region_store.cpp) ----------------------------- */

/* The region selected for cpu. */
int sim_store_selected(int cpu);

#endif /* SIM_INTERNAL_H */
