// SPDX-License-Identifier: GPL-2.0
/*
 * The bounds-checking functions vorn_snapshot depends on, in the manner of
 * C11's Annex K: a request that breaks a bound is refused, and what can be
 * cleared of the destination is cleared, rather than written past.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>

#include "ks_host.h"

/* Larger sizes are taken for negative numbers passed by mistake. */
#define VORN_RSIZE_MAX (0x7fffffffUL)

#define VORN_EINVAL 22
#define VORN_ERANGE 34

int memset_s(void *dest, size_t dest_max, int c, size_t count)
{
	if (!dest || dest_max > VORN_RSIZE_MAX)
		return VORN_EINVAL;
	if (count > dest_max) {
		memset(dest, c, dest_max);
		return VORN_ERANGE;
	}
	memset(dest, c, count);
	return 0;
}
EXPORT_SYMBOL(memset_s);

int snprintf_s(char *dest, size_t dest_max, size_t count, const char *fmt,
	       ...)
{
	size_t limit;
	va_list args;
	int full;

	if (!dest || dest_max == 0 || dest_max > VORN_RSIZE_MAX)
		return -1;
	if (!fmt) {
		dest[0] = '\0';
		return -1;
	}
	limit = min(count, dest_max - 1);

	va_start(args, fmt);
	full = vsnprintf(dest, limit + 1, fmt, args);
	va_end(args);
	if (full < 0 || (size_t)full > limit)
		return -1;
	return full;
}
EXPORT_SYMBOL(snprintf_s);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Bounds-checked memset_s and snprintf_s");
