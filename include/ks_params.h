/* The module parameters, defined by the module frame and fixed after load.
 * Declared with C linkage so that the Linux glue's module_param lines name
 * them directly. */
#ifndef KS_PARAMS_H
#define KS_PARAMS_H

#include "ks_types.h"

#if !defined(__cplusplus) && !defined(__KERNEL__)
#include <stdbool.h>
#endif

KS_EXTERN_C_BEGIN

extern unsigned int log_size;		 /* KiB, default 512 */
extern unsigned int per_cpu_size;	 /* KiB, default 4 */
extern bool compat_force;		 /* default false */
extern bool enable_dead_info;		 /* default false */
extern unsigned long kdump_offset_start; /* bytes, default 0, at most 128 */
extern unsigned long kdump_offset_end;	 /* bytes, default 128, at most 1024 */

KS_EXTERN_C_END

/* The parameter table the simulated loader parses "name=value" against, as
 * the kernel's module loader does with module_param. */
enum ks_param_type {
	KS_PARAM_UINT,	/* unsigned int: decimal, 0x hex or 0 octal */
	KS_PARAM_ULONG, /* unsigned long of the 32-bit target */
	KS_PARAM_BOOL,	/* y/n/Y/N/1/0, or the bare name for true */
};

struct ks_param_info {
	const char *name;
	enum ks_param_type type;
	void *value;
	unsigned int perm;
	const char *description;
};

#define KS_PARAM_COUNT 6

KS_EXTERN_C_BEGIN
extern const struct ks_param_info ks_param_table[KS_PARAM_COUNT];
KS_EXTERN_C_END

#endif /* KS_PARAMS_H */
