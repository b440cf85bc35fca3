/* What the store's image code (zarn_image.c, zarn_change.c, zarn_dump.c)
 * takes from the kernel, for building it in userspace: the kernel's
 * marked accesses, atomics and barriers as compiler atomics with the
 * kernel's own orderings (marked accesses and atomics that return nothing
 * order nothing, a compare-and-swap orders everything, the barriers are
 * fences), so the simulator pays what a kernel pays and no more; its byte
 * order helpers; and the C library's string functions. */
#ifndef ZARN_SHIM_H
#define ZARN_SHIM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zarn_image.h"

#define __force

/* The area's numbers are big-endian. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define cpu_to_be32(v) __builtin_bswap32(v)
#else
#define cpu_to_be32(v) ((uint32_t)(v))
#endif
#define be32_to_cpu(v) cpu_to_be32(v)

/* ThreadSanitizer sees no fences: there every access is sequentially
 * consistent instead (stronger than the kernel's) and the barriers only
 * stop the compiler, so it sees every ordering the code relies on. */
#if defined(__SANITIZE_THREAD__)
#define ZARN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_TSAN 1
#endif
#endif

#ifdef ZARN_TSAN
#define ZARN_ORDER __ATOMIC_SEQ_CST
#define smp_mb() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define smp_wmb() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#else
#define ZARN_ORDER __ATOMIC_RELAXED
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#endif

#define READ_ONCE(x) __atomic_load_n(&(x), ZARN_ORDER)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), ZARN_ORDER)

static inline int atomic_read(const atomic_t *v)
{
	return __atomic_load_n(&v->counter, ZARN_ORDER);
}

static inline void atomic_set(atomic_t *v, int i)
{
	__atomic_store_n(&v->counter, i, ZARN_ORDER);
}

static inline void atomic_add(int i, atomic_t *v)
{
	__atomic_fetch_add(&v->counter, i, ZARN_ORDER);
}

static inline void atomic_inc(atomic_t *v)
{
	atomic_add(1, v);
}

static inline int atomic_cmpxchg(atomic_t *v, int old, int new_value)
{
	__atomic_compare_exchange_n(&v->counter, &old, new_value, false,
				    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

#endif /* ZARN_SHIM_H */
