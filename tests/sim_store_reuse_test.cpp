/* A region's text area is taken again for a later content (every other
 * load): nothing of the content it held may show in the new one, also
 * where a writer of the new content reserved a place and never finished. */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "region_store.h"
#include "store_file.h"

namespace
{

namespace sf = sim::store_file;

int create(const char *name, uint32_t size)
{
	zarn_region_desc desc;
	std::memset(&desc, 0, sizeof(desc));
	std::strncpy(desc.name, name, sizeof(desc.name) - 1);
	desc.size = size;
	return zarn_create_region(&desc);
}

int put(int id, const std::string &text)
{
	return zarn_write(id, text.data(), unsigned(text.size()));
}

class StoreReuseTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		std::string tmpl = (std::filesystem::temp_directory_path() /
				    "vorn_reuse_XXXXXX")
					   .string();
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir = tmpl;
		path = dir + "/regions.store";
		sim::store_open_result r = sim::store_open(path);
		ASSERT_TRUE(r.ok) << r.error;
	}

	void TearDown() override
	{
		sim::store_close();
		std::filesystem::remove_all(dir);
	}

	/* Sets the reservation word of region id's current content, as a
	 * writer that reserved and died leaves it. */
	void set_reservation(int id, uint64_t word)
	{
		int fd = open(path.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		/* The current content is named by the newer sealed table. */
		sf::table t[2];
		for (int c = 0; c < 2; c++)
			ASSERT_EQ(pread(fd, &t[c], sizeof(t[c]),
					off_t(sf::k_table_offset[c])),
				  ssize_t(sizeof(t[c])));
		const sf::table &newer = t[0].seq > t[1].seq ? t[0] : t[1];
		uint32_t cur = newer.entries[id].current;
		off_t at = off_t(sf::k_live_offset +
				 (uint64_t(id) * 2 + cur) *
					 sizeof(sf::content_counts) +
				 offsetof(sf::content_counts, reserve));
		ASSERT_EQ(pwrite(fd, &word, sizeof(word), at), 8);
		close(fd);
	}

	std::string dir;
	std::string path;
};

TEST_F(StoreReuseTest, AnAreaTakenAgainShowsNothingOfItsLastContent)
{
	ASSERT_EQ(create("ks_main", 256), 1);
	for (const char *t : {"a1\n", "a2\n", "a3\n", "a4\n"})
		ASSERT_EQ(put(1, t), 3);
	ASSERT_EQ(create("ks_main", 256), 1); /* a1..a4 become previous */
	ASSERT_EQ(put(1, "b1\n"), 3);
	ASSERT_EQ(create("ks_main", 256), 1); /* the area of a1..a4 again */

	/* Two writers reserved three bytes each and never published; a
	 * third wrote whole. */
	set_reservation(1, sf::reservation(2, 6));
	ASSERT_EQ(put(1, "c3\n"), 3);
	sim::store_readback rb = sim::store_read();
	const sim::region_readback *m = rb.find("ks_main");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->current.text, "c3\n");
	EXPECT_EQ(m->current.records, 1u);
	EXPECT_EQ(m->current.unfinished_records, 2u);
	EXPECT_EQ(m->previous.text, "b1\n");

	/* And so after the store is opened again by another boot. */
	sim::store_close();
	ASSERT_TRUE(sim::store_open(path).ok);
	ASSERT_EQ(create("ks_main", 256), 1);
	ASSERT_EQ(put(1, "d1\n"), 3);
	ASSERT_EQ(create("ks_main", 256), 1); /* the area of c3 */
	set_reservation(1, sf::reservation(3, 9));
	rb = sim::store_read();
	m = rb.find("ks_main");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->current.text, "");
	EXPECT_EQ(m->current.unfinished_records, 3u);
	EXPECT_EQ(m->previous.text, "d1\n");
}

} // namespace
