/* The simulated kernel's bounded formatter. It follows the structure of
 * the kernel's lib/vsprintf.c: format_decode() cuts the format into a
 * literal run or one conversion with its spec, and a writer per kind
 * (number, string, pointer) emits it. Writers count every character the
 * whole text has but store only those that fit, so the caller learns the
 * full length as vsnprintf() reports it.
 *
 * The target is a 32-bit kernel: long, size_t, ptrdiff_t and pointers
 * are read at the host's width (as the caller passed them) and cut to
 * their low 32 bits, so "%08lx" of 0x1234567890 prints "34567890" here as
 * on the machine. long long stays 64 bits.
 *
 * Plain "%p" prints what a booted kernel prints: a 32-bit id derived from
 * the pointer, never its value. The kernel keys a siphash with random
 * bytes; here the id is a fixed bijective mix of the 32-bit value, so
 * equal pointers give equal ids, distinct ones distinct ids, and runs are
 * repeatable. NULL and error pointers print their value, as the kernel
 * does.
 *
 * The kernel's format warnings (an unsupported conversion, a width or
 * precision out of range, a buffer size above INT_MAX) are reported with
 * sim_bug() on every occurrence rather than once per boot, so that each
 * offending call is seen.
 *
 * No heap, no locale, no lock: records are formatted tens of millions of
 * times in a benchmark, and from any context the core runs in. */
#include "format.h"

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "ks_kernel.h"
#include "sim_internal.h"

namespace
{

enum format_type {
	FORMAT_TYPE_NONE, /* a literal run */
	FORMAT_TYPE_WIDTH,
	FORMAT_TYPE_PRECISION,
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF
};

/* The values matter: the signed type of each pair is the unsigned one
 * plus SIGN, SMALL lowers a hex digit by OR and ' ' + ZEROPAD is '0'. */
enum spec_flags {
	SIGN = 1,
	LEFT = 2,
	PLUS = 4,
	SPACE = 8,
	ZEROPAD = 16,
	SMALL = 32,
	SPECIAL = 64,
};

constexpr int sign_step = SIGN;
static_assert(FORMAT_TYPE_ULONG + sign_step == FORMAT_TYPE_LONG);
static_assert(FORMAT_TYPE_UBYTE + sign_step == FORMAT_TYPE_BYTE);
static_assert(FORMAT_TYPE_USHORT + sign_step == FORMAT_TYPE_SHORT);
static_assert(FORMAT_TYPE_UINT + sign_step == FORMAT_TYPE_INT);

/* The kernel's own field sizes, so that a width or precision too large
 * for them is caught the way the kernel catches it. */
struct printf_spec {
	unsigned int type : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
};

constexpr int field_width_max = (1 << 23) - 1;
constexpr int precision_max = (1 << 15) - 1;

/* Sizes as the 32-bit target has them. */
constexpr int target_pointer_size = 4;
constexpr uintptr_t page_size = 4096;
constexpr uint32_t target_max_errno = 4095;

/* The kernel's KSYM_SYMBOL_LEN on this target: a 127-character name, two
 * 32-bit hex numbers and a 59-character module name. */
constexpr size_t ksym_symbol_len = 224;

const char hex_asc_upper[] = "0123456789ABCDEF";

/* Where the text goes: size bytes at buf may be stored, pos counts every
 * character produced, stored or not. */
struct out_buf {
	char *buf;
	size_t size;
	size_t pos;
};

inline void put_char(out_buf &o, char c)
{
	if (o.pos < o.size)
		o.buf[o.pos] = c;
	o.pos++;
}

inline void put_repeat(out_buf &o, char c, int n)
{
	if (n <= 0)
		return;
	if (o.pos < o.size) {
		size_t room = o.size - o.pos;
		memset(o.buf + o.pos, c, room < (size_t)n ? room : (size_t)n);
	}
	o.pos += (size_t)n;
}

inline void put_mem(out_buf &o, const char *s, size_t n)
{
	if (o.pos < o.size) {
		size_t room = o.size - o.pos;
		memcpy(o.buf + o.pos, s, room < n ? room : n);
	}
	o.pos += n;
}

inline bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

inline bool is_alnum(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Digits that overflow wrap as the kernel's int does; the conversion's field
 * sizes then cut the value further. */
int skip_atoi(const char **s)
{
	unsigned int i = 0;

	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	} while (is_digit(**s));
	return (int)i;
}

/* Least significant digit first; returns the digit count. */
int put_dec_reversed(char *tmp, unsigned long long num)
{
	int i = 0;

	while (num > UINT32_MAX) {
		tmp[i++] = (char)('0' + num % 10);
		num /= 10;
	}
	uint32_t n = (uint32_t)num;
	do {
		tmp[i++] = (char)('0' + n % 10);
		n /= 10;
	} while (n);
	return i;
}

void number(out_buf &o, unsigned long long num, printf_spec spec)
{
	char tmp[3 * sizeof(num)];
	char sign = 0;
	char locase = (char)(spec.flags & SMALL);
	bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
	bool is_zero = num == 0;
	unsigned int flags = spec.flags;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i;

	if (flags & LEFT)
		flags &= ~ZEROPAD;
	if (flags & SIGN) {
		if ((long long)num < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (flags & PLUS) {
			sign = '+';
			field_width--;
		} else if (flags & SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = (char)(hex_asc_upper[num] | locase);
	} else if (spec.base != 10) {
		unsigned int mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;

		do {
			tmp[i++] = (char)(hex_asc_upper[num & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = put_dec_reversed(tmp, num);
	}

	/* 100 printed with "%2d" is "100", not "00". */
	if (i > precision)
		precision = i;
	field_width -= precision;
	if (!(flags & (ZEROPAD | LEFT))) {
		put_repeat(o, ' ', field_width);
		field_width = 0;
	}
	if (sign)
		put_char(o, sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			put_char(o, '0');
		if (spec.base == 16)
			put_char(o, (char)('X' | locase));
	}
	if (!(flags & LEFT)) {
		put_repeat(o, (char)(' ' + (flags & ZEROPAD)), field_width);
		field_width = 0;
	}
	/* A precision beyond the digits pads with zeros even with '-'. */
	put_repeat(o, '0', precision - i);
	while (--i >= 0)
		put_char(o, tmp[i]);
	put_repeat(o, ' ', field_width);
}

/* Shifts the len characters stored from start right by spaces and fills
 * the gap with blanks, all within the buffer. */
void move_right(out_buf &o, size_t start, size_t len, size_t spaces)
{
	if (start >= o.size)
		return;
	size_t room = o.size - start;
	if (room <= spaces) {
		memset(o.buf + start, ' ', room);
		return;
	}
	if (len) {
		if (len > room - spaces)
			len = room - spaces;
		memmove(o.buf + start + spaces, o.buf + start, len);
	}
	memset(o.buf + start, ' ', spaces);
}

/* Pads the n characters just produced to the field width: in front of
 * them unless '-' was given. The zero flag does not apply to text. */
void widen_string(out_buf &o, int n, printf_spec spec)
{
	if (n >= spec.field_width)
		return;
	size_t spaces = (size_t)(spec.field_width - n);
	if (!(spec.flags & LEFT)) {
		move_right(o, o.pos - (size_t)n, (size_t)n, spaces);
		o.pos += spaces;
		return;
	}
	put_repeat(o, ' ', (int)spaces);
}

void string_nocheck(out_buf &o, const char *s, printf_spec spec)
{
	size_t len = spec.precision < 0 ? strlen(s)
					: strnlen(s, (size_t)spec.precision);

	put_mem(o, s, len);
	widen_string(o, (int)len, spec);
}

/* The kernel's texts for bad pointers are cut to a pointer's width unless
 * a precision says otherwise. */
void error_string(out_buf &o, const char *s, printf_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 2 * target_pointer_size;
	string_nocheck(o, s, spec);
}

/* A text the kernel would fault on reading: NULL, the first page or an
 * error value. The host pointer is checked, since it is the one read. */
const char *check_pointer_msg(const void *ptr)
{
	uintptr_t p = (uintptr_t)ptr;

	if (!ptr)
		return "(null)";
	if (p < page_size || p >= (uintptr_t)0 - target_max_errno)
		return "(efault)";
	return nullptr;
}

void string(out_buf &o, const char *s, printf_spec spec)
{
	const char *err_msg = check_pointer_msg(s);

	if (err_msg) {
		error_string(o, err_msg, spec);
		return;
	}
	string_nocheck(o, s, spec);
}

void pointer_string(out_buf &o, uint32_t value, printf_spec spec)
{
	spec.base = 16;
	spec.flags |= SMALL;
	if (spec.field_width == -1) {
		spec.field_width = 2 * target_pointer_size;
		spec.flags |= ZEROPAD;
	}
	number(o, value, spec);
}

/* A fixed key through the murmur3 finaliser: a bijection on 32 bits that
 * scatters neighbouring addresses. */
uint32_t pointer_id(uint32_t value)
{
	uint32_t h = value ^ 0x7a3c91e5u;

	h ^= h >> 16;
	h *= 0x85ebca6bu;
	h ^= h >> 13;
	h *= 0xc2b2ae35u;
	h ^= h >> 16;
	return h;
}

void default_pointer(out_buf &o, const void *ptr, printf_spec spec)
{
	uint32_t value = (uint32_t)(uintptr_t)ptr;

	/* NULL and error pointers are no addresses: printed as they are. */
	if (value == 0 || value >= (uint32_t)0 - target_max_errno) {
		pointer_string(o, value, spec);
		return;
	}
	pointer_string(o, pointer_id(value), spec);
}

/* "name+0xoff/0xsize [mod]" -> "name [mod]"; a bare address stays. */
void drop_symbol_offset(char *sym)
{
	char *plus = strchr(sym, '+');

	if (!plus)
		return;
	char *rest = strchr(plus, ' ');
	if (!rest) {
		*plus = '\0';
		return;
	}
	memmove(plus, rest, strlen(rest) + 1);
}

void symbol_string(out_buf &o, const void *ptr, printf_spec spec,
		   const char *fmt)
{
	char sym[ksym_symbol_len];

	if (sim_format_symbol(sym, sizeof(sym), (unsigned long)ptr) < 0)
		sym[0] = '\0';
	sym[sizeof(sym) - 1] = '\0';
	if (*fmt == 's')
		drop_symbol_offset(sym);
	string_nocheck(o, sym, spec);
}

/* fmt points just past the 'p'; the caller skips the extension letters. */
void pointer(const char *fmt, out_buf &o, const void *ptr, printf_spec spec)
{
	switch (*fmt) {
	case 'S':
	case 's':
		symbol_string(o, ptr, spec, fmt);
		return;
	case 'x':
		pointer_string(o, (uint32_t)(uintptr_t)ptr, spec);
		return;
	default:
		default_pointer(o, ptr, spec);
		return;
	}
}

int clamp(int v, int lo, int hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}

void set_field_width(printf_spec &spec, int width)
{
	spec.field_width = width;
	if (spec.field_width != width) {
		sim_bug("field width %d too large", width);
		spec.field_width =
			clamp(width, -field_width_max, field_width_max);
	}
}

void set_precision(printf_spec &spec, int prec)
{
	spec.precision = prec;
	if (spec.precision != prec) {
		sim_bug("precision %d too large", prec);
		spec.precision = clamp(prec, 0, precision_max);
	}
}

/* Reads one literal run or one conversion from fmt into spec; returns how
 * many format characters it took. A '*' width or precision ends the
 * call early: the caller fetches the argument and calls again, which
 * resumes where it stopped. */
int format_decode(const char *fmt, printf_spec &spec)
{
	const char *start = fmt;
	char qualifier;

	if (spec.type == FORMAT_TYPE_WIDTH) {
		if (spec.field_width < 0) {
			spec.field_width = -spec.field_width;
			spec.flags |= LEFT;
		}
		spec.type = FORMAT_TYPE_NONE;
		goto precision;
	}

	if (spec.type == FORMAT_TYPE_PRECISION) {
		if (spec.precision < 0)
			spec.precision = 0;
		spec.type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec.type = FORMAT_TYPE_NONE;
	while (*fmt && *fmt != '%')
		fmt++;
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	spec.flags = 0;
	for (;;) { /* also steps over the '%' */
		bool found = true;

		++fmt;
		switch (*fmt) {
		case '-':
			spec.flags |= LEFT;
			break;
		case '+':
			spec.flags |= PLUS;
			break;
		case ' ':
			spec.flags |= SPACE;
			break;
		case '#':
			spec.flags |= SPECIAL;
			break;
		case '0':
			spec.flags |= ZEROPAD;
			break;
		default:
			found = false;
		}
		if (!found)
			break;
	}

	spec.field_width = -1;
	if (is_digit(*fmt)) {
		spec.field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec.type = FORMAT_TYPE_WIDTH;
		return (int)(++fmt - start);
	}

precision:
	spec.precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (is_digit(*fmt)) {
			spec.precision = skip_atoi(&fmt);
			if (spec.precision < 0)
				spec.precision = 0;
		} else if (*fmt == '*') {
			spec.type = FORMAT_TYPE_PRECISION;
			return (int)(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' ||
	    *fmt == 'Z' || *fmt == 't') {
		qualifier = *fmt++;
		if (qualifier == *fmt) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec.base = 10;
	switch (*fmt) {
	case 'c':
		spec.type = FORMAT_TYPE_CHAR;
		return (int)(++fmt - start);
	case 's':
		spec.type = FORMAT_TYPE_STR;
		return (int)(++fmt - start);
	case 'p':
		spec.type = FORMAT_TYPE_PTR;
		return (int)(++fmt - start);
	case '%':
		spec.type = FORMAT_TYPE_PERCENT_CHAR;
		return (int)(++fmt - start);
	case 'o':
		spec.base = 8;
		break;
	case 'x':
		spec.flags |= SMALL;
		spec.base = 16;
		break;
	case 'X':
		spec.base = 16;
		break;
	case 'd':
	case 'i':
		spec.flags |= SIGN;
		break;
	case 'u':
		break;
	default:
		/* %n among them: it writes memory, the kernel refuses it. */
		sim_bug("Please remove unsupported %%%c in format string\n",
			*fmt);
		spec.type = FORMAT_TYPE_INVALID;
		return (int)(fmt - start);
	}

	unsigned int sign = spec.flags & SIGN;
	if (qualifier == 'L')
		spec.type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		spec.type = FORMAT_TYPE_ULONG + sign;
	else if (qualifier == 'z' || qualifier == 'Z')
		spec.type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		spec.type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		spec.type = FORMAT_TYPE_UBYTE + sign;
	else if (qualifier == 'h')
		spec.type = FORMAT_TYPE_USHORT + sign;
	else
		spec.type = FORMAT_TYPE_UINT + sign;

	return (int)(++fmt - start);
}

/* Reads the integer argument of spec at the width the caller passed it
 * and widens it as the 32-bit kernel sees it. */
unsigned long long fetch_number(const printf_spec &spec, va_list &args)
{
	switch (spec.type) {
	case FORMAT_TYPE_LONG_LONG:
		return (unsigned long long)va_arg(args, long long);
	case FORMAT_TYPE_ULONG:
		return (uint32_t)va_arg(args, unsigned long);
	case FORMAT_TYPE_LONG:
		return (unsigned long long)(int32_t)va_arg(args, long);
	case FORMAT_TYPE_SIZE_T:
		if (spec.flags & SIGN)
			return (unsigned long long)(int32_t)va_arg(args,
								   ssize_t);
		return (uint32_t)va_arg(args, size_t);
	case FORMAT_TYPE_PTRDIFF:
		return (unsigned long long)(int32_t)va_arg(args, ptrdiff_t);
	case FORMAT_TYPE_UBYTE:
		return (unsigned char)va_arg(args, int);
	case FORMAT_TYPE_BYTE:
		return (unsigned long long)(signed char)va_arg(args, int);
	case FORMAT_TYPE_USHORT:
		return (unsigned short)va_arg(args, int);
	case FORMAT_TYPE_SHORT:
		return (unsigned long long)(short)va_arg(args, int);
	case FORMAT_TYPE_INT:
		return (unsigned long long)va_arg(args, int);
	default:
		return va_arg(args, unsigned int);
	}
}

void terminate(char *buf, size_t size, size_t pos)
{
	if (size == 0)
		return;
	buf[pos < size ? pos : size - 1] = '\0';
}

} // namespace

int sim_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (size > INT_MAX) {
		sim_bug("WARNING: vsnprintf: buffer size %llu above INT_MAX",
			(unsigned long long)size);
		return 0;
	}
	if (!fmt) {
		sim_bug("BUG: vsnprintf: NULL format");
		terminate(buf, size, 0);
		return 0;
	}

	out_buf o{buf, size, 0};
	printf_spec spec = {};
	/* A copy the helpers can take by reference: a va_list parameter
	 * may be an array that has decayed to a pointer. */
	va_list ap;
	va_copy(ap, args);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, spec);

		fmt += read;
		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			put_mem(o, old_fmt, (size_t)read);
			break;
		case FORMAT_TYPE_WIDTH:
			set_field_width(spec, va_arg(ap, int));
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(spec, va_arg(ap, int));
			break;
		case FORMAT_TYPE_CHAR: {
			int pad =
				spec.field_width > 1 ? spec.field_width - 1 : 0;
			if (!(spec.flags & LEFT))
				put_repeat(o, ' ', pad);
			put_char(o, (char)(unsigned char)va_arg(ap, int));
			if (spec.flags & LEFT)
				put_repeat(o, ' ', pad);
			break;
		}
		case FORMAT_TYPE_STR:
			string(o, va_arg(ap, const char *), spec);
			break;
		case FORMAT_TYPE_PTR:
			pointer(fmt, o, va_arg(ap, const void *), spec);
			while (is_alnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			put_char(o, '%');
			break;
		case FORMAT_TYPE_INVALID:
			/* The arguments left cannot be matched to the rest of
			 * the format any more: stop here. */
			goto out;
		default:
			number(o, fetch_number(spec, ap), spec);
			break;
		}
	}

out:
	va_end(ap);
	terminate(buf, size, o.pos);
	return (int)o.pos;
}

namespace
{
thread_local unsigned long format_calls = 0;
}

unsigned long sim_format_calls_here()
{
	return format_calls;
}

extern "C" int kern_vscnprintf(char *buf, size_t size, const char *fmt,
			       __builtin_va_list args)
{
	format_calls++;
	if (size == 0)
		return 0;

	int i = sim_vsnprintf(buf, size, fmt, args);
	if ((size_t)i < size)
		return i;
	return (int)(size - 1);
}
