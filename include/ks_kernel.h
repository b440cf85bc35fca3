/* The narrow kernel interface of the snapshot core.
 *
 * The core reaches the kernel only through these functions; two hosts
 * implement them: the simulated host (sim/) for userspace tests and the
 * Linux glue (linux/) over real kernel calls. Tasks, register frames,
 * modules and locks are opaque here: the core never sees their layout,
 * except for the register frame, which it reads through its own 44-word
 * view (ks_frame.h).
 *
 * Context rules the hosts honour: everything except kern_alloc() may be
 * called with preemption disabled, in inter-processor-call context and in
 * fast-interrupt context, and never sleeps.
 */
#ifndef KS_KERNEL_H
#define KS_KERNEL_H

#include "ks_types.h"

KS_EXTERN_C_BEGIN

struct task_struct;
struct pt_regs;
struct module;

/* ---- kernel log ------------------------------------------------------ */

/* One log record at the given level (KS_LOGLEVEL_*), or at the kernel's
 * default level with KS_LOGLEVEL_NONE. */
void kern_log(int level, const char *fmt, ...) KS_PRINTF(2, 3);

/* ---- allocator ------------------------------------------------------- */

/* Ordinary allocation that may sleep (GFP_KERNEL); may fail with NULL. */
void *kern_alloc(size_t size);
void kern_free(void *p);

/* ---- reader-writer spin locks ---------------------------------------- */

/* Storage for one host lock; the host checks that its lock fits. */
#define KERN_RWLOCK_WORDS 16
struct kern_rwlock {
	unsigned long opaque[KERN_RWLOCK_WORDS];
};

void kern_rwlock_init(struct kern_rwlock *lock);
/* 1 when the read lock was taken, 0 when a writer holds or waits. */
int kern_read_trylock(struct kern_rwlock *lock);
void kern_read_unlock(struct kern_rwlock *lock);
/* The write lock with local interrupts disabled, so that no
 * inter-processor call can start a reader on the holding CPU. */
unsigned long kern_write_lock_irqsave(struct kern_rwlock *lock);
void kern_write_unlock_irqrestore(struct kern_rwlock *lock,
				  unsigned long flags);

/* ---- preemption, CPUs, cross-CPU calls, atomics ---------------------- */

void kern_preempt_disable(void);
void kern_preempt_enable(void);
int kern_smp_processor_id(void);
unsigned int kern_num_online_cpus(void);
int kern_cpu_online(int cpu);
/* Next online CPU after prev (pass -1 to start), or a value >=
 * kern_nr_cpu_ids() when there is none: nr_cpu_ids itself, or the width
 * of the masks (NR_CPUS, as 5.10 gives it), which on a board with fewer
 * CPUs is more. prev is below kern_nr_cpu_ids(). */
int kern_next_online_cpu(int prev);
/* The kernel's nr_cpu_ids: one above the highest possible CPU (4 on a
 * 4-core board), not the width of the masks. */
int kern_nr_cpu_ids(void);
/* Every online CPU in ascending order, as for_each_online_cpu(): the one
 * CPU-mask walk of the core, so that its bound is right in one place. */
#define ks_for_each_online_cpu(cpu)                                            \
	for (int cpu = kern_next_online_cpu(-1); cpu < kern_nr_cpu_ids();      \
	     cpu = kern_next_online_cpu(cpu))
/* Runs fn(info) on every other online CPU; wait == 0 returns at once. */
void kern_smp_call_function(void (*fn)(void *), void *info, int wait);
/* The ordered accesses of the core's cross-CPU flags (ks_ordered.h), the
 * kernel's own: atomic_cmpxchg() on the word, fully ordered when it
 * succeeds (a barrier before and after the exchange) and ordering nothing
 * after it when it fails; it returns the value found.
 * smp_store_release() and smp_load_acquire() on the word. */
int kern_atomic_cmpxchg(int *p, int old_value, int new_value);
void kern_store_release(int32_t *p, int32_t v);
int32_t kern_load_acquire(const int32_t *p);
void kern_udelay(unsigned long usecs);

/* ---- tasks ----------------------------------------------------------- */

struct task_struct *kern_init_task(void);
struct task_struct *kern_current(void);
/* The task after t on the process list (its tasks link). */
struct task_struct *kern_next_task(struct task_struct *t);
/* The task after t on its thread-group list (its thread_group link). */
struct task_struct *kern_next_thread(struct task_struct *t);
int kern_task_pid(const struct task_struct *t);
int kern_task_tgid(const struct task_struct *t);
const char *kern_task_comm(const struct task_struct *t);
int32_t kern_task_state(const struct task_struct *t);
int32_t kern_task_exit_state(const struct task_struct *t);
unsigned int kern_task_policy(const struct task_struct *t);
unsigned int kern_task_cpu(const struct task_struct *t);
unsigned int kern_task_flags(const struct task_struct *t);
unsigned long kern_task_ksp(const struct task_struct *t);
struct pt_regs *kern_task_regs(const struct task_struct *t);
void kern_get_task_struct(struct task_struct *t);
void kern_put_task_struct(struct task_struct *t);

/* ---- stacks ---------------------------------------------------------- */

/* The kernel's stack printer with an empty level text. sp == 0 starts at
 * the caller's own stack position for the running task and at the saved
 * stack pointer for any other task. */
void kern_show_stack(struct task_struct *t, unsigned long sp);
unsigned int kern_stack_trace_save_tsk(struct task_struct *t,
				       unsigned long *store, unsigned int size,
				       unsigned int skip);
/* Reads len bytes of kernel memory at src without faulting: 0, or
 * -KS_EFAULT when any of it cannot be read. */
int kern_copy_from_kernel_nofault(void *dst, unsigned long src, size_t len);

/* ---- time ------------------------------------------------------------ */

struct kern_rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;  /* from 0 */
	int tm_year; /* from 1900 */
	int tm_wday;
	int tm_yday;
};

uint64_t kern_sched_clock(void);
void kern_rtc_time64_to_tm(int64_t seconds, struct kern_rtc_time *tm);

/* ---- strings, formatting, identification ----------------------------- */

size_t kern_strlcpy(char *dst, const char *src, size_t size);
/* The kernel's bounded formatter (vscnprintf): stores at most size - 1
 * characters and a terminator; returns the number of characters stored. */
int kern_vscnprintf(char *buf, size_t size, const char *fmt,
		    __builtin_va_list args);
const char *kern_uts_release(void);
const char *kern_uts_version(void);
/* This module's own module record, the owner of its regions. */
struct module *kern_this_module(void);

/* ---- references on this module (__module_get / module_put) ------------ */

/* One more reference on this module: while any is held the kernel refuses
 * to unload it ("Module vorn_snapshot is in use"), so its code and memory
 * stay. Taken only from this module's own code, which runs only while the
 * module is live; never sleeps. */
void kern_module_get(void);
/* Drops a reference taken by kern_module_get(). */
void kern_module_put(void);

/* ---- list integrity checks (the kernel's __list_*_valid) ------------- */

struct ks_list_head;
int kern_list_add_valid(struct ks_list_head *new_entry,
			struct ks_list_head *prev, struct ks_list_head *next);
int kern_list_del_entry_valid(struct ks_list_head *entry);

KS_EXTERN_C_END

#endif /* KS_KERNEL_H */
