// SPDX-License-Identifier: GPL-2.0
/*
 * The snapshot core's kernel interface over the real kernel: log,
 * allocator, reader-writer locks, preemption and CPUs, cross-CPU calls,
 * atomics, delays, time, strings and the list integrity checks. Everything
 * here except kern_alloc() works with preemption disabled and in
 * interrupt context, as the collection pass needs.
 */
#include <linux/atomic.h>
#include <linux/bug.h>
#include <linux/cpumask.h>
#include <linux/delay.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/preempt.h>
#include <linux/printk.h>
#include <linux/rtc.h>
#include <linux/sched/clock.h>
#include <linux/slab.h>
#include <linux/smp.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/utsname.h>
#include <asm/barrier.h>

#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_list.h"

void kern_log(int level, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	/* printk reads the level from the text it formats. */
	if (level >= KS_LOGLEVEL_EMERG && level <= KS_LOGLEVEL_DEBUG)
		printk("%c%c%pV", KERN_SOH_ASCII, '0' + level, &vaf);
	else
		printk("%pV", &vaf);
	va_end(args);
}

void *kern_alloc(size_t size)
{
	return kmalloc(size, GFP_KERNEL);
}

void kern_free(void *p)
{
	kfree(p);
}

static inline rwlock_t *host_rwlock(struct kern_rwlock *lock)
{
	BUILD_BUG_ON(sizeof(rwlock_t) > sizeof(struct kern_rwlock));
	BUILD_BUG_ON(__alignof__(rwlock_t) > __alignof__(struct kern_rwlock));
	return (rwlock_t *)lock;
}

void kern_rwlock_init(struct kern_rwlock *lock)
{
	rwlock_init(host_rwlock(lock));
}

int kern_read_trylock(struct kern_rwlock *lock)
{
	return read_trylock(host_rwlock(lock));
}

void kern_read_unlock(struct kern_rwlock *lock)
{
	read_unlock(host_rwlock(lock));
}

unsigned long kern_write_lock_irqsave(struct kern_rwlock *lock)
{
	unsigned long flags;

	write_lock_irqsave(host_rwlock(lock), flags);
	return flags;
}

void kern_write_unlock_irqrestore(struct kern_rwlock *lock,
				  unsigned long flags)
{
	write_unlock_irqrestore(host_rwlock(lock), flags);
}

void kern_preempt_disable(void)
{
	preempt_disable();
}

void kern_preempt_enable(void)
{
	preempt_enable();
}

int kern_smp_processor_id(void)
{
	return smp_processor_id();
}

unsigned int kern_num_online_cpus(void)
{
	return num_online_cpus();
}

int kern_cpu_online(int cpu)
{
	if (cpu < 0 || cpu >= nr_cpu_ids)
		return 0;
	return cpu_online(cpu);
}

int kern_next_online_cpu(int prev)
{
	return cpumask_next(prev, cpu_online_mask);
}

int kern_nr_cpu_ids(void)
{
	return nr_cpu_ids;
}

void kern_smp_call_function(void (*fn)(void *), void *info, int wait)
{
	smp_call_function(fn, info, wait);
}

/*
 * The core's cross-CPU flags (ks_ordered.h) are ordered by the kernel's own
 * primitives, nothing weaker: check_module.py finds their barriers in the
 * built module (on e500mc: sync, patched to lwsync at boot, before the
 * release's store and after the acquire's load; sync around lwarx/stwcx.).
 */
int kern_atomic_cmpxchg(int *p, int old_value, int new_value)
{
	/* Fully ordered: a barrier before, and after a successful exchange
	 * (cmpxchg() orders as atomic_cmpxchg() does). */
	return cmpxchg(p, old_value, new_value);
}

void kern_store_release(int32_t *p, int32_t v)
{
	smp_store_release(p, v);
}

int32_t kern_load_acquire(const int32_t *p)
{
	return smp_load_acquire(p);
}

void kern_udelay(unsigned long usecs)
{
	udelay(usecs);
}

uint64_t kern_sched_clock(void)
{
	return sched_clock();
}

void kern_rtc_time64_to_tm(int64_t seconds, struct kern_rtc_time *tm)
{
	struct rtc_time t;

	rtc_time64_to_tm(seconds, &t);
	tm->tm_sec = t.tm_sec;
	tm->tm_min = t.tm_min;
	tm->tm_hour = t.tm_hour;
	tm->tm_mday = t.tm_mday;
	tm->tm_mon = t.tm_mon;
	tm->tm_year = t.tm_year;
	tm->tm_wday = t.tm_wday;
	tm->tm_yday = t.tm_yday;
}

size_t kern_strlcpy(char *dst, const char *src, size_t size)
{
	return strlcpy(dst, src, size);
}

int kern_vscnprintf(char *buf, size_t size, const char *fmt,
		    __builtin_va_list args)
{
	return vscnprintf(buf, size, fmt, args);
}

const char *kern_uts_release(void)
{
	return init_uts_ns.name.release;
}

const char *kern_uts_version(void)
{
	return init_uts_ns.name.version;
}

struct module *kern_this_module(void)
{
	return THIS_MODULE;
}

/* The core takes these from its own code, so the module is live: no
 * try_module_get() is needed. */
void kern_module_get(void)
{
	__module_get(THIS_MODULE);
}

void kern_module_put(void)
{
	module_put(THIS_MODULE);
}

/* The hook chains are laid out as the kernel's lists, so the kernel's own
 * checks apply to them as they are. */
static inline struct list_head *host_list(struct ks_list_head *l)
{
	BUILD_BUG_ON(sizeof(struct ks_list_head) != sizeof(struct list_head));
	BUILD_BUG_ON(offsetof(struct ks_list_head, next) !=
		     offsetof(struct list_head, next));
	BUILD_BUG_ON(offsetof(struct ks_list_head, prev) !=
		     offsetof(struct list_head, prev));
	return (struct list_head *)l;
}

#ifdef CONFIG_DEBUG_LIST
int kern_list_add_valid(struct ks_list_head *new_entry,
			struct ks_list_head *prev, struct ks_list_head *next)
{
	return __list_add_valid(host_list(new_entry), host_list(prev),
				host_list(next));
}

int kern_list_del_entry_valid(struct ks_list_head *entry)
{
	return __list_del_entry_valid(host_list(entry));
}
#else
/* A kernel without CONFIG_DEBUG_LIST has no checks to call: the same tests
 * and messages as lib/list_debug.c, so the chains are guarded either way. */
int kern_list_add_valid(struct ks_list_head *new_entry,
			struct ks_list_head *prev, struct ks_list_head *next)
{
	if (WARN(prev == NULL, "list_add corruption. prev is NULL.\n") ||
	    WARN(next == NULL, "list_add corruption. next is NULL.\n") ||
	    WARN(next->prev != prev,
		 "list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
		 prev, next->prev, next) ||
	    WARN(prev->next != next,
		 "list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
		 next, prev->next, prev) ||
	    WARN(new_entry == prev || new_entry == next,
		 "list_add double add: new=%px, prev=%px, next=%px.\n",
		 new_entry, prev, next))
		return 0;
	return 1;
}

int kern_list_del_entry_valid(struct ks_list_head *entry)
{
	struct ks_list_head *prev = entry->prev;
	struct ks_list_head *next = entry->next;

	if (WARN(next == NULL, "list_del corruption, %px->next is NULL\n",
		 entry) ||
	    WARN(prev == NULL, "list_del corruption, %px->prev is NULL\n",
		 entry) ||
	    WARN(next == (struct ks_list_head *)LIST_POISON1,
		 "list_del corruption, %px->next is LIST_POISON1 (%px)\n",
		 entry, LIST_POISON1) ||
	    WARN(prev == (struct ks_list_head *)LIST_POISON2,
		 "list_del corruption, %px->prev is LIST_POISON2 (%px)\n",
		 entry, LIST_POISON2) ||
	    WARN(prev->next != entry,
		 "list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n",
		 entry, prev->next, prev) ||
	    WARN(next->prev != entry,
		 "list_del corruption. next->prev should be %px, but was %px. (next=%px)\n",
		 entry, next->prev, next))
		return 0;
	return 1;
}
#endif
