/* The task-set sizes the whole-snapshot benchmarks run at, and how many
 * snapshots each takes (every snapshot needs a load of its own, which is
 * not timed but is not free either). */
#ifndef BENCH_BENCH_SIZES_H
#define BENCH_BENCH_SIZES_H

#include <cstddef>

namespace bench
{

struct bench_size {
	size_t threads;
	int iterations;
};

/* A size the simulated stack area cannot hold reports so instead of a
 * time. */
constexpr bench_size k_sizes[] = {
	{100, 200},
	{1000, 50},
	{10000, 10},
	{100000, 3},
};

} // namespace bench

#endif /* BENCH_BENCH_SIZES_H */
