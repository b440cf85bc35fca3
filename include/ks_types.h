/* Fixed-width types and error numbers shared by the core, both hosts and
 * the C glue. Includable from kernel C (where <linux/types.h> supplies the
 * types), from the freestanding C++ core and from userspace. */
#ifndef KS_TYPES_H
#define KS_TYPES_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
#define KS_EXTERN_C_BEGIN extern "C" {
#define KS_EXTERN_C_END }
#else
#define KS_EXTERN_C_BEGIN
#define KS_EXTERN_C_END
#endif

/* The kernel's error numbers, as the module returns them negated. */
#define KS_EFAULT 14
#define KS_EINVAL 22
#define KS_ENOMEM 12
#define KS_EEXIST 17
#define KS_ENODEV 19
#define KS_ERANGE 34
#define KS_EBUSY 16
#define KS_ENOSPC 28

/* Kernel log levels; KS_LOGLEVEL_NONE is a record printed without one. */
#define KS_LOGLEVEL_NONE (-1)
#define KS_LOGLEVEL_EMERG 0
#define KS_LOGLEVEL_ALERT 1
#define KS_LOGLEVEL_CRIT 2
#define KS_LOGLEVEL_ERR 3
#define KS_LOGLEVEL_WARNING 4
#define KS_LOGLEVEL_NOTICE 5
#define KS_LOGLEVEL_INFO 6
#define KS_LOGLEVEL_DEBUG 7

/* Most CPUs the module keeps per-CPU state for (ids 0 to 31); the Linux
 * glue refuses to load where the kernel has more possible CPUs
 * (nr_cpu_ids), whatever its NR_CPUS. */
#define KS_NR_CPUS 32

#define KS_PRINTF(a, b) __attribute__((format(printf, a, b)))

#endif /* KS_TYPES_H */
