/* The Linux store's image, built from the module's own zarn_image.c: what
 * a crafted or damaged image leaves trusted, what a reset at any moment of
 * a change leaves readable, what an unfinished record reads as, and the
 * write rules. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zarn_test_area.h"

namespace
{

using namespace zarn_test;

constexpr size_t k_small_area = 128u << 10;

/* A store of three regions with text, as a boot leaves it. */
void three_regions(area &a)
{
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 4096), 1);
	ASSERT_EQ(create(a, "ks_0", 1024), 2);
	ASSERT_EQ(create(a, "ks_1", 1024), 3);
	ASSERT_EQ(put(a, 1, "main text\n"), 10);
	ASSERT_EQ(put(a, 2, "cpu 0 text\n"), 11);
	ASSERT_EQ(put(a, 3, "cpu 1 text\n"), 11);
}

/* A region's name as a writer of the area sets it: the bytes after it
 * NULs. */
void set_name(char (&to)[ZARN_NAME_LEN], const char *name)
{
	std::memset(to, 0, sizeof(to));
	std::strncpy(to, name, sizeof(to) - 1);
}

/* The same change made to both copies (the older one first made like the
 * newest), with the checksums recomputed: what someone who writes the
 * image can do. */
void craft(area &a, const std::function<void(zarn_meta &)> &change)
{
	int newest = int(a.img->active);
	*a.copy(newest ^ 1) = *a.copy(newest);
	edit_copy(a.copy(newest ^ 1), [](zarn_meta &m) { m.seq--; });
	for (int c = 0; c < 2; c++)
		edit_copy(a.copy(c), change);
}

TEST(ZarnImage, KeptAcrossABootWithPreviousContents)
{
	area a(k_small_area);
	three_regions(a);
	ASSERT_EQ(a.open(), 0);
	EXPECT_EQ(a.img->found, ZARN_FOUND_KEPT);
	EXPECT_EQ(current(a, "ks_main"), "main text\n");
	/* Regions of the earlier boot take no writes until created anew. */
	EXPECT_EQ(put(a, 1, "late\n"), -ZARN_ENODEV);
	EXPECT_EQ(create(a, "ks_main", 4096), 1);
	EXPECT_EQ(current(a, "ks_main"), "");
	EXPECT_EQ(previous(a, "ks_main"), "main text\n");
	EXPECT_EQ(current(a, "ks_0"), "cpu 0 text\n");
}

/* A crafted image: which regions it leaves and what they hold. */
struct crafted_case {
	const char *what;
	size_t area_size;
	std::function<void(zarn_meta &)> change;
	enum zarn_found found;
	/* The three regions' current text afterwards ("<no region>" when
	 * dropped). */
	const char *main, *cpu0, *cpu1;
};

TEST(ZarnImage, CraftedImagesAreNeverTrusted)
{
	const char *main_t = "main text\n", *c0 = "cpu 0 text\n",
		   *c1 = "cpu 1 text\n", *gone = "<no region>";
	const crafted_case cases[] = {
		/* 16 MiB area: off + cap wraps in 32 bits. */
		{"offset far past the area", 16u << 20,
		 [](zarn_meta &m) {
			 m.slot[1].buf[0].off = 0xF0000000u;
			 m.slot[1].buf[0].cap = 0x80000u;
		 },
		 ZARN_FOUND_SALVAGED, gone, c0, c1},
		{"end wraps to zero", k_small_area,
		 [](zarn_meta &m) {
			 m.slot[2].buf[0].off = 0xFFFFF000u;
			 m.slot[2].buf[0].cap = 0x1000u;
			 m.slot[2].buf[0].size = 0x1000u;
		 },
		 ZARN_FOUND_SALVAGED, main_t, gone, c1},
		{"buffer inside the table", k_small_area,
		 [](zarn_meta &m) { m.slot[1].buf[0].off = 0x1000; },
		 ZARN_FOUND_SALVAGED, gone, c0, c1},
		{"capacity past the area's end", k_small_area,
		 [](zarn_meta &m) {
			 m.slot[3].buf[0].cap =
				 k_small_area - m.slot[3].buf[0].off + 16;
		 },
		 ZARN_FOUND_SALVAGED, main_t, c0, gone},
		{"size above capacity", k_small_area,
		 [](zarn_meta &m) { m.slot[2].buf[0].size = 0x800; },
		 ZARN_FOUND_SALVAGED, main_t, gone, c1},
		{"misaligned offset", k_small_area,
		 [](zarn_meta &m) { m.slot[2].buf[0].off += 4; },
		 ZARN_FOUND_SALVAGED, main_t, gone, c1},
		{"unused second buffer points into another region",
		 k_small_area,
		 [](zarn_meta &m) { m.slot[3].buf[1] = m.slot[1].buf[0]; },
		 ZARN_FOUND_SALVAGED, main_t, c0, gone},
		{"two regions share a buffer", k_small_area,
		 [](zarn_meta &m) { m.slot[3].buf[0] = m.slot[2].buf[0]; },
		 ZARN_FOUND_SALVAGED, main_t, c0, gone},
		{"a region's two buffers overlap", k_small_area,
		 [](zarn_meta &m) {
			 m.slot[2].buf[1] = m.slot[2].buf[0];
			 m.slot[2].buf[1].off += 16;
			 m.slot[2].buf[1].cap -= 16;
			 m.slot[2].buf[1].size = 16;
		 },
		 ZARN_FOUND_SALVAGED, main_t, gone, c1},
		{"duplicate name", k_small_area,
		 [](zarn_meta &m) { set_name(m.slot[3].name, "ks_0"); },
		 ZARN_FOUND_SALVAGED, main_t, c0, gone},
		{"name without terminator", k_small_area,
		 [](zarn_meta &m) {
			 std::memset(m.slot[1].name, 'k', ZARN_NAME_LEN);
		 },
		 ZARN_FOUND_SALVAGED, gone, c0, c1},
		/* A line of the status file, forged by a newline in a name. */
		{"name with a newline", k_small_area,
		 [](zarn_meta &m) {
			 set_name(m.slot[2].name, "ks_0\nregion 9 x");
		 },
		 ZARN_FOUND_SALVAGED, main_t, gone, c1},
		{"name that leaves its directory", k_small_area,
		 [](zarn_meta &m) { set_name(m.slot[3].name, "../ks_1"); },
		 ZARN_FOUND_SALVAGED, main_t, c0, gone},
		{"name of the readback's own file", k_small_area,
		 [](zarn_meta &m) { set_name(m.slot[3].name, "status"); },
		 ZARN_FOUND_SALVAGED, main_t, c0, gone},
		{"bytes after the name's end", k_small_area,
		 [](zarn_meta &m) { m.slot[1].name[20] = 'x'; },
		 ZARN_FOUND_SALVAGED, gone, c0, c1},
		{"content of a boot still to come", k_small_area,
		 [](zarn_meta &m) { m.slot[2].buf[0].boot = m.boot + 1; },
		 ZARN_FOUND_SALVAGED, main_t, gone, c1},
		{"current index 2", k_small_area,
		 [](zarn_meta &m) { m.slot[2].cur = 2; }, ZARN_FOUND_SALVAGED,
		 main_t, gone, c1},
		{"previous content without a buffer", k_small_area,
		 [](zarn_meta &m) { m.slot[3].has_prev = 1; },
		 ZARN_FOUND_SALVAGED, main_t, c0, gone},
		{"first region renamed", k_small_area,
		 [](zarn_meta &m) { set_name(m.slot[0].name, "ks_9"); },
		 ZARN_FOUND_SALVAGED, main_t, c0, c1},
		{"count above the table", k_small_area,
		 [](zarn_meta &m) { m.count = ZARN_MAX_REGIONS + 1; },
		 ZARN_FOUND_NEW, gone, gone, gone},
		{"count zero", k_small_area, [](zarn_meta &m) { m.count = 0; },
		 ZARN_FOUND_NEW, gone, gone, gone},
		{"other area size", k_small_area,
		 [](zarn_meta &m) { m.area_size = 2 * k_small_area; },
		 ZARN_FOUND_NEW, gone, gone, gone},
		{"other version", k_small_area,
		 [](zarn_meta &m) { m.version = 1; }, ZARN_FOUND_NEW, gone,
		 gone, gone},
	};
	for (const crafted_case &c : cases) {
		SCOPED_TRACE(c.what);
		area a(c.area_size);
		three_regions(a);
		craft(a, c.change);
		ASSERT_EQ(a.open(), 0);
		EXPECT_EQ(a.img->found, c.found);
		EXPECT_EQ(current(a, "ks_main"), c.main);
		EXPECT_EQ(current(a, "ks_0"), c.cpu0);
		EXPECT_EQ(current(a, "ks_1"), c.cpu1);
		EXPECT_EQ(a.img->dropped_regions,
			  c.found == ZARN_FOUND_SALVAGED ? 1u : 0u);
		/* What is kept lies in the area and apart from the rest, and
		 * the store goes on working: each region takes a new boot's
		 * records. */
		const zarn_meta &m = a.img->meta;
		for (uint32_t i = 0; i < m.count; i++)
			for (const zarn_buf &b : m.slot[i].buf)
				if (b.off) {
					EXPECT_GE(b.off, ZARN_DATA_START);
					EXPECT_LE(uint64_t(b.off) + b.cap,
						  c.area_size);
				}
		for (const char *name : {"ks_main", "ks_0", "ks_1"}) {
			int id = create(a, name, 1024);
			ASSERT_GT(id, 0) << name;
			EXPECT_EQ(put(a, id, "after\n"), 6) << name;
			EXPECT_EQ(current(a, name), "after\n") << name;
		}
		EXPECT_EQ(put(a, 0, "default\n"), 8);
		ASSERT_EQ(a.open(), 0);
		EXPECT_EQ(a.img->found, ZARN_FOUND_KEPT);
		EXPECT_EQ(previous(a, "zarn_default"), "default\n");
	}
}

TEST(ZarnImage, OneDamagedRegionLeavesTheOthersReadable)
{
	area a(k_small_area);
	three_regions(a);
	/* A flipped bit in ks_0's entry of both copies: its checksum fails. */
	for (int c = 0; c < 2; c++)
		a.copy(c)->slot[2].buf[0].size ^= be32(0x4);
	ASSERT_EQ(a.open(), 0);
	EXPECT_EQ(a.img->found, ZARN_FOUND_SALVAGED);
	EXPECT_EQ(a.img->dropped_regions, 1u);
	EXPECT_EQ(current(a, "ks_main"), "main text\n");
	EXPECT_EQ(current(a, "ks_0"), "<no region>");
	EXPECT_EQ(current(a, "ks_1"), "cpu 1 text\n");
	/* The damaged name can be created again, in a buffer of its own. */
	int id = create(a, "ks_0", 1024);
	EXPECT_EQ(id, 4);
	EXPECT_EQ(put(a, id, "new\n"), 4);
	EXPECT_EQ(current(a, "ks_1"), "cpu 1 text\n");
}

/* The store's own region lives at id 0 only. With the first region
 * damaged, a later one named like it must not survive the salvage beside
 * the new "zarn_default" it brings: two regions of one name would fail
 * every later check of the table, and the next boot would salvage again. */
TEST(ZarnImage, OnlyTheFirstRegionMayBeTheStoresOwn)
{
	area a(k_small_area);
	three_regions(a);
	craft(a, [](zarn_meta &m) {
		set_name(m.slot[0].name, "ks_9");
		set_name(m.slot[2].name, ZARN_DEFAULT_REGION);
	});
	ASSERT_EQ(a.open(), 0);
	EXPECT_EQ(a.img->found, ZARN_FOUND_SALVAGED);
	EXPECT_EQ(a.img->dropped_regions, 2u);
	EXPECT_EQ(current(a, "ks_main"), "main text\n");
	EXPECT_EQ(current(a, "ks_1"), "cpu 1 text\n");
	EXPECT_EQ(zarn_image_find(a.img.get(), ZARN_DEFAULT_REGION), 0);
	ASSERT_EQ(a.open(), 0);
	EXPECT_EQ(a.img->found, ZARN_FOUND_KEPT);
}

TEST(ZarnImage, OneDamagedCopyFallsBackToTheOther)
{
	area a(k_small_area);
	three_regions(a);
	zarn_meta *newest = a.copy(int(a.img->active));
	newest->slot[1].name[0] ^= 1;
	ASSERT_EQ(a.open(), 0);
	/* The older copy lacks only the last change (ks_1 did not exist
	 * yet)... */
	EXPECT_EQ(a.img->found, ZARN_FOUND_KEPT);
	EXPECT_EQ(current(a, "ks_main"), "main text\n");
	EXPECT_EQ(current(a, "ks_0"), "cpu 0 text\n");
	EXPECT_EQ(current(a, "ks_1"), "<no region>");
}

TEST(ZarnImage, GarbageStartsANewStore)
{
	area a(k_small_area);
	for (size_t i = 0; i < a.mem.size(); i++)
		a.mem[i] = char(i * 2654435761u >> 13);
	ASSERT_EQ(a.open(), 0);
	EXPECT_EQ(a.img->found, ZARN_FOUND_NEW);
	EXPECT_EQ(a.img->meta.count, 1u);
	EXPECT_EQ(current(a, "zarn_default"), "");
	EXPECT_EQ(a.img->unplaced_records.counter, 0);
	EXPECT_EQ(zarn_image_open(a.img.get(), a.mem.data(), ZARN_MIN_AREA - 1),
		  -ZARN_EINVAL);
}

/* The states a change may leave after a reset: the last sealed one
 * before it, the one it seals, or one sealed on the way. */
struct region_state {
	std::string current, previous;
	bool operator==(const region_state &o) const
	{
		return current == o.current && previous == o.previous;
	}
};

region_state state_of(area &a, const char *name)
{
	return {current(a, name), previous(a, name)};
}

struct recreate_ctx {
	area *a;
};

void recreate_main(void *ctx)
{
	area &a = *static_cast<recreate_ctx *>(ctx)->a;
	create(a, "ks_main", 2048);
}

/* The board: boot 1 wrote "first", boot 2 "second"; now boot 3 creates
 * ks_main again, which lets "first" go and makes "second" previous. */
void two_boots(area &a)
{
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 2048), 1);
	ASSERT_EQ(put(a, 1, "first\n"), 6);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 2048), 1);
	ASSERT_EQ(put(a, 1, "second\n"), 7);
	ASSERT_EQ(a.open(), 0);
}

TEST(ZarnImage, ResetInEachWindowOfACreationKeepsTheLastSealedState)
{
	const region_state before{"second\n", "first\n"};
	const region_state dropped{"second\n", "<none>"};
	const region_state after{"", "second\n"};
	struct window {
		const char *what;
		int point, skip;
		region_state expect;
	};
	const window windows[] = {
		{"old previous let go", ZARN_AT_PREVIOUS_DROPPED, 0, dropped},
		{"new content cleared", ZARN_AT_CONTENT_CLEARED, 0, dropped},
		{"first copy written", ZARN_AT_COPY_WRITTEN, 0, dropped},
		{"second copy written", ZARN_AT_COPY_WRITTEN, 1, after},
	};
	for (const window &w : windows) {
		SCOPED_TRACE(w.what);
		area a(k_small_area);
		two_boots(a);
		ASSERT_EQ(state_of(a, "ks_main"), before);
		recreate_ctx ctx{&a};
		reset_plan plan;
		plan.point = w.point;
		plan.skip = w.skip;
		ASSERT_TRUE(run_until_reset(plan, recreate_main, &ctx));
		ASSERT_EQ(a.open(), 0);
		EXPECT_EQ(a.img->found, ZARN_FOUND_KEPT);
		EXPECT_EQ(state_of(a, "ks_main"), w.expect);
	}
}

TEST(ZarnImage, ResetAtEveryByteOfACreationKeepsASealedState)
{
	const region_state before{"second\n", "first\n"};
	const region_state dropped{"second\n", "<none>"};
	const region_state after{"", "second\n"};
	area a(k_small_area);
	two_boots(a);
	std::vector<char> booted = a.mem;
	recreate_ctx ctx{&a};
	int resets = 0;
	for (int64_t budget = 0;; budget++) {
		a.mem = booted;
		ASSERT_EQ(a.open(), 0);
		reset_plan plan;
		plan.budget = budget;
		bool struck = run_until_reset(plan, recreate_main, &ctx);
		ASSERT_EQ(a.open(), 0) << "budget " << budget;
		ASSERT_EQ(a.img->found, ZARN_FOUND_KEPT) << "budget " << budget;
		region_state s = state_of(a, "ks_main");
		ASSERT_TRUE(s == before || s == dropped || s == after)
			<< "budget " << budget << ": current '" << s.current
			<< "' previous '" << s.previous << "'";
		/* The newest snapshot reads at every moment. */
		ASSERT_TRUE(s.current == "second\n" || s.previous == "second\n")
			<< "budget " << budget;
		if (!struck) {
			EXPECT_EQ(s, after);
			break;
		}
		resets++;
	}
	/* The open of the boot and the creation write well over 10 KiB. */
	EXPECT_GT(resets, 10000);
}

struct write_ctx {
	area *a;
	int id;
	const char *text;
	const char *other;
};

void write_record(void *ctx)
{
	auto *w = static_cast<write_ctx *>(ctx);
	put(*w->a, w->id, w->text);
}

void other_cpu_writes(void *ctx)
{
	auto *w = static_cast<write_ctx *>(ctx);
	put(*w->a, w->id, w->other);
}

TEST(ZarnImage, UnfinishedRecordReadsAsNulsNotAnOlderBootsText)
{
	area a(k_small_area);
	/* Boot 1 fills ks_main's first buffer with A's; boot 2 writes into
	 * the second; boot 3's content takes the first buffer again. */
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 64), 1);
	ASSERT_EQ(put(a, 1, std::string(64, 'A')), 64);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 64), 1);
	ASSERT_EQ(put(a, 1, "boot 2\n"), 7);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 64), 1);
	ASSERT_EQ(put(a, 1, "ab"), 2);
	/* A CPU reserves four bytes and dies; another completes a record
	 * after them. */
	write_ctx ctx{&a, 1, "BBBB", "cd"};
	reset_plan plan;
	plan.point = ZARN_AT_RECORD_RESERVED;
	plan.at_point = other_cpu_writes;
	plan.ctx = &ctx;
	ASSERT_TRUE(run_until_reset(plan, write_record, &ctx));

	ASSERT_EQ(a.open(), 0);
	int id = zarn_image_find(a.img.get(), "ks_main");
	zarn_content c;
	zarn_image_content(a.img.get(), id, a.img->meta.slot[id].cur, &c);
	EXPECT_EQ(std::string(c.text, c.used), std::string("ab\0\0\0\0cd", 8));
	EXPECT_EQ(c.used, 8u);
	EXPECT_EQ(c.completed, 4u);
	EXPECT_EQ(c.records, 2u);
	EXPECT_EQ(previous(a, "ks_main"), "boot 2\n");
}

TEST(ZarnImage, RecordIsPersistedBeforeItCountsComplete)
{
	area a(k_small_area);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 256), 1);
	std::vector<env_event> ev;
	record_events(a.mem.data(), &ev);
	ASSERT_EQ(put(a, 1, "record\n"), 7);
	record_events(nullptr, nullptr);
	const zarn_buf &b = a.img->meta.slot[1].buf[a.img->meta.slot[1].cur];
	size_t fill_off = ZARN_FILLS_START + offsetof(zarn_fills, fill) +
			  (1 * 2 + a.img->meta.slot[1].cur) * sizeof(zarn_fill);
	/* In order: the bytes, their persist, the point after which the
	 * record is counted, and only then the counters' persist. */
	std::vector<std::string> seen;
	for (const env_event &e : ev) {
		if (e.kind == env_event::point)
			seen.push_back("point " +
				       std::to_string(e.which_point));
		else if (e.offset == b.off && e.len == 7)
			seen.push_back(e.kind == env_event::write
					       ? "text"
					       : "persist text");
		else if (e.kind == env_event::persist && e.offset == fill_off)
			seen.push_back("persist counters");
		else
			seen.push_back("other");
	}
	EXPECT_EQ(seen,
		  (std::vector<std::string>{
			  "point " + std::to_string(ZARN_AT_RECORD_RESERVED),
			  "text", "persist text",
			  "point " + std::to_string(ZARN_AT_RECORD_COPIED),
			  "persist counters"}));
}

TEST(ZarnImage, WritesToRegionsOfAnEarlierBootChangeNothing)
{
	area a(k_small_area);
	three_regions(a);
	ASSERT_EQ(a.open(), 0);
	zarn_content before, after;
	zarn_image_content(a.img.get(), 1, a.img->meta.slot[1].cur, &before);
	std::vector<char> mem = a.mem;
	for (int id : {1, 2, 3, -1, ZARN_MAX_REGIONS, 1 << 30})
		EXPECT_EQ(put(a, id, "x\n"), -ZARN_ENODEV) << "id " << id;
	zarn_image_content(a.img.get(), 1, a.img->meta.slot[1].cur, &after);
	EXPECT_EQ(after.used, before.used);
	EXPECT_EQ(after.records, before.records);
	EXPECT_EQ(current(a, "ks_main"), "main text\n");
	EXPECT_EQ(a.img->unplaced_records.counter, 6);
	EXPECT_EQ(a.img->unplaced_bytes.counter, 12);
	/* Only this boot's count of such writes changed in the area. */
	size_t unplaced = ZARN_FILLS_START + offsetof(zarn_fills, unplaced) +
			  (a.img->meta.boot & 1) * sizeof(zarn_unplaced);
	for (size_t i = 0; i < mem.size(); i++) {
		if (i < unplaced || i >= unplaced + sizeof(zarn_unplaced)) {
			ASSERT_EQ(mem[i], a.mem[i]) << "byte " << i;
		}
	}
	/* The next boot counts its own from zero, and keeps this one's as
	 * the boot before's. */
	ASSERT_EQ(a.open(), 0);
	uint64_t records = 0, bytes = 0;
	zarn_image_unplaced(a.img.get(), 0, &records, &bytes);
	EXPECT_EQ(records, 0u);
	zarn_image_unplaced(a.img.get(), 1, &records, &bytes);
	EXPECT_EQ(records, 6u);
	EXPECT_EQ(bytes, 12u);
}

TEST(ZarnImage, FullRegionStoresRecordsWholeOrNotAtAll)
{
	area a(k_small_area);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "r", 10), 1);
	EXPECT_EQ(put(a, 1, "abcd"), 4);
	EXPECT_EQ(put(a, 1, "efgh"), 4);
	EXPECT_EQ(put(a, 1, "xyz"), -ZARN_ENOSPC);
	/* A smaller one would follow a gap: dropped too. */
	EXPECT_EQ(put(a, 1, "z"), -ZARN_ENOSPC);
	EXPECT_EQ(put(a, 1, std::string(441, 'q')), -ZARN_EINVAL);
	zarn_content c;
	zarn_image_content(a.img.get(), 1, 0, &c);
	EXPECT_EQ(std::string(c.text, c.used), "abcdefgh");
	EXPECT_EQ(c.dropped_records, 2u);
	EXPECT_EQ(c.dropped_bytes, 4u);
	EXPECT_EQ(create(a, "zarn_default", 16), -ZARN_EEXIST);
	EXPECT_EQ(create(a, "", 16), -ZARN_EINVAL);
	EXPECT_EQ(create(a, "big", ZARN_MAX_REGION_SIZE + 1), -ZARN_EINVAL);
	EXPECT_EQ(create(a, "no_room", 100u << 10), -ZARN_ENOSPC);
}

TEST(ZarnImage, ConcurrentAppendsLoseAndMixNothing)
{
	constexpr int threads = 8;
	constexpr int per_thread = 2000;
	area a(1u << 20);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 512u << 10), 1);
	std::atomic<bool> go{false};
	std::vector<std::thread> writers;
	for (int t = 0; t < threads; t++)
		writers.emplace_back([&, t] {
			while (!go.load())
				std::this_thread::yield();
			for (int i = 0; i < per_thread; i++)
				put(a, 1,
				    std::string("t")
					    .append(std::to_string(t))
					    .append(" ")
					    .append(std::to_string(i))
					    .append("\n"));
		});
	go.store(true);
	for (auto &w : writers)
		w.join();
	ASSERT_EQ(a.open(), 0);
	std::string text = current(a, "ks_main");
	std::vector<int> next(threads, 0);
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		ASSERT_NE(nl, std::string::npos);
		int t = -1, i = -1;
		ASSERT_EQ(std::sscanf(text.c_str() + pos, "t%d %d", &t, &i), 2);
		ASSERT_GE(t, 0);
		ASSERT_LT(t, threads);
		ASSERT_EQ(i, next[size_t(t)]);
		next[size_t(t)]++;
		pos = nl + 1;
	}
	for (int t = 0; t < threads; t++)
		EXPECT_EQ(next[size_t(t)], per_thread);
}

} // namespace
