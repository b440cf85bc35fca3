/* The host's bounds-checking functions at their edges: what they refuse,
 * what they leave in the destination, and that they never write past
 * dest_max. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "ks_host.h"
#include "ks_types.h"

namespace
{

// 0x5a is the letter Z, which appears in none of the texts or fill bytes used here, so any byte a
// call writes stands out.
constexpr char canary = 0x5a;
// Twice the largest accepted dest_max in the tables, so a write just past dest_max lands in canary
// bytes the tests can inspect.
constexpr size_t buf_size = 16;
// The cast comes before the addition because INT_MAX + 1 would overflow as an int.
constexpr size_t too_large = (size_t)INT_MAX + 1;

/* The first index from which on every byte still holds the canary. */
size_t untouched_from(const char *buf)
{
	// Scanning runs backwards from the end, so the result is one past the last changed byte: 0 for
	// an untouched buffer, 3 after three bytes are filled, 16 if the last byte was changed.
	size_t i = buf_size;
	while (i > 0 && buf[i - 1] == canary)
		i--;
	return i;
}

TEST(SimSecurec, MemsetEdges)
{
	const struct {
		const char *what;
		bool null_dest;
		size_t dest_max;
		size_t count;
		int ret;
		size_t filled; /* bytes from the start set to 'x' */
	} cases[] = {
		{"whole buffer", false, 8, 8, 0, 8},
		{"part of it", false, 8, 3, 0, 3},
		{"nothing", false, 8, 0, 0, 0},
		{"count past dest_max fills dest_max", false, 8, 9, KS_ERANGE,
		 8},
		{"count far past dest_max", false, 8, SIZE_MAX, KS_ERANGE, 8},
		{"empty destination, no count", false, 0, 0, 0, 0},
		{"empty destination, a count", false, 0, 1, KS_ERANGE, 0},
		{"dest_max too large", false, too_large, 1, KS_EINVAL, 0},
		{"dest_max a negative size", false, (size_t)-8, 8, KS_EINVAL,
		 0},
		{"NULL dest", true, 8, 8, KS_EINVAL, 0},
	};
	for (const auto &c : cases) {
		char buf[buf_size];
		memset(buf, canary, sizeof(buf));
		void *dest = c.null_dest ? nullptr : buf;

		EXPECT_EQ(memset_s(dest, c.dest_max, 'x', c.count), c.ret)
			<< c.what;
		// An oversized count is an error that still fills: dest_max 8 with count 9 returns
		// KS_ERANGE, sets bytes 0 to 7 and leaves byte 8 alone. The KS_EINVAL rows write nothing.
		EXPECT_EQ(untouched_from(buf), c.filled) << c.what;
		// The backward scan finds just the end of the written area; this comparison proves there
		// are no gaps before it.
		EXPECT_EQ(std::string(buf, c.filled),
			  std::string(c.filled, 'x'))
			<< c.what;
	}
}

TEST(SimSecurec, SnprintfFormatsWithinCountAndBuffer)
{
	const struct {
		const char *what;
		size_t dest_max;
		size_t count;
		const char *arg;
		int ret;
		const char *text;
	} cases[] = {
		{"fits", 8, 7, "abc", 3, "abc"},
		{"exactly count", 8, 3, "abc", 3, "abc"},
		{"exactly the buffer", 4, 3, "abc", 3, "abc"},
		{"cut at the buffer", 8, 7, "abcdefgh", -1, "abcdefg"},
		{"cut at count", 8, 3, "abcdef", -1, "abc"},
		{"count 0, empty text", 8, 0, "", 0, ""},
		{"count 0, some text", 8, 0, "abc", -1, ""},
		{"count past the buffer, fits", 8, 100, "abc", 3, "abc"},
		{"count past the buffer, cut", 8, 100, "abcdefghij", -1,
		 "abcdefg"},
		{"count SIZE_MAX", 4, SIZE_MAX, "abcdef", -1, "abc"},
		{"one-byte buffer", 1, 0, "a", -1, ""},
	};
	for (const auto &c : cases) {
		char buf[buf_size];
		memset(buf, canary, sizeof(buf));

		// The text limit is the smaller of count and dest_max - 1, as count leaves out the
		// terminator. With dest_max 8 and count 100, "abcdefghij" keeps 7 characters and the call
		// returns -1, not the length.
		EXPECT_EQ(snprintf_s(buf, c.dest_max, c.count, "%s", c.arg),
			  c.ret)
			<< c.what;
		EXPECT_STREQ(buf, c.text) << c.what;
		// An upper bound suffices, since the terminator and any other write may fall anywhere
		// inside dest_max.
		EXPECT_LE(untouched_from(buf), c.dest_max) << c.what;
	}
}

/* The call the region set-up makes for a CPU's region name. */
TEST(SimSecurec, SnprintfRegionNames)
{
	char name[32];
	EXPECT_EQ(snprintf_s(name, sizeof(name), sizeof(name) - 1, "ks_%d", 7),
		  4);
	EXPECT_STREQ(name, "ks_7");
	// Three characters for "ks_" and eleven for the signed number make 14, the longest name an int
	// can give.
	EXPECT_EQ(snprintf_s(name, sizeof(name), sizeof(name) - 1, "ks_%d",
			     INT_MIN),
		  14);
	EXPECT_STREQ(name, "ks_-2147483648");
	/* Kernel conversions work: the host formats with its kernel's
	 * formatter. */
	EXPECT_EQ(snprintf_s(name, sizeof(name), sizeof(name) - 1, "%px",
			     (void *)0x1234),
		  8);
	EXPECT_STREQ(name, "00001234");
}

TEST(SimSecurec, SnprintfRefusesBadArguments)
{
	const char *no_format = nullptr;
	const struct {
		const char *what;
		bool null_dest;
		size_t dest_max;
		const char *format;
		size_t untouched_from; /* 0: dest left as it was */
	} cases[] = {
		{"NULL format clears dest", false, 8, no_format, 1},
		{"dest_max 0", false, 0, "%d", 0},
		{"dest_max too large", false, too_large, "%d", 0},
		{"dest_max a negative size", false, (size_t)-1, "%d", 0},
		{"NULL dest", true, 8, "%d", 0},
	};
	for (const auto &c : cases) {
		char buf[buf_size];
		memset(buf, canary, sizeof(buf));
		char *dest = c.null_dest ? nullptr : buf;

		EXPECT_EQ(snprintf_s(dest, c.dest_max, 4, c.format, 12), -1)
			<< c.what;
		// A NULL format with a usable buffer costs one byte, the terminator, hence 1. In the other
		// rows the size or the destination is itself refused, so nothing may be written.
		EXPECT_EQ(untouched_from(buf), c.untouched_from) << c.what;
		if (c.untouched_from) {
			EXPECT_EQ(buf[0], '\0') << c.what;
		}
	}
}

} // namespace
