/* A 32-bit word that one CPU writes while another reads it, and that orders
 * what the CPUs do around it: the cross-CPU flags of the core.
 *
 * Its only operations are the kernel's ordered ones, so that a relaxed
 * (plain) access to a flag does not compile:
 *
 *	store_release(v)	smp_store_release(): what this CPU wrote
 *				before it is seen by any CPU whose
 *				load_acquire() reads v
 *	load_acquire()		smp_load_acquire(): what this CPU does after
 *				it comes after what the releasing CPU did
 *				before its store
 *	cmpxchg(old, new)	atomic_cmpxchg(): fully ordered when it
 *				succeeds (a barrier before and after); a
 *				failed one orders nothing after it
 *
 * Each goes to the host (ks_kernel.h), which maps it to its kernel's own
 * primitive; the target is weakly ordered (e500mc), and x86, where the
 * simulator runs, would not show a store passing an earlier one. The flag
 * has no assignment, no conversion and no visible value: what it holds is
 * read and written only through these three.
 *
 *	static ks_percpu<ks_ordered<int32_t>> report_done;
 *	report_done.on(cpu).store_release(1);	collector, after the report
 *	while (!report_done.on(self).load_acquire())	the reported CPU
 *		...;
 */
#ifndef KS_ORDERED_H
#define KS_ORDERED_H

#include "ks_kernel.h"
#include "ks_types.h"

template <typename T> class ks_ordered
{
	static_assert(sizeof(T) == sizeof(int32_t) && T(-1) != T(0),
		      "a flag is one 32-bit word");

      public:
	ks_ordered() = default;
	ks_ordered(const ks_ordered &) = delete;
	ks_ordered &operator=(const ks_ordered &) = delete;

	void store_release(T v)
	{
		kern_store_release(word(), (int32_t)v);
	}
	T load_acquire() const
	{
		return (T)kern_load_acquire(word());
	}
	/* The value found; v was stored when it is old. */
	T cmpxchg(T old, T v)
	{
		return (T)kern_atomic_cmpxchg(word(), (int32_t)old, (int32_t)v);
	}

      private:
	int32_t *word()
	{
		return reinterpret_cast<int32_t *>(&value_);
	}
	const int32_t *word() const
	{
		return reinterpret_cast<const int32_t *>(&value_);
	}

	/* Zero before anything runs: constant initialization, never a
	 * static constructor (the core has none), at any optimisation. */
	T value_{};
};

#endif /* KS_ORDERED_H */
