/* The record writer: every piece of snapshot text the module writes itself
 * is formatted here, on the stack, and appended as one record to the region
 * the store has selected for this CPU. No state, no lock, no allocation, so
 * it works in any context the collection pass runs in. */
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"

int32_t ks_print(const char *fmt, ...)
{
	char buf[DEFAULT_BUFFER_SIZE];
	__builtin_memset(buf, 0, sizeof(buf));

	__builtin_va_list args;
	__builtin_va_start(args, fmt);
	int n = kern_vscnprintf(buf, sizeof(buf), fmt, args);
	__builtin_va_end(args);

	/* An empty text is no record; nothing to append. */
	if (n <= 0)
		return 0;
	unsigned int len = (unsigned int)n;
	if (len > DEFAULT_BUFFER_SIZE)
		len = DEFAULT_BUFFER_SIZE;
	return zarn_write(get_zarn_region(), buf, len);
}
