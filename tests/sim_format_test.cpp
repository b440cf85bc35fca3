/* The simulated kernel's formatter against the texts a 32-bit PowerPC
 * kernel prints, including where that differs from the C library, and
 * its bounds: never a byte past the buffer, always a terminator. */
#include <gtest/gtest.h>

#include <sys/types.h>

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "format.h"
#include "klog.h"
#include "ks_kernel.h"
#include "sim_internal.h"

namespace
{

constexpr char canary = 0x5a;
constexpr size_t slack = 16;

/* What one call left behind: the text up to the terminator, the return
 * value and whether every byte past size still holds the canary. */
struct formatted {
	std::string text;
	int ret;
	bool canary_intact;
	bool terminated;
};

template <size_t N> struct canary_buffer {
	std::array<char, N + slack> bytes;

	canary_buffer()
	{
		bytes.fill(canary);
	}

	formatted result(size_t size, int ret) const
	{
		formatted f{"", ret, true, size == 0};
		for (size_t i = size; i < bytes.size(); i++)
			f.canary_intact &= bytes[i] == canary;
		if (size > 0) {
			const char *end = static_cast<const char *>(
				memchr(bytes.data(), '\0', size));
			f.terminated = end != nullptr;
			if (end)
				f.text.assign(bytes.data(), end);
		}
		return f;
	}
};

constexpr size_t big = 600;

formatted vformat(size_t size, const char *fmt, va_list args)
{
	canary_buffer<big> buf;
	int ret = kern_vscnprintf(buf.bytes.data(), size, fmt, args);
	return buf.result(size, ret);
}

/* Checked by the compiler as printf formats... */
__attribute__((format(printf, 2, 3))) formatted fmt_n(size_t size,
						      const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	formatted f = vformat(size, fmt, args);
	va_end(args);
	return f;
}

__attribute__((format(printf, 1, 2))) std::string fmt(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	formatted f = vformat(big, fmt, args);
	va_end(args);
	return f.text;
}

/* ...and not: for kernel behaviour the C library calls a mistake (flags
 * it would ignore, qualifiers it does not know). */
std::string raw(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	formatted f = vformat(big, fmt, args);
	va_end(args);
	return f.text;
}

formatted raw_n(size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	formatted f = vformat(size, fmt, args);
	va_end(args);
	return f;
}

int bounded(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = kern_vscnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int full_length(size_t size, char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = sim_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

struct text_case {
	const char *what;
	std::string expected;
	std::string got;
};

void expect_cases(const text_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(cases[i].got, cases[i].expected) << cases[i].what;
}

template <size_t N> void expect_cases(const text_case (&cases)[N])
{
	expect_cases(cases, N);
}

/* Any kernel warning a test did not provoke on purpose fails it. */
class KernFormat : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		sim::clear_bugs();
	}
	void TearDown() override
	{
		for (const std::string &b : sim::bugs())
			ADD_FAILURE() << "unexpected kernel warning: " << b;
		sim::clear_bugs();
	}
};

TEST_F(KernFormat, IntegersWithFlagsWidthAndPrecision)
{
	const text_case cases[] = {
		{"%d 0", "0", fmt("%d", 0)},
		{"%d neg", "-42", fmt("%d", -42)},
		{"%i min", "-2147483648", fmt("%i", INT_MIN)},
		{"%u max", "4294967295", fmt("%u", UINT_MAX)},
		{"%u of -1", "4294967295", fmt("%u", -1)},
		{"%x", "deadbeef", fmt("%x", 0xdeadbeefu)},
		{"%X", "DEADBEEF", fmt("%X", 0xdeadbeefu)},
		{"%o", "777", fmt("%o", 0777u)},
		{"%#o", "010", fmt("%#o", 8u)},
		{"%#o 0", "0", fmt("%#o", 0u)},
		{"%#x", "0xff", fmt("%#x", 0xffu)},
		{"%#X", "0XFF", fmt("%#X", 0xffu)},
		{"%#08x prefix in width", "0x0000ff", fmt("%#08x", 0xffu)},
		{"%5d", "   42", fmt("%5d", 42)},
		{"%-5d", "42   |", fmt("%-5d|", 42)},
		{"%2d wider value", "12345", fmt("%2d", 12345)},
		{"%02u", "05", fmt("%02u", 5u)},
		{"%04d", "0007", fmt("%04d", 7)},
		{"%05d neg: sign before zeros", "-0042", fmt("%05d", -42)},
		{"%6d neg: blanks before sign", "   -42", fmt("%6d", -42)},
		{"%-6d neg", "-42   |", fmt("%-6d|", -42)},
		{"%+d", "+5", fmt("%+d", 5)},
		{"%+d neg", "-5", fmt("%+d", -5)},
		{"%+05d", "+0005", fmt("%+05d", 5)},
		{"% d", " 5", fmt("% d", 5)},
		{"% d neg", "-5", fmt("% d", -5)},
		{"%+u has no sign", "5", raw("%+u", 5u)},
		{"%.3d", "007", fmt("%.3d", 7)},
		{"%.3d neg", "-007", fmt("%.3d", -7)},
		{"%8.3d neg", "    -005", fmt("%8.3d", -5)},
		{"%-8.3d", "005     |", fmt("%-8.3d|", 5)},
		{"%*d", "    42", fmt("%*d", 6, 42)},
		{"%*d negative width is '-'", "42    |", fmt("%*d|", -6, 42)},
		{"%-*d", "42    |", fmt("%-*d|", 6, 42)},
		{"%.*d", "0003", fmt("%.*d", 4, 3)},
		{"%*.*d", "  0003", fmt("%*.*d", 6, 4, 3)},
		{"%.*d negative precision is 0", "3", fmt("%.*d", -1, 3)},
		{"%08x", "0000beef", fmt("%08x", 0xbeefu)},
	};
	expect_cases(cases);
}

/* Where the kernel's number() parts from the C library. */
TEST_F(KernFormat, IntegerQuirksOfTheKernel)
{
	const text_case cases[] = {
		/* The prefix is printed for zero too. */
		{"%#x of 0", "0x0", raw("%#x", 0u)},
		/* A zero value keeps its digit under precision 0. */
		{"%.0d of 0", "0", raw("%.0d", 0)},
		/* Precision does not cancel the zero flag. */
		{"%08.3d", "00000005", raw("%08.3d", 5)},
		/* '-' does. */
		{"%-08d", "5       |", raw("%-08d|", 5)},
		/* '+' wins over ' '. */
		{"% +d", "+5", raw("% +d", 5)},
		{"%Lu is long long", "18446744073709551615",
		 raw("%Lu", ULLONG_MAX)},
		{"%Zu is size_t", "7", raw("%Zu", (size_t)7)},
		{"%5% ignores the width", "%", raw("%5%")},
	};
	expect_cases(cases);
}

/* long, size_t, ptrdiff_t are 32 bits on the target; long long is not. */
TEST_F(KernFormat, LengthModifiersAtTheTargetsWidths)
{
	const text_case cases[] = {
		{"%hhd", "-56", fmt("%hhd", 200)},
		{"%hhu", "255", fmt("%hhu", 511)},
		{"%hhx", "ab", fmt("%hhx", 0x1ab)},
		{"%hd", "-25536", fmt("%hd", 40000)},
		{"%hu", "4464", fmt("%hu", 70000)},
		{"%ld", "-1", fmt("%ld", -1L)},
		{"%lu of -1", "4294967295", fmt("%lu", -1L)},
		{"%ld of the 32-bit sign bit", "-2147483648",
		 fmt("%ld", 0x80000000L)},
		{"%lu high half dropped", "5", fmt("%lu", 0x700000005UL)},
		{"%lx", "34567890", fmt("%lx", 0x1234567890UL)},
		{"%08lx high half set", "00000012",
		 fmt("%08lx", 0xffffffff00000012UL)},
		{"%08lx", "c0001234", fmt("%08lx", 0xc0001234UL)},
		{"%#lx", "0xc0001234", fmt("%#lx", 0xc0001234UL)},
		{"%lld min", "-9223372036854775808", fmt("%lld", LLONG_MIN)},
		{"%llu max", "18446744073709551615", fmt("%llu", ULLONG_MAX)},
		{"%llx max", "ffffffffffffffff", fmt("%llx", ULLONG_MAX)},
		{"%llo", "1000000000000000000000", fmt("%llo", 1ULL << 63)},
		{"%023llu", "00018446744073709551615",
		 fmt("%023llu", ULLONG_MAX)},
		{"%zu", "5", fmt("%zu", (size_t)0x100000005ULL)},
		{"%zd", "-3", fmt("%zd", (ssize_t)-3)},
		{"%zx max", "ffffffff", fmt("%zx", SIZE_MAX)},
		{"%td", "-7", fmt("%td", (ptrdiff_t)-7)},
		/* The 32-bit kernel widens a ptrdiff_t with its sign before
		 * printing it, even in hex. */
		{"%tx of -1", "ffffffffffffffff", fmt("%tx", (ptrdiff_t)-1)},
	};
	expect_cases(cases);
}

TEST_F(KernFormat, CharactersStringsAndPercent)
{
	const char *null_text = nullptr;
	const text_case cases[] = {
		{"%c", "A", fmt("%c", 'A')},
		{"%c of int", "A", fmt("%c", 0x141)},
		{"%3c", "  A", fmt("%3c", 'A')},
		{"%-3c", "A  |", fmt("%-3c|", 'A')},
		{"%03c pads with blanks", "  A", raw("%03c", 'A')},
		{"%s", "abc", fmt("%s", "abc")},
		{"%s empty", "", fmt("%s", "")},
		{"%5s", "  abc", fmt("%5s", "abc")},
		{"%-5s", "abc  |", fmt("%-5s|", "abc")},
		{"%2s wider text", "abcdef", fmt("%2s", "abcdef")},
		{"%.2s", "ab", fmt("%.2s", "abc")},
		{"%.*s", "ab", fmt("%.*s", 2, "abcdef")},
		{"%.*s zero", "", fmt("%.*s", 0, "abcdef")},
		{"%5.1s", "    a", fmt("%5.1s", "abc")},
		{"%-10s", "abc       |", fmt("%-10s|", "abc")},
		{"%05s pads with blanks", "  abc", raw("%05s", "abc")},
		{"%s NULL", "(null)", raw("%s", null_text)},
		{"%8s NULL", "  (null)", raw("%8s", null_text)},
		{"%.3s NULL", "(nu", raw("%.3s", null_text)},
		{"%s first page", "(efault)",
		 fmt("%s", reinterpret_cast<const char *>(16))},
		{"%s error pointer", "(efault)",
		 fmt("%s", reinterpret_cast<const char *>(-22L))},
		{"%%", "100%", fmt("100%%")},
		{"literal only", "plain text", fmt("plain text")},
		{"mixed", "cpu 3: swapper/3 [0x0a]",
		 fmt("cpu %d: %s [0x%02x]", 3, "swapper/3", 10u)},
	};
	expect_cases(cases);
}

TEST_F(KernFormat, PointerValuesAre32BitsWide)
{
	void *p = reinterpret_cast<void *>(0x1234UL);
	void *high = reinterpret_cast<void *>(0xfedcba9876543210UL);
	const text_case cases[] = {
		{"%px", "00001234", fmt("%px", p)},
		{"%px high half dropped", "76543210", fmt("%px", high)},
		{"%px NULL", "00000000", fmt("%px", (void *)nullptr)},
		{"0x%px", "0xc0001000",
		 fmt("0x%px", reinterpret_cast<void *>(0xc0001000UL))},
		{"%12px: a width turns the padding to blanks", "        1234",
		 fmt("%12px", p)},
		{"%-px", "1234    |", fmt("%-px|", p)},
		/* Letters after %p belong to the conversion. */
		{"%pxyz", "00001234!", raw("%pxyz!", p)},
		{"%px:", "00001234: 0 0 0 0 ...", fmt("%px: 0 0 0 0 ...", p)},
		/* NULL and error pointers are no addresses: not hashed. */
		{"%p NULL", "00000000", fmt("%p", (void *)nullptr)},
		{"%p error pointer", "ffffffea",
		 fmt("%p", reinterpret_cast<void *>(-22L))},
	};
	expect_cases(cases);
}

/* Plain %p must never show the address, yet tell pointers apart. */
TEST_F(KernFormat, PlainPointerPrintsAStableId)
{
	void *a = reinterpret_cast<void *>(0xc0001000UL);
	void *b = reinterpret_cast<void *>(0xc0001004UL);

	std::string id_a = fmt("%p", a);
	ASSERT_EQ(id_a.size(), 8u) << id_a;
	EXPECT_EQ(id_a.find_first_not_of("0123456789abcdef"), std::string::npos)
		<< id_a;
	EXPECT_NE(id_a, fmt("%px", a));
	EXPECT_EQ(id_a, fmt("%p", a));
	EXPECT_NE(id_a, fmt("%p", b));
	/* The target sees only the low 32 bits. */
	EXPECT_EQ(id_a, fmt("%p", reinterpret_cast<void *>(0x5c0001000UL)));
	/* %pK hashes like %p on a kernel that does not restrict it. */
	EXPECT_EQ(id_a, raw("%pK", a));
	EXPECT_EQ(raw("%-10p|", a), id_a + "  |");
}

/* What %pS prints is the symbol service's text; the formatter adds the
 * field handling and, for %ps, drops offset and size. */
TEST_F(KernFormat, SymbolConversionsUseTheSymbolText)
{
	const unsigned long addrs[] = {
		0,
		0x1000,
		0xc0001234UL,
		reinterpret_cast<unsigned long>(&kern_vscnprintf),
		reinterpret_cast<unsigned long>(&sim_vsnprintf) + 3,
	};
	for (unsigned long addr : addrs) {
		char sym[256];
		int len = sim_format_symbol(sym, sizeof(sym), addr);
		ASSERT_GT(len, 0) << addr;
		ASSERT_LT((size_t)len, sizeof(sym)) << addr;
		std::string s(sym);
		void *p = reinterpret_cast<void *>(addr);

		EXPECT_EQ(fmt("%pS", p), s);
		EXPECT_EQ(fmt("[<%08lx>]%pS\n", addr, p),
			  fmt("[<%08lx>]", addr) + s + "\n");
		size_t pad = s.size() < 60 ? 60 - s.size() : 0;
		EXPECT_EQ(fmt("%-60pS|", p), s + std::string(pad, ' ') + "|");
		EXPECT_EQ(raw("%.4pS", p), s.substr(0, 4));

		size_t plus = s.find('+');
		std::string no_offset = s;
		if (plus != std::string::npos) {
			size_t blank = s.find(' ', plus);
			no_offset =
				s.substr(0, plus) + (blank == std::string::npos
							     ? ""
							     : s.substr(blank));
			/* The kernel's form: "+0xoff/0xsize". */
			EXPECT_EQ(s.compare(plus, 3, "+0x"), 0) << s;
			EXPECT_NE(s.find("/0x", plus), std::string::npos) << s;
		} else {
			EXPECT_EQ(s.compare(0, 2, "0x"), 0) << s;
		}
		EXPECT_EQ(fmt("%ps", p), no_offset);
	}
}

TEST_F(KernFormat, TruncationKeepsTheBufferBounds)
{
	struct {
		const char *what;
		formatted got;
		std::string text;
		int ret;
	} cases[] = {
		{"size 0 stores nothing", fmt_n(0, "hello"), "", 0},
		{"size 1 only the terminator", fmt_n(1, "hello"), "", 0},
		{"one short", fmt_n(5, "hello"), "hell", 4},
		{"exactly fitting", fmt_n(6, "hello"), "hello", 5},
		{"room to spare", fmt_n(7, "hello"), "hello", 5},
		{"a number cut", fmt_n(4, "%08x", 0xbeefu), "000", 3},
		{"a sign cut", fmt_n(2, "%d", -42), "-", 1},
		{"padding cut", fmt_n(5, "%10s", "abc"), "    ", 4},
		{"right-aligned text cut", fmt_n(5, "%6s", "abcd"), "  ab", 4},
		{"left-aligned text cut", fmt_n(5, "%-6s|", "abcd"), "abcd", 4},
		{"%px cut", fmt_n(4, "%px", (void *)0x1234), "000", 3},
		{"after a conversion", fmt_n(4, "%d%s", 12, "345"), "123", 3},
		{"record size", fmt_n(440, "%0500d", 1), std::string(439, '0'),
		 439},
		{"record size fits", fmt_n(440, "%0439d", 1),
		 std::string(438, '0') + "1", 439},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.got.text, c.text) << c.what;
		EXPECT_EQ(c.got.ret, c.ret) << c.what;
		EXPECT_TRUE(c.got.canary_intact) << c.what;
		EXPECT_TRUE(c.got.terminated) << c.what;
	}
}

/* The kernel's vsnprintf reports the length the whole text has; the
 * bounded variant above reports what it stored. */
TEST_F(KernFormat, FullLengthIsReportedBeyondTheBuffer)
{
	char buf[8];
	memset(buf, canary, sizeof(buf));
	EXPECT_EQ(full_length(4, buf, "%s-%d", "hello", 12345), 11);
	EXPECT_STREQ(buf, "hel");
	EXPECT_EQ(buf[4], canary);
	EXPECT_EQ(full_length(0, nullptr, "%d", 12345), 5);
	EXPECT_EQ(full_length(sizeof(buf), buf, "%s", "abc"), 3);
	EXPECT_STREQ(buf, "abc");
}

/* An unknown conversion cannot be matched to its argument: the kernel
 * warns and stops the text there. */
TEST_F(KernFormat, UnsupportedConversionEndsTheText)
{
	const struct {
		const char *format;
		const char *text;
		const char *warning;
	} cases[] = {
		{"ab%qcd", "ab",
		 "Please remove unsupported %q in format string"},
		{"x=%d %n", "x=1 ",
		 "Please remove unsupported %n in format string"},
		{"x=%d %f", "x=1 ",
		 "Please remove unsupported %f in format string"},
		{"tail %", "tail ", "Please remove unsupported %"},
	};
	for (const auto &c : cases) {
		formatted f = raw_n(big, c.format, 1, 2.0);
		EXPECT_EQ(f.text, c.text) << c.format;
		EXPECT_EQ(f.ret, (int)strlen(c.text)) << c.format;
		EXPECT_EQ(sim::take_bugs(c.warning).size(), 1u) << c.format;
	}
}

TEST_F(KernFormat, OutOfRangeSizesAndWidthsWarn)
{
	canary_buffer<8> buf;
	/* A size above INT_MAX stores nothing, not even a terminator. */
	EXPECT_EQ(bounded(buf.bytes.data(), (size_t)INT_MAX + 1, "abc"), 0);
	EXPECT_TRUE(buf.result(0, 0).canary_intact);
	EXPECT_EQ(sim::take_bugs("INT_MAX").size(), 1u);

	/* A '*' width beyond the kernel's field is clamped to it. */
	char small[4];
	EXPECT_EQ(full_length(sizeof(small), small, "%*d", 1 << 24, 1),
		  (1 << 23) - 1);
	EXPECT_EQ(sim::take_bugs("field width 16777216 too large").size(), 1u);
	EXPECT_EQ(full_length(sizeof(small), small, "%.*d", 1 << 16, 1),
		  (1 << 15) - 1);
	EXPECT_EQ(sim::take_bugs("precision 65536 too large").size(), 1u);
}

} // namespace
