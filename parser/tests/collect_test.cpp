/* vorn-collect over a readback directory as the store leaves it after a
 * reboot: which texts it takes, where it puts them, what it writes beside
 * them, and that a second run changes nothing. */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command_test.h"
#include "json_value.h"
#include "snapshot_text.h"

namespace vorn::report
{
namespace
{

namespace fs = std::filesystem;
using namespace fixture;

std::string slurp(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

command_result run_collect(const std::string &source, const std::string &dest)
{
	std::string out = make_temp_dir();
	std::string cmd = std::string("timeout 30 '") + VORN_COLLECT_COMMAND +
			  "' --source '" + source + "' --dest '" + dest +
			  "' >'" + out + "/out' 2>'" + out + "/err'";
	int raw = std::system(cmd.c_str());
	command_result r;
	r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
	r.out = slurp(out + "/out");
	r.err = slurp(out + "/err");
	fs::remove_all(out);
	return r;
}

/* Every file under dir with its bytes. */
std::map<std::string, std::string> tree(const fs::path &dir)
{
	std::map<std::string, std::string> out;
	for (const auto &e : fs::recursive_directory_iterator(dir))
		out[fs::relative(e.path(), dir).string()] =
			e.is_regular_file() ? slurp(e.path()) : "<dir>";
	return out;
}

class collect : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		src_ = make_temp_dir();
		dest_ = make_temp_dir() + "/vorn-snapshot";
		one_task_snapshot s = make_one_task_snapshot();
		main_ = s.main;
		cpu0_ = s.cpu0;
	}
	void TearDown() override
	{
		fs::remove_all(src_);
		fs::remove_all(fs::path(dest_).parent_path());
	}
	void put(const std::string &name, const std::string &text)
	{
		write_file(src_ + "/" + name, text);
	}

	std::string src_, dest_, main_, cpu0_;
};

TEST_F(collect, takes_the_earlier_boots_texts_once)
{
	/* Before vorn_snapshot loads again: ks_main and ks_0 still hold the
	 * earlier boot's text as their current content; the store's own
	 * region has started anew and holds that boot's text as previous;
	 * ks_1 was created since and its previous content is empty. */
	put("status",
	    "regions 4 unplaced 0 records 0 bytes\n"
	    "region 0 zarn_default\n"
	    "  current: size 16384 used 0 records 0 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous: size 16384 used 6 records 1 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous replaced 0\n"
	    "region 1 ks_main (from an earlier boot)\n"
	    "  current: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous replaced 0\n"
	    "region 2 ks_0 (from an earlier boot)\n"
	    "  current: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous replaced 0\n"
	    "region 3 ../../etc (from an earlier boot)\n"
	    "  current: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes\n"
	    "region 4 (damaged when found, dropped)\n");
	put("zarn_default", "this boot\n");
	put("zarn_default.previous", "early\n");
	put("ks_main", main_);
	put("ks_0", cpu0_);
	put("ks_0.previous", "older boot\n");

	command_result r = run_collect(src_, dest_);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::vector<fs::path> boots;
	for (const auto &e : fs::directory_iterator(dest_))
		boots.push_back(e.path());
	ASSERT_EQ(boots.size(), 1u);
	std::string name = boots[0].filename().string();
	/* Named by the snapshot's own time and a hash of what it holds. */
	EXPECT_TRUE(name.size() == 16 + 1 + 16 && name[8] == 'T' &&
		    name[15] == 'Z' && name[16] == '-')
		<< name;
	EXPECT_EQ(r.out, "vorn-collect: 3 regions collected in " +
				 boots[0].string() + " (snapshot complete)\n");

	std::map<std::string, std::string> files = tree(boots[0]);
	EXPECT_EQ(files["ks_main"], main_);
	EXPECT_EQ(files["ks_0"], cpu0_);
	EXPECT_EQ(files["zarn_default"], "early\n");
	EXPECT_EQ(files["store-status"], slurp(src_ + "/status"));
	EXPECT_EQ(files["summary.txt"].rfind("Snapshot: complete", 0), 0u)
		<< files["summary.txt"];
	std::string error;
	EXPECT_TRUE(parse_json(files["report.json"], &error)) << error;
	EXPECT_NE(files["report.json"].find("\"complete\""), std::string::npos);
	std::vector<std::string> names;
	for (const auto &f : files)
		names.push_back(f.first);
	EXPECT_EQ(names,
		  (std::vector<std::string>{"ks_0", "ks_main", "report.json",
					    "store-status", "summary.txt",
					    "zarn_default"}));
	EXPECT_FALSE(fs::exists(fs::path(dest_).parent_path() / "etc"));

	/* Run again (a second boot of the same snapshot, a restarted unit):
	 * found, nothing written. */
	auto before = tree(dest_);
	r = run_collect(src_, dest_);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "vorn-collect: already collected in " +
				 boots[0].string() + "\n");
	EXPECT_EQ(tree(dest_), before);

	/* A different snapshot is another boot. */
	put("ks_0", cpu_block_text(0, fake_task{}));
	r = run_collect(src_, dest_);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(std::distance(fs::directory_iterator(dest_),
				fs::directory_iterator()),
		  2);
}

TEST_F(collect, after_the_new_load_takes_the_previous_contents)
{
	put("status",
	    "regions 3 unplaced 0 records 0 bytes\n"
	    "region 0 zarn_default\n"
	    "  current: size 16384 used 0 records 0 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous replaced 0\n"
	    "region 1 ks_main\n"
	    "  current: size 4096 used 0 records 0 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous replaced 0\n"
	    "region 2 ks_0\n"
	    "  current: size 4096 used 0 records 0 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous replaced 0\n");
	put("zarn_default", "");
	put("ks_main", "");
	put("ks_main.previous", main_);
	put("ks_0", "");
	put("ks_0.previous", cpu0_);
	command_result r = run_collect(src_, dest_);
	ASSERT_EQ(r.status, 0) << r.err;
	fs::path boot = fs::directory_iterator(dest_)->path();
	EXPECT_EQ(slurp(boot / "ks_main"), main_);
	EXPECT_EQ(slurp(boot / "ks_0"), cpu0_);
	EXPECT_FALSE(fs::exists(boot / "zarn_default"));
}

TEST_F(collect, nothing_of_an_earlier_boot_collects_nothing)
{
	put("status",
	    "regions 1 unplaced 0 records 0 bytes\n"
	    "region 0 zarn_default\n"
	    "  current: size 16384 used 0 records 0 unfinished 0 dropped 0 records 0 bytes\n"
	    "  previous replaced 0\n");
	put("zarn_default", "");
	command_result r = run_collect(src_, dest_);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "vorn-collect: no snapshot of an earlier boot in " +
				 src_ + "\n");
	EXPECT_FALSE(fs::exists(dest_));
	/* No readback at all is a failure a unit shows. */
	r = run_collect(src_ + "/missing", dest_);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("/missing/status"), std::string::npos) << r.err;
}

} // namespace
} // namespace vorn::report
