/* Module-lifetime state and per-CPU variables of the core.
 *
 * Every file-scope variable whose value belongs to one load of the module
 * is marked KS_MODULE_STATE. In the kernel a load gets fresh .data/.bss, so
 * the mark is empty there; in userspace the simulated loader restores the
 * marked section to its pristine image on every load, which gives the
 * same "starts again from zero with the next load".
 */
#ifndef KS_STATE_H
#define KS_STATE_H

#include "ks_kernel.h"
#include "ks_types.h"

#if defined(KS_HOST_SIM)
#define KS_MODULE_STATE __attribute__((section("ks_module_state")))
#else
#define KS_MODULE_STATE
#endif

#define KS_CACHELINE 64

#ifdef __cplusplus
/* One value per possible CPU, each on a cache line of its own. Access
 * through this_cpu() needs preemption disabled, as the kernel's per-CPU
 * accessors do. */
template <typename T> struct ks_percpu {
	struct alignas(KS_CACHELINE) slot {
		T value;
	};
	slot slots[KS_NR_CPUS];

	/* Both hosts number CPUs below KS_NR_CPUS (the Linux glue refuses
	 * to load where nr_cpu_ids is larger). */
	T &on(int cpu)
	{
		return slots[cpu].value;
	}
	T &this_cpu()
	{
		return on(kern_smp_processor_id());
	}
};
#endif

#endif /* KS_STATE_H */
