/* The kernel log's dumps into the store's region, as the module's kmsg
 * dumper makes them: the exact form readers take, the newest lines that
 * fit the room left, later dumps after earlier ones, and nothing past the
 * region's end. The log is played by a function that answers as
 * kmsg_dump_get_buffer() does: as many of the newest whole lines as fit. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn_test_area.h"

namespace
{

using namespace zarn_test;

struct fake_log {
	std::vector<std::string> lines; /* oldest first, each with '\n' */
	size_t asked = 0;		/* the size of the last request */
};

size_t newest_lines(void *ctx, char *buf, size_t size)
{
	auto *log = static_cast<fake_log *>(ctx);
	log->asked = size;
	size_t take = 0, first = log->lines.size();
	while (first > 0 && take + log->lines[first - 1].size() <= size)
		take += log->lines[--first].size();
	size_t n = 0;
	for (size_t i = first; i < log->lines.size(); i++) {
		std::memcpy(buf + n, log->lines[i].data(),
			    log->lines[i].size());
		n += log->lines[i].size();
	}
	return n;
}

fake_log log_of(int lines, int from = 0)
{
	fake_log log;
	for (int i = from; i < from + lines; i++) {
		char line[64];
		std::snprintf(line, sizeof(line), "[%5d.%06d] line %d\n",
			      i / 10, i % 10 * 100000, i);
		log.lines.push_back(line);
	}
	return log;
}

std::string joined(const fake_log &log, size_t from)
{
	std::string s;
	for (size_t i = from; i < log.lines.size(); i++)
		s += log.lines[i];
	return s;
}

class ZarnDump : public ::testing::Test
{
      public:
	void SetUp() override
	{
		ASSERT_EQ(a.open(), 0);
		id = zarn_image_create(a.img.get(), ZARN_KMSG_REGION, 1024);
		ASSERT_GT(id, 0);
	}

	int dump(const char *reason, fake_log &log)
	{
		return zarn_image_put_dump(a.img.get(), id, reason,
					   newest_lines, &log, buf.data(),
					   buf.size());
	}

	std::string text()
	{
		return content_text(*a.img, id, a.img->meta.slot[id].cur);
	}

	area a{256u << 10};
	int id = -1;
	std::vector<char> buf = std::vector<char>(64u << 10);
};

TEST_F(ZarnDump, OneDumpIsTheWholeLogBetweenItsTags)
{
	fake_log log = log_of(3);
	EXPECT_EQ(dump("Panic", log), int(joined(log, 0).size()));
	EXPECT_EQ(text(), "<kmsg_dump reason=Panic>\n"
			  "[    0.000000] line 0\n"
			  "[    0.100000] line 1\n"
			  "[    0.200000] line 2\n"
			  "</kmsg_dump>\n");
}

TEST_F(ZarnDump, ALongLogKeepsItsNewestLinesAndNothingPastTheRegion)
{
	fake_log log = log_of(200);
	int n = dump("Oops", log);
	ASSERT_GT(n, 0);
	const std::string head = "<kmsg_dump reason=Oops>\n";
	const std::string end = "</kmsg_dump>\n";
	/* It asked the log for exactly the room between the tags. */
	EXPECT_EQ(log.asked, 1024 - head.size() - end.size());
	std::string t = text();
	ASSERT_LE(t.size(), 1024u);
	ASSERT_EQ(t.substr(0, head.size()), head);
	ASSERT_EQ(t.substr(t.size() - end.size()), end);
	std::string body =
		t.substr(head.size(), t.size() - head.size() - end.size());
	EXPECT_EQ(body.size(), size_t(n));
	/* The newest lines, whole, ending with the last one. */
	size_t from = log.lines.size();
	while (joined(log, from - 1).size() <= body.size())
		from--;
	EXPECT_EQ(body, joined(log, from));
	ASSERT_LT(from, log.lines.size());
	EXPECT_GT(body.size(), 1024u - head.size() - end.size() - 25);
	zarn_content c;
	zarn_image_content(a.img.get(), id, a.img->meta.slot[id].cur, &c);
	EXPECT_EQ(c.dropped_records, 0u);
}

TEST_F(ZarnDump, LaterDumpsFollowWhileRoomRemains)
{
	fake_log first = log_of(2), second = log_of(2, 10);
	ASSERT_GT(dump("Oops", first), 0);
	ASSERT_GT(dump("Panic", second), 0);
	EXPECT_EQ(text(), "<kmsg_dump reason=Oops>\n" + joined(first, 0) +
				  "</kmsg_dump>\n<kmsg_dump reason=Panic>\n" +
				  joined(second, 0) + "</kmsg_dump>\n");
	/* Filled to its end: a third has no room even for its tags, and
	 * writes nothing. */
	fake_log long_log = log_of(300);
	ASSERT_GT(dump("Panic", long_log), 0);
	std::string before = text();
	EXPECT_EQ(dump("Emergency", long_log), -ZARN_ENOSPC);
	EXPECT_EQ(text(), before);
}

TEST_F(ZarnDump, ADumpCutByAFullRegionHasNoClosingLine)
{
	fake_log log = log_of(3);
	/* Another writer took all but a little of the region after the room
	 * was measured. */
	auto fill_behind = [](void *ctx, char *out, size_t size) {
		auto *t = static_cast<ZarnDump *>(ctx);
		std::string big(400, 'x');
		while (zarn_image_room(t->a.img.get(), t->id) > 450)
			zarn_image_write(t->a.img.get(), t->id, big.data(),
					 unsigned(big.size()));
		std::memset(out, 'y', 300);
		return std::min<size_t>(size, 300);
	};
	EXPECT_EQ(zarn_image_put_dump(a.img.get(), id, "Panic", fill_behind,
				      this, buf.data(), buf.size()),
		  -ZARN_ENOSPC);
	std::string t = text();
	EXPECT_NE(t.find("<kmsg_dump reason=Panic>\n"), std::string::npos);
	EXPECT_EQ(t.find("</kmsg_dump>"), std::string::npos);
}

TEST_F(ZarnDump, ARegionOfAnEarlierBootTakesNoDump)
{
	ASSERT_EQ(a.open(), 0);
	fake_log log = log_of(2);
	EXPECT_EQ(dump("Panic", log), -ZARN_ENOSPC);
}

} // namespace
