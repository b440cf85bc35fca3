/* The store's image across many boots, as a board lives with it: space a
 * region outgrew found again, a creation without room that changes
 * nothing, an area used to its last byte, the previous boot's text
 * erased once collected, every region re-created under a reset at any
 * byte, and a table checksum that tells tables apart. */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "zarn_test_area.h"

namespace
{

using namespace zarn_test;

/* Fills region id with records of text up to its last byte. */
void fill(area &a, int id, const std::string &text)
{
	while (put(a, id, text) > 0) {
	}
}

std::string stamp(int boot, const std::string &name)
{
	return "boot " + std::to_string(boot) + " " + name + "\n";
}

/* vorn_snapshot's regions on a 4-CPU board, a main region grown by
 * 256 KiB a boot up to the largest: every boot's load gets its regions,
 * and each finds the boot before's text as the previous content. */
TEST(ZarnLifecycle, GrowingBootsReuseTheSpaceTheyOutgrew)
{
	area a(16u << 20);
	const char *cpus[] = {"ks_0", "ks_1", "ks_2", "ks_3"};
	for (int boot = 1; boot <= 40; boot++) {
		SCOPED_TRACE("boot " + std::to_string(boot));
		ASSERT_EQ(a.open(), 0);
		EXPECT_EQ(a.img->found,
			  boot == 1 ? ZARN_FOUND_NEW : ZARN_FOUND_KEPT);
		uint32_t main_size = std::min(uint32_t(boot) * (256u << 10),
					      ZARN_MAX_REGION_SIZE);
		int id = create(a, "ks_main", main_size);
		ASSERT_GT(id, 0);
		if (boot > 1) {
			EXPECT_EQ(previous(a, "ks_main").substr(0, 12),
				  stamp(boot - 1, "ks_main").substr(0, 12));
		}
		fill(a, id, stamp(boot, "ks_main"));
		for (const char *c : cpus) {
			int cid = create(a, c, 4096);
			ASSERT_GT(cid, 0) << c;
			if (boot > 1) {
				EXPECT_EQ(previous(a, c).substr(0, 12),
					  stamp(boot - 1, c).substr(0, 12));
			}
			fill(a, cid, stamp(boot, c));
		}
	}
}

/* Boots of random sizes, each region's buffers rearranged by the sizes
 * asked for: the buffers of every boot lie apart and in the area, and no
 * load fails while the regions, twice over, use at most half of it. */
TEST(ZarnLifecycle, RandomSizesNeverWearTheAreaOut)
{
	area a(4u << 20);
	std::mt19937 rng(20);
	for (int boot = 1; boot <= 300; boot++) {
		SCOPED_TRACE("boot " + std::to_string(boot));
		ASSERT_EQ(a.open(), 0);
		ASSERT_EQ(a.img->found,
			  boot == 1 ? ZARN_FOUND_NEW : ZARN_FOUND_KEPT);
		for (int r = 0; r < 6; r++) {
			uint32_t size = 1024 + rng() % (160u << 10);
			std::string name =
				std::string("r").append(std::to_string(r));
			int id = create(a, name, size);
			ASSERT_GT(id, 0) << name << " size " << size;
			ASSERT_GT(put(a, id, stamp(boot, name)), 0);
		}
	}
}

TEST(ZarnLifecycle, CreationWithoutRoomKeepsWhatThePreviousBootLeft)
{
	area a(128u << 10);
	for (int boot = 1; boot <= 2; boot++) {
		ASSERT_EQ(a.open(), 0);
		ASSERT_EQ(create(a, "ks_main", 16u << 10), 1);
		ASSERT_GT(put(a, 1, stamp(boot, "ks_main")), 0);
	}
	ASSERT_EQ(a.open(), 0);
	std::vector<char> before = a.mem;
	/* Boot 3 asks for more than the area has: the load fails, and the
	 * text of boots 1 and 2 is all still there, now and at the next
	 * boot. */
	EXPECT_EQ(create(a, "ks_main", 80u << 10), -ZARN_ENOSPC);
	EXPECT_EQ(a.mem, before);
	EXPECT_EQ(current(a, "ks_main"), stamp(2, "ks_main"));
	EXPECT_EQ(previous(a, "ks_main"), stamp(1, "ks_main"));
	ASSERT_EQ(a.open(), 0);
	EXPECT_EQ(current(a, "ks_main"), stamp(2, "ks_main"));
	EXPECT_EQ(previous(a, "ks_main"), stamp(1, "ks_main"));
	EXPECT_EQ(a.img->meta.slot[1].prev_replaced, 0u);
	/* A size that fits still loads. */
	EXPECT_EQ(create(a, "ks_main", 16u << 10), 1);
	EXPECT_EQ(previous(a, "ks_main"), stamp(2, "ks_main"));
}

/* Eight regions of 16 KiB, each with both its buffers, take the area to
 * its last byte: the store loads it as it is, boot after boot, and every
 * region alternates between its two buffers without asking for more. */
TEST(ZarnLifecycle, AnAreaUsedToItsLastByteLoads)
{
	constexpr int regions = 8;
	constexpr uint32_t region = 16u << 10;
	constexpr size_t size =
		ZARN_DATA_START + 2 * ZARN_DEFAULT_SIZE + 2 * regions * region;
	area a(size);
	uint64_t end = 0;
	for (int boot = 1; boot <= 6; boot++) {
		SCOPED_TRACE("boot " + std::to_string(boot));
		ASSERT_EQ(a.open(), 0);
		ASSERT_EQ(a.img->found,
			  boot == 1 ? ZARN_FOUND_NEW : ZARN_FOUND_KEPT);
		for (int r = 0; r < regions; r++) {
			std::string n =
				std::string("r").append(std::to_string(r));
			if (boot > 1) {
				EXPECT_EQ(current(a, n), stamp(boot - 1, n));
			}
			int id = create(a, n, region);
			ASSERT_GT(id, 0) << n;
			if (boot > 2) {
				EXPECT_EQ(previous(a, n), stamp(boot - 1, n));
			}
			ASSERT_GT(put(a, id, stamp(boot, n)), 0);
		}
		for (uint32_t i = 0; i < a.img->meta.count; i++)
			for (const zarn_buf &b : a.img->meta.slot[i].buf)
				end = std::max(end, uint64_t(b.off) + b.cap);
		if (boot >= 2) {
			EXPECT_EQ(end, size);
			EXPECT_EQ(create(a, "one_more", 16), -ZARN_ENOSPC);
		}
	}
}

TEST(ZarnLifecycle, EraseTakesEarlierBootsTextOnly)
{
	area a(1u << 20);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 4096), 1);
	ASSERT_EQ(create(a, "ks_0", 64u << 10), 2);
	ASSERT_GT(put(a, 0, stamp(1, "zarn_default")), 0);
	ASSERT_GT(put(a, 1, stamp(1, "ks_main")), 0);
	ASSERT_GT(put(a, 2, stamp(1, "ks_0")), 0);
	ASSERT_EQ(a.img->meta.boot, 1u);

	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(a.img->meta.boot, 2u);
	/* Nothing of an earlier boot in this boot's own content. */
	ASSERT_EQ(create(a, "ks_main", 4096), 1);
	ASSERT_GT(put(a, 1, stamp(2, "ks_main")), 0);
	EXPECT_EQ(zarn_image_erase(a.img.get(), 1), 0);
	EXPECT_EQ(current(a, "ks_main"), stamp(2, "ks_main"));
	EXPECT_EQ(previous(a, "ks_main"), "<none>");
	EXPECT_EQ(zarn_image_erase(a.img.get(), 1), -ZARN_ENOENT);
	/* A region this boot has not created goes whole. */
	EXPECT_EQ(zarn_image_erase(a.img.get(), 2), 0);
	EXPECT_EQ(current(a, "ks_0"), "<no region>");
	EXPECT_EQ(zarn_image_erase(a.img.get(), 2), -ZARN_EINVAL);
	EXPECT_EQ(zarn_image_erase(a.img.get(), 0), 0);
	EXPECT_EQ(previous(a, "zarn_default"), "<none>");
	EXPECT_EQ(zarn_image_erase(a.img.get(), 40), -ZARN_EINVAL);
	/* A second load in the same boot: the previous content is this
	 * boot's, and stays. */
	ASSERT_EQ(create(a, "ks_main", 4096), 1);
	EXPECT_EQ(previous(a, "ks_main"), stamp(2, "ks_main"));
	EXPECT_EQ(zarn_image_erase(a.img.get(), 1), -ZARN_ENOENT);
	EXPECT_EQ(previous(a, "ks_main"), stamp(2, "ks_main"));

	/* Sealed: the next boot finds it so, and the erased region's space
	 * and slot are taken again. */
	ASSERT_EQ(a.open(), 0);
	EXPECT_EQ(a.img->found, ZARN_FOUND_KEPT);
	EXPECT_EQ(current(a, "ks_0"), "<no region>");
	EXPECT_EQ(previous(a, "ks_main"), stamp(2, "ks_main"));
	EXPECT_EQ(create(a, "ks_5", 64u << 10), 2);
	EXPECT_EQ(a.img->meta.slot[2].buf[0].off,
		  ZARN_DATA_START + 2 * ZARN_DEFAULT_SIZE + 4096);
}

TEST(ZarnLifecycle, EveryContentSaysItsBoot)
{
	area a(256u << 10);
	for (uint32_t boot = 1; boot <= 3; boot++) {
		ASSERT_EQ(a.open(), 0);
		EXPECT_EQ(a.img->meta.boot, boot);
		ASSERT_EQ(create(a, "ks_main", 1024), 1);
		ASSERT_GT(put(a, 1, stamp(int(boot), "ks_main")), 0);
		zarn_content c, p;
		const zarn_slot &s = a.img->meta.slot[1];
		zarn_image_content(a.img.get(), 1, s.cur, &c);
		EXPECT_EQ(c.boot, boot);
		zarn_image_content(a.img.get(), 0, a.img->meta.slot[0].cur, &c);
		EXPECT_EQ(c.boot, boot);
		if (boot > 1) {
			zarn_image_content(a.img.get(), 1, s.cur ^ 1, &p);
			EXPECT_EQ(p.boot, boot - 1);
		}
	}
}

/* A boot count at its last value stays there, rather than wrap below
 * every content's boot and leave the next load an image of later boots. */
TEST(ZarnLifecycle, TheBootCountNeverWraps)
{
	area a(256u << 10);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(create(a, "ks_main", 1024), 1);
	ASSERT_GT(put(a, 1, "text\n"), 0);
	for (int c = 0; c < 2; c++)
		edit_copy(a.copy(c), [](zarn_meta &m) {
			m.boot = ~0u - 1;
			for (zarn_slot &s : m.slot)
				for (zarn_buf &b : s.buf)
					if (b.off)
						b.boot = ~0u - 1;
		});
	for (int boot = 0; boot < 3; boot++) {
		ASSERT_EQ(a.open(), 0);
		EXPECT_EQ(a.img->found, ZARN_FOUND_KEPT) << boot;
		EXPECT_EQ(a.img->meta.boot, ~0u) << boot;
		ASSERT_EQ(create(a, "ks_main", 1024), 1);
		ASSERT_GT(put(a, 1, "text\n"), 0);
	}
}

/* Each region's entry carries its own checksum; the table's checksum
 * over such entries must still differ from table to table, or a copy
 * torn between two states would read as whole. */
TEST(ZarnLifecycle, TableChecksumTellsTablesApart)
{
	std::mt19937 rng(7);
	std::set<uint32_t> sums;
	constexpr int tables = 300;
	for (int t = 0; t < tables; t++) {
		area a(256u << 10);
		ASSERT_EQ(a.open(), 0);
		int regions = 1 + int(rng() % 6);
		for (int r = 0; r < regions; r++)
			ASSERT_GT(create(a,
					 std::string("r").append(
						 std::to_string(rng() % 1000)),
					 16 + rng() % 4096),
				  0);
		sums.insert(a.img->meta.slots_sum);
	}
	EXPECT_GE(sums.size(), size_t(tables - 2));
}

/* The board after two boots that wrote every region; the third boot's
 * load re-creates them all, one after the other. */
const char *const k_regions[] = {"ks_main", "ks_0", "ks_1", "ks_2"};

void every_region_twice(area &a)
{
	for (int boot = 1; boot <= 2; boot++) {
		ASSERT_EQ(a.open(), 0);
		for (const char *n : k_regions) {
			int id = create(a, n, 1024);
			ASSERT_GT(id, 0);
			ASSERT_GT(put(a, id, stamp(boot, n)), 0);
		}
	}
}

void recreate_all(void *ctx)
{
	area &a = *static_cast<area *>(ctx);
	for (const char *n : k_regions)
		create(a, n, 1024);
}

/* What a region may read as while its re-creation is under way, and
 * after: 0 untouched, 1 its boot-1 text let go, 2 re-created. */
int stage_of(area &a, const char *n)
{
	std::string cur = current(a, n), prev = previous(a, n);
	if (cur == stamp(2, n) && prev == stamp(1, n))
		return 0;
	if (cur == stamp(2, n) && prev == "<none>")
		return 1;
	if (cur.empty() && prev == stamp(2, n))
		return 2;
	return -1;
}

/* A reset at every byte the re-creations write: each time the table
 * read back is one that was sealed, so the regions stand in creation
 * order (those done re-created, one maybe half-way, the rest untouched),
 * and no region ever loses the newest boot's text. */
TEST(ZarnLifecycle, ResetAtEveryByteOfEveryRegionsCreationKeepsASealedState)
{
	area a(256u << 10);
	every_region_twice(a);
	ASSERT_EQ(a.open(), 0);
	std::vector<char> booted = a.mem;
	int resets = 0;
	for (int64_t budget = 0;; budget += 7) {
		a.mem = booted;
		ASSERT_EQ(a.open(), 0);
		reset_plan plan;
		plan.budget = budget;
		bool struck = run_until_reset(plan, recreate_all, &a);
		ASSERT_EQ(a.open(), 0) << "budget " << budget;
		ASSERT_EQ(a.img->found, ZARN_FOUND_KEPT) << "budget " << budget;
		int last = 2;
		for (const char *n : k_regions) {
			int stage = stage_of(a, n);
			ASSERT_GE(stage, 0)
				<< "budget " << budget << ": " << n
				<< " reads as no sealed state: current '"
				<< current(a, n) << "' previous '"
				<< previous(a, n) << "'";
			ASSERT_TRUE(last == 2 || stage == 0)
				<< "budget " << budget << ": " << n
				<< " changed before the region created "
				   "before it was done";
			last = stage;
		}
		if (!struck) {
			for (const char *n : k_regions)
				EXPECT_EQ(stage_of(a, n), 2) << n;
			break;
		}
		resets++;
	}
	EXPECT_GT(resets, 1000);
}

} // namespace
