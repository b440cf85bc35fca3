/* The host's bounds-checking module: memset_s() and snprintf_s() in the
 * manner of C11's Annex K, with the same results as the Linux host's
 * module gives, so that both hosts refuse the same requests. A size above
 * sim_rsize_max is taken for a negative length converted to size_t. Both
 * pass one interrupt point, as every host function the core calls does.
 * A test can make one snprintf_s() fail as a refused request does
 * (services.h): the region names the module formats always fit, so
 * nothing else would reach that path. */
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "format.h"
#include "ks_host.h"
#include "services.h"
#include "sim_internal.h"

namespace
{

constexpr size_t sim_rsize_max = 0x7fffffff;

/* Calls of snprintf_s() until the one that fails; 0 for none. */
std::atomic<unsigned int> snprintf_fail_countdown{0};

bool this_snprintf_fails()
{
	unsigned int left = snprintf_fail_countdown.load();
	while (left > 0)
		if (snprintf_fail_countdown.compare_exchange_weak(left,
								  left - 1))
			return left == 1;
	return false;
}

/* The fill is the point of the call even when dest is about to die: keep
 * the compiler from dropping it as a dead store. */
void fill(void *dest, int c, size_t n)
{
	memset(dest, c, n);
	__asm__ __volatile__("" : : "r"(dest) : "memory");
}

} // namespace

extern "C" int memset_s(void *dest, size_t dest_max, int c, size_t count)
{
	sim_interrupt_point(SIM_POINT_CALL);

	if (!dest || dest_max > sim_rsize_max)
		return KS_EINVAL;
	if (count > dest_max) {
		fill(dest, c, dest_max);
		return KS_ERANGE;
	}
	fill(dest, c, count);
	return 0;
}

extern "C" int snprintf_s(char *dest, size_t dest_max, size_t count,
			  const char *fmt, ...)
{
	sim_interrupt_point(SIM_POINT_CALL);

	if (!dest || dest_max == 0 || dest_max > sim_rsize_max)
		return -1;
	if (!fmt || this_snprintf_fails()) {
		dest[0] = '\0';
		return -1;
	}
	size_t limit = count < dest_max - 1 ? count : dest_max - 1;

	va_list args;
	va_start(args, fmt);
	int full = sim_vsnprintf(dest, limit + 1, fmt, args);
	va_end(args);
	/* Text cut at the limit stays in dest, terminated; the cut itself
	 * is the error. */
	if (full < 0 || (size_t)full > limit)
		return -1;
	return full;
}

void sim::fail_snprintf_s(unsigned int nth)
{
	snprintf_fail_countdown.store(nth);
}
