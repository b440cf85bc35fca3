/* Counts the C library allocations one thread makes while counting is on
 * for it: the bench binary defines malloc() and its kin over the C
 * library's own, so every allocation of the simulated host (a kernel log
 * record kept in a std::string, a vector copied) shows, whatever library
 * makes it. The core's own allocations go through kern_alloc() and are
 * counted by the simulated allocator apart.
 *
 * Under a sanitizer, which brings its own allocator, nothing is counted
 * and allocation_counting_works() is false. */
#ifndef BENCH_ALLOC_COUNT_H
#define BENCH_ALLOC_COUNT_H

#include <cstdint>

namespace bench
{

bool allocation_counting_works();
/* Turns counting on or off for the calling thread. */
void count_allocations_here(bool on);
/* Allocations counted since the last call. */
uint64_t take_allocation_count();

} // namespace bench

#endif /* BENCH_ALLOC_COUNT_H */
