/* The record writer: every piece of snapshot text the module writes itself
 * is formatted here, on the stack, and appended as one record to the region
 * the store has selected for this CPU. No lock, no allocation, so it works
 * in any context the collection pass runs in.
 *
 * A region that has refused a record takes nothing more in this load (the
 * store's rule), so the writer remembers which regions refused one and
 * formats nothing more for them: the store counts such a record as
 * refused, with the fewest bytes its format can give. The text is lost
 * either way; what the format costs is not paid, and a record for a
 * region with room costs the store two calls (the selection and the
 * write), not a third to ask whether it is full. The host printers called
 * between records (stack traces, module list) go on as before, so what
 * reaches the kernel log does not change. */
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_state.h"

namespace
{

/* Region ids the writer remembers a refusal for: every id either store
 * hands out. A larger id is asked about (zarn_region_full) each time. */
constexpr int k_remembered_ids = 64;

/* 1 once the region of that id has refused a record of this module in
 * this load. Any CPU may set it, in any context, at any time: a region
 * that refused one record refuses every later one until it is created
 * again, which for this module's regions happens only at its next load,
 * when this starts again from zero. It orders nothing and publishes
 * nothing: a hint, relaxed on purpose (READ_ONCE()/WRITE_ONCE() of a
 * byte), since a CPU that has not yet seen another's mark formats one
 * record more, which the store refuses all the same. */
uint8_t refused[k_remembered_ids] KS_MODULE_STATE;

/* Whether region id is known to take no more records. -1 (no region)
 * refuses nothing: its writes are counted as placed nowhere. */
bool region_refuses(int id)
{
	if (id < 0)
		return false;
	if (id < k_remembered_ids)
		return __atomic_load_n(&refused[id], __ATOMIC_RELAXED) != 0;
	return zarn_region_full(id) != 0;
}

void note_result(int id, int result)
{
	if (result == -KS_ENOSPC && id >= 0 && id < k_remembered_ids)
		__atomic_store_n(&refused[id], 1, __ATOMIC_RELAXED);
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool is_alnum(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint32_t at_least(uint32_t a, uint32_t b)
{
	return a > b ? a : b;
}

/* A field width or precision in the format; '*' (from the arguments) is
 * unknown and counts as none. Big ones only count up to a record. */
uint32_t digits(const char **p)
{
	uint32_t v = 0;
	for (; is_digit(**p); (*p)++)
		if (v < DEFAULT_BUFFER_SIZE)
			v = v * 10 + (uint32_t)(**p - '0');
	return v;
}

} // namespace

/* What the kernel's formatter writes at the least: every character of the
 * format outside conversions, one for "%%", and for each conversion its
 * field width, or for a number its precision, or the one digit every
 * number and character has; a string may be empty, and a pointer
 * extension other than S, s and x counts nothing. The formatter ends the
 * text at a conversion it does not know, and so does the count; and no
 * record is longer than DEFAULT_BUFFER_SIZE - 1. */
uint32_t ks_print_least_len(const char *fmt)
{
	uint32_t n = 0;
	const char *p = fmt;
	for (;;) {
		const char *run = p;
		while (*p != '%' && *p)
			p++;
		n += (uint32_t)(p - run);
		if (!*p)
			break;
		p++;
		while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' ||
		       *p == '0')
			p++;
		uint32_t width = 0, precision = 0;
		if (*p == '*')
			p++;
		else
			width = digits(&p);
		if (*p == '.') {
			p++;
			if (*p == '*')
				p++;
			else
				precision = digits(&p);
		}
		while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z' ||
		       *p == 'Z' || *p == 't')
			p++;
		char conv = *p;
		if (conv == '%') {
			n++;
		} else if (conv == 'd' || conv == 'i' || conv == 'u' ||
			   conv == 'x' || conv == 'X' || conv == 'o') {
			n += at_least(width, at_least(precision, 1));
		} else if (conv == 'c') {
			n += at_least(width, 1);
		} else if (conv == 's') {
			n += width;
		} else if (conv == 'p') {
			char ext = p[1];
			n += ext == 'S' || ext == 's' || ext == 'x' ||
					     !is_alnum(ext)
				     ? at_least(width, 1)
				     : width;
			while (is_alnum(p[1]))
				p++;
		} else {
			break;
		}
		p++;
	}
	return n < DEFAULT_BUFFER_SIZE - 1 ? n : DEFAULT_BUFFER_SIZE - 1;
}

int32_t ks_print(const char *fmt, ...)
{
	int id = get_zarn_region();
	if (region_refuses(id)) {
		/* A format that may come out empty is formatted still: an
		 * empty text is no record, and must not be counted as one. */
		uint32_t least = ks_print_least_len(fmt);
		if (least > 0)
			return zarn_count_refused(id, least);
	}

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
	int r = zarn_write(id, buf, len);
	note_result(id, r);
	return r;
}
