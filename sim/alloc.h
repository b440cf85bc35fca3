/* The simulated kernel allocator behind kern_alloc() / kern_free(): malloc
 * with the kernel's might-sleep check, fault injection and leak
 * accounting.
 *
 * The account keeps no pointer to a live block: a block's address is held
 * disguised (complemented), so the account does not make the block
 * reachable and LeakSanitizer reports a block that nobody frees, as
 * kmemleak would in the kernel.
 *
 * Every kern_alloc() call has an ordinal, counted from 1 since the last
 * reset_allocator() (a new machine resets it); failed calls count too.
 * New blocks are filled with the slab's in-use poison (0x5a) so that code
 * relying on zeroed memory shows up; freed blocks get the free poison
 * (0x6b) before they go back. kern_free() of a pointer the allocator did
 * not hand out (or freed twice) is a BUG and frees nothing. */
#ifndef SIM_ALLOC_H
#define SIM_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace sim
{

struct alloc_stats {
	size_t live_count;    /* blocks handed out and not freed */
	size_t live_bytes;    /* their requested sizes */
	unsigned long calls;  /* kern_alloc() calls since the reset */
	unsigned long failed; /* of those, failed by injection */
};

alloc_stats allocator_stats();

struct live_block {
	uintptr_t address;     /* as kern_alloc() returned it */
	size_t size;	       /* requested */
	unsigned long ordinal; /* of the kern_alloc() call, from 1 */
};

/* Every block handed out and not freed, lowest ordinal first: what a
 * module left allocated after its unload. */
std::vector<live_block> live_blocks();
/* Forgets faults, counters and the blocks still live (left allocated:
 * a leak of whoever allocated them). */
void reset_allocator();
/* The n-th kern_alloc() from now (n >= 1) returns NULL; 0 cancels. */
void fail_nth_allocation(unsigned long n);
/* Every kern_alloc() whose ordinal is in the set returns NULL. */
void fail_allocations(const std::set<unsigned long> &ordinals);
void clear_allocation_faults();

} // namespace sim

#endif /* SIM_ALLOC_H */
