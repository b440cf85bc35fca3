/* Declarations shared across the snapshot core: hook chains, regions, the
 * collection pass, the dying state, the reporters and the unresponsive-CPU
 * collection. C linkage throughout, so that the names read plainly in
 * "%pS" traces and the Linux glue can reach the ones it needs. */
#ifndef KS_CORE_H
#define KS_CORE_H

#include "ks_api.h"
#include "ks_list.h"
#include "ks_print.h"
#include "ks_types.h"

struct task_struct;
struct pt_regs;

/* ---- hook chains ------------------------------------------------------ */

#define KS_HOOK_PER_TASK 0u
#define KS_HOOK_PER_CPU 1u
#define KS_HOOK_ONCE 2u
#define KS_HOOK_TYPES 3u

/* 12 bytes on the 32-bit target: next, previous, function. */
struct ks_hook_node {
	struct ks_list_head list;
	ks_hook_fn fn;
};

struct kern_rwlock;
struct ksnapshot_handler {
	struct ks_list_head *head;
	struct kern_rwlock *lock;
};

/* ---- regions ---------------------------------------------------------- */

#define KS_REGION_SLOTS 9
#define KS_MAIN_REGION_NAME "ks_main"

KS_EXTERN_C_BEGIN

/* hook chains */
extern struct ksnapshot_handler ksnapshot_handler_list[KS_HOOK_TYPES];
void ks_chains_init(void);
int32_t ks_reg_hook(ks_hook_fn fn, uint32_t type);
/* 0 when the chain ran, -KS_EBUSY when its lock could not be had in a
 * bounded time and the chain was skipped (a line in the region says so). */
int32_t ksnapshot_call_chain(struct ksnapshot_handler entry, void *arg);
void ks_destroy(void);

/* built-in hook set */
int32_t register_hook_for_ks_core(void);
int32_t arch_register_hook_once(void);
int32_t arch_register_hook_per_task(void);
int32_t arch_register_hook_per_cpu(void);

/* regions */
extern int32_t g_ks_regions[KS_REGION_SLOTS];
int32_t register_ks_region(uint32_t log_size_kib, uint32_t per_cpu_size_kib,
			   bool compat_force_size);
int32_t register_ks_region_for_name(const char *name, uint32_t slot,
				    uint32_t size_kib);
int32_t get_ks_region_id(uint32_t slot);
/* 1 once region creation has completed in this load. */
int ks_regions_ready(void);

/* collection pass */
void call_func(void *info);
/* The pass a snapshot's cross-CPU call runs; info is the sending CPU. */
void call_func_remote(void *info);

/* fast interrupt and dying state */
void hook_for_fiq(void);
void in_ks_dying(void);
void out_ks_dying(void);
int is_ks_dying(void);
int arch_register_hook_for_kernel(void);
int arch_unregister_hook_for_kernel(void);
void register_hook_for_kernel(void);
void unregister_hook_for_kernel(void);

/* module frame */
int arch_func_init(void);
int vorn_snapshot_init(void);
void vorn_snapshot_exit(void);

/* task reports */
int get_task_state(struct task_struct *task);
void show_task_info(struct task_struct *task);
void show_task_regs(struct pt_regs *regs);
void show_task_stack(struct task_struct *task, unsigned long sp);
void hook_task_info(void *task);
void hook_on_cpu_task(void *arg);

/* system reports */
void hook_set_printk_lv(void *arg);
void hook_current_time(void *arg);
void output_current_time(void);
void hook_module_list(void *arg);
void hook_softlockup_info(void *task);
void hook_hungtask_info(void *task);

/* unresponsive CPUs */
extern int32_t cpu_register_num;
void deaded_cpu_init(void);
void set_cpuinfo_collect_status(void);
void collect_deaded_cpu_info(void);
void show_kern_regs_info(struct task_struct *task);
void show_user_regs_info(struct task_struct *task);
void dump_stack_snapshot(struct task_struct *task);
void dump_kernel_stack(struct task_struct *task, unsigned long start_off,
		       unsigned long end_off);

KS_EXTERN_C_END

#ifdef __cplusplus
#include "ks_ordered.h"
#include "ks_state.h"
/* The log_size the regions were created with (KiB), 0 before: set last in
 * their creation, with a release, so that a pass whose acquire reads it
 * set finds every slot of g_ks_regions filled. */
extern ks_ordered<uint32_t> region_size;
/* Completed passes and fast-interrupt depth of each CPU: each CPU's own,
 * changed only by that CPU (start-up aside, before any pass can run). */
extern ks_percpu<int32_t> nmi_flag;
extern ks_percpu<int32_t> ks_dying_flag;
/* Whether each CPU has answered or been claimed (unresponsive CPUs). */
extern ks_percpu<ks_ordered<int32_t>> cpuinfo_collect_status;
#endif

/* The host's flag of a kernel thread and its dead task state. */
#define KS_PF_KTHREAD 0x00200000u
#define KS_TASK_DEAD 0x80

#endif /* KS_CORE_H */
