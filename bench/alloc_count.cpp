/* malloc() and its kin over the C library's, counting for the threads that
 * asked. */
#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNT_ALLOCATIONS 0
#elif defined(__GLIBC__)
#define BENCH_COUNT_ALLOCATIONS 1
#else
#define BENCH_COUNT_ALLOCATIONS 0
#endif

namespace bench
{

namespace
{

/* Plain data in the executable's own TLS: reading it allocates nothing,
 * also from inside malloc. */
thread_local bool counting = false;
// Shared by the counting threads, unlike the per-thread switch; relaxed order suffices because the
// number guards no other data.
std::atomic<uint64_t> counted{0};

} // namespace

bool allocation_counting_works()
{
	return BENCH_COUNT_ALLOCATIONS != 0;
}

void count_allocations_here(bool on)
{
	counting = on;
}

uint64_t take_allocation_count()
{
	// Reading and zeroing in one step means an allocation counted meanwhile lands in this result
	// or the next, never in neither.
	return counted.exchange(0, std::memory_order_relaxed);
}

} // namespace bench

#if BENCH_COUNT_ALLOCATIONS

extern "C" {

// glibc's own entry points: calling malloc() by name here would recurse. Blocks still come from
// glibc's heap, so its free() takes them.
void *__libc_malloc(size_t size) noexcept;
void *__libc_calloc(size_t n, size_t size) noexcept;
void *__libc_realloc(void *p, size_t size) noexcept;
void *__libc_memalign(size_t align, size_t size) noexcept;

static inline void note_allocation()
{
	if (bench::counting)
		bench::counted.fetch_add(1, std::memory_order_relaxed);
}

void *malloc(size_t size) noexcept
{
	note_allocation();
	return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) noexcept
{
	note_allocation();
	return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size) noexcept
{
	// One call counts once, whether the block grows in place, moves or is freed by size 0.
	note_allocation();
	return __libc_realloc(p, size);
}

void *memalign(size_t align, size_t size) noexcept
{
	note_allocation();
	return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size) noexcept
{
	note_allocation();
	return __libc_memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size) noexcept
{
	note_allocation();
	// With 8-byte pointers, 24 passes the first test but 24 & 23 is 16, so it gets EINVAL, though
	// already counted.
	if (align % sizeof(void *) != 0 || (align & (align - 1)) != 0)
		return EINVAL;
	void *p = __libc_memalign(align, size);
	// Failure is the return value, and *out keeps its old content.
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}

} // extern "C"

#endif
