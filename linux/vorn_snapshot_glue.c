// SPDX-License-Identifier: GPL-2.0
/*
 * vorn_snapshot's frame in the kernel: init and exit, the six parameters,
 * the module's identity, its exports and the layout checks that only the
 * real target can make. The snapshot core is C++ and sees none of this.
 */
#include <linux/build_bug.h>
#include <linux/cpumask.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/moduleparam.h>
#include <linux/stddef.h>
#include <linux/thread_info.h>
#include <asm/ptrace.h>

#include "ks_api.h"
#include "ks_core.h"
#include "ks_frame.h"
#include "ks_host.h"
#include "ks_module_info.h"
#include "ks_params.h"

module_param(log_size, uint, KS_PARAM_PERM);
MODULE_PARM_DESC(log_size, KS_PARAM_DESC_LOG_SIZE);
module_param(per_cpu_size, uint, KS_PARAM_PERM);
MODULE_PARM_DESC(per_cpu_size, KS_PARAM_DESC_PER_CPU_SIZE);
module_param(compat_force, bool, KS_PARAM_PERM);
MODULE_PARM_DESC(compat_force, KS_PARAM_DESC_COMPAT_FORCE);
module_param(enable_dead_info, bool, KS_PARAM_PERM);
MODULE_PARM_DESC(enable_dead_info, KS_PARAM_DESC_ENABLE_DEAD_INFO);
module_param(kdump_offset_start, ulong, KS_PARAM_PERM);
MODULE_PARM_DESC(kdump_offset_start, KS_PARAM_DESC_KDUMP_OFFSET_START);
module_param(kdump_offset_end, ulong, KS_PARAM_PERM);
MODULE_PARM_DESC(kdump_offset_end, KS_PARAM_DESC_KDUMP_OFFSET_END);

EXPORT_SYMBOL(ks_main_register_hook);
EXPORT_SYMBOL(ks_main_unregister_hook);
EXPORT_SYMBOL(ksnapshot_info);
EXPORT_SYMBOL(ksnapshot_taskinfo);

#define KS_CHECK_FRAME_WORD(field)                                             \
	BUILD_BUG_ON(offsetof(struct pt_regs, field) !=                        \
		     offsetof(struct ks_frame, field))

/* What the core assumes of the target, checked where it is true or not. */
static void __init ks_check_target_layout(void)
{
	BUILD_BUG_ON(sizeof(struct zarn_region_desc) != 44);
	BUILD_BUG_ON(offsetof(struct zarn_region_desc, size) != 32);
	BUILD_BUG_ON(offsetof(struct zarn_region_desc, owner) != 36);
	BUILD_BUG_ON(sizeof(struct ks_hook_node) != 12);
	BUILD_BUG_ON(sizeof(struct ks_frame) != KS_FRAME_WORDS * 4);
	BUILD_BUG_ON(sizeof(struct pt_regs) < sizeof(struct ks_frame));
	KS_CHECK_FRAME_WORD(gpr);
	KS_CHECK_FRAME_WORD(nip);
	KS_CHECK_FRAME_WORD(msr);
	KS_CHECK_FRAME_WORD(orig_gpr3);
	KS_CHECK_FRAME_WORD(ctr);
	KS_CHECK_FRAME_WORD(link);
	KS_CHECK_FRAME_WORD(xer);
	KS_CHECK_FRAME_WORD(ccr);
	KS_CHECK_FRAME_WORD(mq);
	KS_CHECK_FRAME_WORD(trap);
	KS_CHECK_FRAME_WORD(dar);
	KS_CHECK_FRAME_WORD(dsisr);
	KS_CHECK_FRAME_WORD(result);
	BUILD_BUG_ON(sizeof(((struct pt_regs *)0)->gpr[0]) != 4);
	/* The dead-CPU dump keeps its window inside the 8 KiB-aligned block
	 * of the saved stack pointer, which lies inside the task's stack when
	 * the stack is 8 KiB or a multiple of it (KASAN doubles it). */
	BUILD_BUG_ON(THREAD_SIZE < 8192 || THREAD_SIZE % 8192 != 0);
}

/* The core keeps its per-CPU state for CPU ids below KS_NR_CPUS. A kernel
 * built for more CPUs (NR_CPUS) is fine on a board whose CPU ids all lie
 * below that: nr_cpu_ids, fixed at boot from the possible CPUs (the device
 * tree's cpu nodes), bounds every CPU id the kernel will use. */
static int __init ks_check_cpu_ids(void)
{
	if (nr_cpu_ids <= KS_NR_CPUS)
		return 0;
	pr_err("%s : %u possible CPUs, the snapshot keeps state for CPU ids 0 to %d only.\n",
	       __func__, nr_cpu_ids, KS_NR_CPUS - 1);
	return -ENODEV;
}

static int __init vorn_snapshot_module_init(void)
{
	int r;

	ks_check_target_layout();
	r = ks_check_cpu_ids();
	if (r)
		return r;
	return vorn_snapshot_init();
}

static void __exit vorn_snapshot_module_exit(void)
{
	vorn_snapshot_exit();
}

module_init(vorn_snapshot_module_init);
module_exit(vorn_snapshot_module_exit);

MODULE_LICENSE(KS_MODULE_LICENSE);
MODULE_VERSION(KS_MODULE_VERSION);
MODULE_DESCRIPTION(KS_MODULE_DESCRIPTION);
/* memset_s and snprintf_s come from it; modpost records the dependency
 * from the symbols as well, this keeps it for tools that only read the
 * soft dependency. */
MODULE_SOFTDEP("pre: " KS_MODULE_DEPENDS);
MODULE_IMPORT_NS(VORN_DEBUG_KSNAPSHOT);
