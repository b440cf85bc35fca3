/* What vorn-report takes as input, and what it refuses: an area image
 * (here the simulator's store file, which is one) read through the
 * store's checks with its counts; directories with the store's status;
 * and inputs that are no regular file or too long, refused at once
 * without being read. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "command_test.h"
#include "json_value.h"
#include "ks_host.h"
#include "region_store.h"
#include "snapshot_text.h"
#include "zarn_image.h"

namespace vorn::report
{
namespace
{

using namespace fixture;
namespace fs = std::filesystem;

class report_input : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		dir_ = make_temp_dir();
		ASSERT_FALSE(dir_.empty());
		one_task_snapshot s = make_one_task_snapshot();
		main_ = s.main;
		cpu0_ = s.cpu0;
	}
	void TearDown() override
	{
		sim::store_close();
		fs::remove_all(dir_);
	}
	std::string path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}
	static int create(const char *name)
	{
		zarn_region_desc d;
		std::memset(&d, 0, sizeof(d));
		std::strcpy(d.name, name);
		d.size = 8192;
		return zarn_create_region(&d);
	}
	static void put(int id, const std::string &text)
	{
		for (size_t at = 0; at < text.size(); at += ZARN_MAX_RECORD) {
			std::string r = text.substr(at, ZARN_MAX_RECORD);
			ASSERT_EQ(zarn_write(id, r.data(), unsigned(r.size())),
				  int(r.size()));
		}
	}
	/* A boot of the board, written into the store file at image. */
	void boot(const std::string &image, const std::string &main,
		  const std::string &cpu0)
	{
		ASSERT_TRUE(sim::store_open(image).ok);
		int m = create("ks_main"), c = create("ks_0");
		put(m, main);
		put(c, cpu0);
		sim::store_close();
	}

	std::string dir_, main_, cpu0_;
};

TEST_F(report_input, an_area_image_is_read_with_the_stores_counts)
{
	std::string image = path("area.bin");
	boot(image, main_, cpu0_);
	command_result r = run_report({image});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	/* The store's own region, empty, is left out. */
	EXPECT_NE(r.out.find("\nSnapshot: complete (2 regions read)\n"),
		  std::string::npos)
		<< r.out;
	r = run_report({"--json", image});
	std::string error;
	std::optional<json_value> j = parse_json(r.out, &error);
	ASSERT_TRUE(j) << error;
	EXPECT_EQ(
		(*j)["store"]["written_to_no_region"]["records"].get<int64_t>(),
		0);
	EXPECT_EQ((*j)["store"]["dropped_regions"].size(), 0u);
	EXPECT_EQ((*j)["regions"][0]["store_counts"]["unfinished_bytes"]
			  .get<int64_t>(),
		  0);

	/* The next boot re-creates the regions: the snapshot is now their
	 * previous content. */
	ASSERT_TRUE(sim::store_open(image).ok);
	create("ks_main");
	create("ks_0");
	sim::store_close();
	EXPECT_EQ(run_report({image}).status, 2);
	r = run_report({"--previous", image});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(report_input, a_region_the_image_dropped_makes_it_partial)
{
	std::string image = path("area.bin");
	boot(image, main_, cpu0_);
	/* A boot that creates nothing: both copies of the table hold ks_0,
	 * as their current content. Its entry damaged in both. */
	ASSERT_TRUE(sim::store_open(image).ok);
	sim::store_close();
	int fd = open(image.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	for (uint32_t c = 0; c < 2; c++) {
		off_t at =
			off_t(c * ZARN_COPY_SIZE + offsetof(zarn_meta, slot) +
			      2 * sizeof(zarn_slot) + 1);
		char b = 0;
		ASSERT_EQ(pread(fd, &b, 1, at), 1);
		b ^= 1;
		ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
	}
	close(fd);
	command_result r = run_report({image});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_NE(r.out.find("store line 0: lost: the store dropped region 2: "
			     "region checksum mismatch when it found the area"),
		  std::string::npos)
		<< r.out;
}

TEST_F(report_input, a_region_the_status_lists_and_the_directory_lacks)
{
	write_file(
		path("status"),
		"regions 3 unplaced 0 records 0 bytes\n"
		"boot 2, previous boot unplaced 0 records 0 bytes\n"
		"region 0 zarn_default\n"
		"  current: size 16384 used 0 records 0 unfinished 0 dropped 0 records 0 bytes boot 2\n"
		"region 1 ks_main\n"
		"  current: size 8192 used 9 records 1 unfinished 0 dropped 0 records 0 bytes boot 2\n"
		"region 2 ks_0\n"
		"  current: size 8192 used 9 records 1 unfinished 0 dropped 0 records 0 bytes boot 2\n");
	write_file(path("ks_main"), main_);
	command_result r = run_report({dir_});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("ks_0 line 0: missing: no region ks_0: the store "
			     "holds it, the input does not"),
		  std::string::npos)
		<< r.out;
	write_file(path("ks_0"), cpu0_);
	EXPECT_EQ(run_report({dir_}).status, 0);
}

/* Refused at once, with the reason, never waited on or read: a FIFO
 * (nobody writes it), /dev/zero (it never ends), a device, and one in a
 * directory. */
TEST_F(report_input, what_is_no_regular_file_is_refused_without_waiting)
{
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
	for (const std::string &p :
	     {path("fifo"), std::string("/dev/zero"), std::string("/dev/null"),
	      "ks_main=" + path("fifo")}) {
		SCOPED_TRACE(p);
		command_result r = run_report({p});
		EXPECT_EQ(r.status, 3) << r.out << r.err;
		EXPECT_NE(r.err.find(": not a regular file"), std::string::npos)
			<< r.err;
	}
	fs::create_directory(path("readback"));
	write_file(path("readback/ks_main"), main_);
	ASSERT_EQ(mkfifo(path("readback/ks_0").c_str(), 0600), 0);
	command_result r = run_report({path("readback")});
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.err, "vorn-report: " + path("readback/ks_0") +
				 ": not a regular file\n");
}

/* A gibibyte of holes: as a region's text it is over the bound and
 * refused before a byte is read; as an area image (a store's magic at
 * its start) only its table is read, which does not check. */
TEST_F(report_input, a_sparse_gibibyte_is_refused_unread)
{
	std::string big = path("big");
	int fd = open(big.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
	command_result r = run_report({big});
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.err,
		  "vorn-report: " + big +
			  ": 1073741824 bytes, more than the 67108864 an "
			  "input may have\n");
	ASSERT_EQ(pwrite(fd, "ZARN", 4, 0), 4);
	close(fd);
	r = run_report({big});
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.err,
		  "vorn-report: " + big +
			  ": no region store in it (no copy of its table "
			  "checks (copy 0: header checksum mismatch, copy "
			  "1: no store magic))\n");
}

} // namespace
} // namespace vorn::report
