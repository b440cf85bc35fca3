/* The scanner behind the fixed line formats: a plain walk of the format,
 * no locale, no allocation. */
#include "line_scan.h"

#include <cstdarg>
#include <cstdint>

namespace vorn::report::detail
{

namespace
{

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	/* Lower case only: every format the reader scans prints it so. */
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	// Tells take_hex() that the run of digits ends here.
	return -1;
}

/* Unsigned decimal of at most max; false when none or too large. */
bool take_decimal(std::string_view s, size_t *pos, uint64_t max, uint64_t *out)
{
	// Works on a copy, so a failure leaves *pos and *out untouched.
	size_t i = *pos;
	uint64_t v = 0;
	if (i >= s.size() || !is_digit(s[i]))
		return false;
	while (i < s.size() && is_digit(s[i])) {
		uint64_t d = uint64_t(s[i] - '0');
		// Tested before multiplying, so v never overflows. With max 4294967295 and v 429496729, a
		// digit 5 fits, while 6 lowers the bound to 429496728 and fails. max must be at least 9,
		// or max - d could wrap.
		if (v > (max - d) / 10)
			return false;
		v = v * 10 + d;
		i++;
	}
	*pos = i;
	*out = v;
	return true;
}

bool take_signed(std::string_view s, size_t *pos, int64_t min, int64_t max,
		 int64_t *out)
{
	size_t i = *pos;
	bool negative = i < s.size() && s[i] == '-';
	if (negative)
		i++;
	// The largest magnitude allowed: 2147483648 for a negative int32, 2147483647 otherwise. Adding
	// 1 before negating avoids -min, which overflows for INT64_MIN.
	uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
	uint64_t v = 0;
	// A lone '-' fails here, since at least one digit is required.
	if (!take_decimal(s, &i, limit, &v))
		return false;
	*pos = i;
	*out = negative ? (v == uint64_t(-(min + 1)) + 1 ? min : -int64_t(v))
			: int64_t(v);
	return true;
}

bool take_hex(std::string_view s, size_t *pos, unsigned max_digits,
	      uint64_t *out)
{
	size_t i = *pos;
	uint64_t v = 0;
	unsigned n = 0;
	while (i < s.size() && hex_value(s[i]) >= 0) {
		// Too many digits fail the match instead of ending the number early; leading zeros count
		// too.
		if (++n > max_digits)
			return false;
		v = v << 4 | uint64_t(hex_value(s[i]));
		i++;
	}
	if (n == 0)
		return false;
	*pos = i;
	*out = v;
	return true;
}

// Outputs are stored as each conversion matches, so after a later mismatch the earlier ones have
// already changed. Callers may use them only after a match.
size_t vscan(std::string_view s, const char *fmt, va_list args)
{
	size_t pos = 0;
	for (const char *f = fmt; *f; f++) {
		if (*f != '%' || f[1] == '%') {
			// For "%%", steps to the second '%', which is then compared like any literal byte.
			if (*f == '%')
				f++;
			if (pos >= s.size() || s[pos] != *f)
				return k_no_match;
			pos++;
			continue;
		}
		// A format ending in a lone '%' lands on its terminator here and leaves through the
		// default case.
		f++;
		uint64_t u = 0;
		int64_t v = 0;
		switch (*f) {
		case 'd':
			if (!take_signed(s, &pos, INT32_MIN, INT32_MAX, &v))
				return k_no_match;
			*va_arg(args, int32_t *) = int32_t(v);
			break;
		case 'D':
			if (!take_signed(s, &pos, INT64_MIN, INT64_MAX, &v))
				return k_no_match;
			*va_arg(args, int64_t *) = v;
			break;
		case 'u':
			if (!take_decimal(s, &pos, UINT32_MAX, &u))
				return k_no_match;
			*va_arg(args, uint32_t *) = uint32_t(u);
			break;
		case 'U':
			if (!take_decimal(s, &pos, UINT64_MAX, &u))
				return k_no_match;
			*va_arg(args, uint64_t *) = u;
			break;
		case 'x':
			if (!take_hex(s, &pos, 8, &u))
				return k_no_match;
			*va_arg(args, uint32_t *) = uint32_t(u);
			break;
		case 'X':
			if (!take_hex(s, &pos, 16, &u))
				return k_no_match;
			*va_arg(args, uint64_t *) = u;
			break;
		case 'c':
			if (pos >= s.size())
				return k_no_match;
			*va_arg(args, char *) = s[pos++];
			break;
		default:
			return k_no_match; /* a mistake in a format of ours */
		}
	}
	return pos;
}

} // namespace

bool scan(std::string_view s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	size_t n = vscan(s, fmt, args);
	va_end(args);
	// Text left over after the match makes this false, and so does k_no_match, the largest size_t,
	// which no string's size reaches.
	return n == s.size();
}

size_t scan_prefix(std::string_view s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	size_t n = vscan(s, fmt, args);
	va_end(args);
	return n;
}

} // namespace vorn::report::detail
