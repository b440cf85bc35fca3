/* What trigger_logic.c takes from the kernel, for building it in
 * userspace: the fixed-width types and a cpumask of up to 64 CPUs with the
 * kernel's calls on it. nr_cpu_ids is a variable, as in the kernel, so a
 * test can give the machine any number of CPU ids. */
#ifndef TRIGGER_SHIM_H
#define TRIGGER_SHIM_H

#include <stdbool.h>
#include <stdint.h>

typedef uint64_t u64;

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned int nr_cpu_ids;

struct cpumask {
	uint64_t bits;
};

static inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *m)
{
	return cpu < 64 && ((m->bits >> cpu) & 1);
}

/* The first set CPU above n, or nr_cpu_ids. */
static inline unsigned int cpumask_next(int n, const struct cpumask *m)
{
	unsigned int cpu;

	for (cpu = (unsigned int)(n + 1); cpu < nr_cpu_ids; cpu++)
		if (cpumask_test_cpu(cpu, m))
			return cpu;
	return nr_cpu_ids;
}

static inline unsigned int cpumask_first(const struct cpumask *m)
{
	return cpumask_next(-1, m);
}

#ifdef __cplusplus
}
#endif

#endif /* TRIGGER_SHIM_H */
