/* The intrusive doubly linked list of the hook chains: the kernel's
 * list_head layout (next, previous), so that the host's integrity checks
 * can be applied to it unchanged. What orders the links between CPUs is
 * the chain's lock: every change holds its write lock, every walk its read
 * lock. The next link is still stored with a release and read with an
 * acquire, as rcu_assign_pointer() and rcu_dereference() would, so that a
 * node is whole before it can be reached even where that lock were not
 * held. */
#ifndef KS_LIST_H
#define KS_LIST_H

#include "ks_types.h"

struct ks_list_head {
	struct ks_list_head *next;
	struct ks_list_head *prev;
};

#ifdef __cplusplus
#include "ks_kernel.h"

/* The kernel's poison values for a deleted entry (no pointer delta on the
 * 32-bit target). */
#define KS_LIST_POISON1 (reinterpret_cast<ks_list_head *>(0x100))
#define KS_LIST_POISON2 (reinterpret_cast<ks_list_head *>(0x122))

#define KS_LIST_HEAD_INIT(name)                                                \
	{                                                                      \
		&(name), &(name)                                               \
	}

inline void ks_init_list_head(ks_list_head *h)
{
	h->next = h;
	h->prev = h;
}

inline bool ks_list_empty(const ks_list_head *h)
{
	return h->next == h;
}

/* list_add_tail with its integrity test; false (nothing linked) when the
 * test finds the list damaged. */
inline bool ks_list_add_tail(ks_list_head *entry, ks_list_head *head)
{
	ks_list_head *prev = head->prev;
	if (!kern_list_add_valid(entry, prev, head))
		return false;
	head->prev = entry;
	entry->next = head;
	entry->prev = prev;
	__atomic_store_n(&prev->next, entry, __ATOMIC_RELEASE);
	return true;
}

/* list_del with its integrity test; the links are poisoned afterwards.
 * false (nothing unlinked, links untouched) when the test fails. */
inline bool ks_list_del(ks_list_head *entry)
{
	if (!kern_list_del_entry_valid(entry))
		return false;
	ks_list_head *prev = entry->prev;
	ks_list_head *next = entry->next;
	next->prev = prev;
	__atomic_store_n(&prev->next, next, __ATOMIC_RELEASE);
	entry->next = KS_LIST_POISON1;
	entry->prev = KS_LIST_POISON2;
	return true;
}
#endif

#endif /* KS_LIST_H */
