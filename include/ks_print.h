/* The record writer as the core calls it: ks_print(fmt, ...).
 *
 * Each call looks up the region the store has selected for this CPU and,
 * unless the writer knows that region refuses its records, formats the
 * record into its zeroed 440-byte buffer and appends it (ks_print_into(),
 * core/ks_print.cpp). A region that has refused one of the writer's
 * records refuses every later one in this load, and then a record costs
 * what counting it costs, nothing more: the store counts it as refused
 * with the fewest bytes its format can give, a number the compiler works
 * out from the format, and its arguments are not even evaluated (none of
 * the core's has an effect: they read tasks, frames and counters). So the
 * thread entries that a full main region no longer takes cost the walk
 * their host printers' lines, which go to the kernel log still, and a
 * count or two each: a reporter that writes a block of records can have
 * the whole block counted at once (ks_print_refused_block()).
 *
 * The function ks_print() is the same writer for a caller that has a
 * format only at run time. */
#ifndef KS_PRINT_H
#define KS_PRINT_H

#include "ks_host.h"
#include "ks_types.h"

#define DEFAULT_BUFFER_SIZE 440

KS_EXTERN_C_BEGIN
int32_t ks_print(const char *fmt, ...) KS_PRINTF(1, 2);
/* ks_print() for the region id the caller looked up: formats, appends,
 * and remembers a refusal. */
int32_t ks_print_into(int id, const char *fmt, ...) KS_PRINTF(2, 3);
int32_t ks_vprint_into(int id, const char *fmt, __builtin_va_list args);
KS_EXTERN_C_END

#ifdef __cplusplus

namespace ks_print_detail
{

constexpr bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

constexpr bool is_alnum(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr uint32_t at_least(uint32_t a, uint32_t b)
{
	return a > b ? a : b;
}

/* A field width or precision in the format; '*' (from the arguments) is
 * unknown and counts as none. Big ones only count up to a record. */
constexpr uint32_t digits(const char *&p)
{
	uint32_t v = 0;
	for (; is_digit(*p); p++)
		if (v < DEFAULT_BUFFER_SIZE)
			v = v * 10 + (uint32_t)(*p - '0');
	return v;
}

/* Region ids the writer remembers a refusal for: every id either store
 * hands out. A larger id is asked about (zarn_region_full) each time. */
constexpr int k_remembered_ids = 64;

/* 1 once the region of that id has refused a record of this module in
 * this load (core/ks_print.cpp). */
extern uint8_t refused[k_remembered_ids];

template <uint32_t N> struct least_len {
	static constexpr uint32_t value = N;
};

} // namespace ks_print_detail

/* What the kernel's formatter writes at the least: every character of the
 * format outside conversions, one for "%%", and for each conversion its
 * field width, or for a number its precision, or the one digit every
 * number and character has; a string may be empty, and a pointer
 * extension other than S, s and x counts nothing. The formatter ends the
 * text at a conversion it does not know, and so does the count; and no
 * record is longer than DEFAULT_BUFFER_SIZE - 1. */
constexpr uint32_t ks_print_least_len(const char *fmt)
{
	using namespace ks_print_detail;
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
			width = digits(p);
		if (*p == '.') {
			p++;
			if (*p == '*')
				p++;
			else
				precision = digits(p);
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

namespace ks_print_detail
{

/* Whether region id is known to take no more of the writer's records. No
 * region (-1) refuses nothing: the store counts its writes as placed
 * nowhere. */
inline bool region_refuses(int id)
{
	if (id < 0)
		return false;
	if (id < k_remembered_ids)
		return __atomic_load_n(&refused[id], __ATOMIC_RELAXED) != 0;
	return zarn_region_full(id) != 0;
}

} // namespace ks_print_detail

/* Whether region id is known to take no more of the writer's records:
 * then the record is counted as refused, with least bytes, and the result
 * is the store's (never 0). 0 for a record to format: a region with room,
 * no region, or a format that may come out empty (an empty text is no
 * record, and must not be counted as one). */
inline int32_t ks_print_refused(int id, uint32_t least)
{
	if (least == 0 || !ks_print_detail::region_refuses(id))
		return 0;
	return zarn_count_refused(id, least);
}

/* For a reporter about to write a block of records, one ks_print() each,
 * whose formats give at least least bytes together: when the region
 * selected for this CPU is known to refuse the writer's records, the
 * whole block is counted as refused at once, as its records one by one
 * would be, and the result is the store's (never 0); 0 when the reporter
 * is to write them. */
inline int32_t ks_print_refused_block(uint32_t records, uint32_t least)
{
	int id = get_zarn_region();
	if (!ks_print_detail::region_refuses(id))
		return 0;
	return zarn_count_refused_records(id, records, least);
}

#define ks_print(fmt, ...)                                                     \
	__extension__({                                                        \
		const int ks_print_id_ = get_zarn_region();                    \
		const int32_t ks_print_refused_ = ks_print_refused(            \
			ks_print_id_,                                          \
			ks_print_detail::least_len<ks_print_least_len(         \
				fmt)>::value);                                 \
		ks_print_refused_                                              \
			? ks_print_refused_                                    \
			: ks_print_into(ks_print_id_,                          \
					fmt __VA_OPT__(, ) __VA_ARGS__);       \
	})

#endif /* __cplusplus */

#endif /* KS_PRINT_H */
