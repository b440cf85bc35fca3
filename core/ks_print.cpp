/* The record writer: every piece of snapshot text the module writes itself
 * is formatted here, on the stack, and appended as one record to the region
 * the store has selected for this CPU. No lock, no allocation, so it works
 * in any context the collection pass runs in.
 *
 * A region that has refused a record takes nothing more in this load (the
 * store's rule), so the writer remembers which regions refused one and
 * formats nothing more for them (ks_print.h): the store counts such a
 * record as refused, with the fewest bytes its format can give. The text
 * is lost either way; what the format and its arguments cost is not paid,
 * and a record for a region with room costs the store two calls (the
 * selection and the write), not a third to ask whether it is full. The
 * host printers called between records (stack traces, module list) go on
 * as before, so what reaches the kernel log does not change. */
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_state.h"

namespace ks_print_detail
{

/* Any CPU may set a mark, in any context, at any time: a region that
 * refused one record refuses every later one until it is created again,
 * which for this module's regions happens only at its next load, when
 * this starts again from zero. It orders nothing and publishes nothing:
 * a hint, relaxed on purpose (READ_ONCE()/WRITE_ONCE() of a byte), since
 * a CPU that has not yet seen another's mark formats one record more,
 * which the store refuses all the same. */
uint8_t refused[k_remembered_ids] KS_MODULE_STATE;

} // namespace ks_print_detail

namespace
{

void note_result(int id, int result)
{
	if (result == -KS_ENOSPC && id >= 0 &&
	    id < ks_print_detail::k_remembered_ids)
		__atomic_store_n(&ks_print_detail::refused[id], 1,
				 __ATOMIC_RELAXED);
}

} // namespace

int32_t ks_vprint_into(int id, const char *fmt, __builtin_va_list args)
{
	char buf[DEFAULT_BUFFER_SIZE];
	__builtin_memset(buf, 0, sizeof(buf));
	int n = kern_vscnprintf(buf, sizeof(buf), fmt, args);

	/* An empty text is no record; nothing to append. */
	if (n <= 0)
		return 0;
	unsigned int len = (unsigned int)n;
	if (len > DEFAULT_BUFFER_SIZE)
		len = DEFAULT_BUFFER_SIZE;
	int r = zarn_write(id, buf, len);
	note_result(id, r);
	return r;
}

int32_t ks_print_into(int id, const char *fmt, ...)
{
	__builtin_va_list args;
	__builtin_va_start(args, fmt);
	int32_t r = ks_vprint_into(id, fmt, args);
	__builtin_va_end(args);
	return r;
}

int32_t(ks_print)(const char *fmt, ...)
{
	int id = get_zarn_region();
	int32_t refused = ks_print_refused(id, ks_print_least_len(fmt));
	if (refused)
		return refused;
	__builtin_va_list args;
	__builtin_va_start(args, fmt);
	int32_t r = ks_vprint_into(id, fmt, args);
	__builtin_va_end(args);
	return r;
}
