/* vorn-collect over a readback directory as the store leaves it after a
 * reboot: which texts it takes, where it puts them, what it writes beside
 * them, and that a second run changes nothing. */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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

command_result run_collect(const std::string &source, const std::string &dest,
			   const std::string &more = "")
{
	std::string out = make_temp_dir();
	std::string cmd = std::string("timeout 30 '") + VORN_COLLECT_COMMAND +
			  "' --source '" + source + "' --dest '" + dest + "' " +
			  more + " >'" + out + "/out' 2>'" + out + "/err'";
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
	    "  current: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes\n");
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

/* The status of a store that numbers its boots, in boot 5: ks_main and
 * ks_0 are boot 4's, not created since; zarn_kmsg holds boot 4's log as
 * its previous content; ks_1 was created twice in this boot, so its
 * previous content is this boot's own and not collected; ks_2 is left
 * from boot 2, older than the boot before. */
const char *const k_numbered_status =
	"regions 6 unplaced 1 records 3 bytes\n"
	"boot 5, previous boot unplaced 0 records 0 bytes\n"
	"region 0 zarn_default\n"
	"  current: size 16384 used 0 records 0 unfinished 0 dropped 0 records 0 bytes boot 5\n"
	"  previous: size 16384 used 6 records 1 unfinished 0 dropped 0 records 0 bytes boot 3\n"
	"  previous replaced 0\n"
	"region 1 zarn_kmsg\n"
	"  current: size 65536 used 0 records 0 unfinished 0 dropped 0 records 0 bytes boot 5\n"
	"  previous: size 65536 used 5 records 2 unfinished 0 dropped 0 records 0 bytes boot 4\n"
	"  previous replaced 0\n"
	"region 2 ks_main (from an earlier boot)\n"
	"  current: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes boot 4\n"
	"  previous replaced 0\n"
	"region 3 ks_0 (from an earlier boot)\n"
	"  current: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes boot 4\n"
	"  previous replaced 0\n"
	"region 4 ks_1\n"
	"  current: size 4096 used 0 records 0 unfinished 0 dropped 0 records 0 bytes boot 5\n"
	"  previous: size 4096 used 4 records 1 unfinished 0 dropped 0 records 0 bytes boot 5\n"
	"  previous replaced 0\n"
	"region 5 ks_2 (from an earlier boot)\n"
	"  current: size 4096 used 4 records 1 unfinished 0 dropped 0 records 0 bytes boot 2\n"
	"  previous replaced 0\n";

TEST_F(collect, takes_the_boot_before_only_by_its_number)
{
	put("status", k_numbered_status);
	put("zarn_default.previous", "boot 3\n");
	put("zarn_kmsg.previous", "<kmsg_dump reason=Panic>\n[    1.000000] "
				  "Kernel panic - not syncing: x\n"
				  "</kmsg_dump>\n");
	put("ks_main", main_);
	put("ks_0", cpu0_);
	put("ks_1.previous", "this boot's first load\n");
	put("ks_2", "boot 2\n");
	command_result r = run_collect(src_, dest_);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	fs::path boot = fs::directory_iterator(dest_)->path();
	std::vector<std::string> names;
	for (const auto &f : tree(boot))
		names.push_back(f.first);
	EXPECT_EQ(names, (std::vector<std::string>{
				 "ks_0", "ks_main", "report.json",
				 "store-status", "summary.txt", "zarn_kmsg"}));
	EXPECT_EQ(slurp(boot / "zarn_kmsg"),
		  slurp(src_ + "/zarn_kmsg.previous"));
	/* The summary is of the snapshot's regions; the log is kept beside. */
	EXPECT_EQ(slurp(boot / "summary.txt")
			  .rfind("Snapshot: complete (2 "
				 "regions read)",
				 0),
		  0u)
		<< slurp(boot / "summary.txt");

	/* vorn-report reads the collected directory as it is: the same
	 * report, not its output files taken for regions. */
	command_result rep = run_report({boot.string()});
	EXPECT_EQ(rep.status, 0) << rep.out << rep.err;
	EXPECT_EQ(rep.out, slurp(boot / "summary.txt"));
	rep = run_report({"--json", boot.string()});
	EXPECT_EQ(rep.out, slurp(boot / "report.json"));
}

/* A region the store lists for the boot before but whose file is not
 * there, and one it dropped when it found the area: the collection is
 * partial and says which. */
TEST_F(collect, a_region_gone_or_dropped_makes_it_partial)
{
	std::string status = k_numbered_status;
	status += "region 6 (damaged when found, dropped: bad name)\n";
	put("status", status);
	put("ks_main", main_);
	command_result r = run_collect(src_, dest_);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("(snapshot partial)"), std::string::npos) << r.out;
	fs::path boot = fs::directory_iterator(dest_)->path();
	std::string summary = slurp(boot / "summary.txt");
	EXPECT_NE(summary.find("ks_0 line 0: missing: no region ks_0: the "
			       "store holds it, the input does not"),
		  std::string::npos)
		<< summary;
	EXPECT_NE(summary.find("store line 0: lost: the store dropped region "
			       "6: bad name when it found the area"),
		  std::string::npos)
		<< summary;
	EXPECT_EQ(run_report({boot.string()}).out, summary);
}

/* --erase tells the store to let go of each collected region, once the
 * collection is on disk; when it cannot be written, nothing is erased.
 * The readback's erase file is a plain file here, written one name a
 * line. */
TEST_F(collect, erases_only_what_is_safely_written)
{
	put("status", k_numbered_status);
	put("ks_main", main_);
	put("ks_0", cpu0_);
	put("erase", "");
	std::string blocked = make_temp_dir();
	write_file(blocked + "/file", "");
	command_result r =
		run_collect(src_, blocked + "/file/vorn-snapshot", "--erase");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "vorn-collect: " + blocked +
				 "/file/vorn-snapshot: Not a directory\n");
	EXPECT_EQ(slurp(src_ + "/erase"), "");
	fs::remove_all(blocked);

	r = run_collect(src_, dest_, "--erase");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(slurp(src_ + "/erase"), "ks_main\nks_0\n");
	EXPECT_NE(r.out.find("vorn-collect: erased from the store what "),
		  std::string::npos)
		<< r.out;
	/* Found collected: erased again, harmless. */
	put("erase", "");
	r = run_collect(src_, dest_, "--erase");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(slurp(src_ + "/erase"), "ks_main\nks_0\n");
}

/* A destination on a read-only filesystem: the failure says so, with the
 * path, as the system gives it. The filesystem is a tmpfs mounted
 * read-only in a namespace of the child's own, where the system allows
 * one. */
TEST_F(collect, a_read_only_filesystem_is_named_as_such)
{
	put("status", k_numbered_status);
	put("ks_main", main_);
	std::string ro = make_temp_dir();
	fflush(nullptr);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		uid_t uid = getuid();
		if (unshare(CLONE_NEWNS) != 0) {
			if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
				_exit(77);
			std::ofstream("/proc/self/setgroups") << "deny";
			std::ofstream("/proc/self/uid_map")
				<< "0 " << uid << " 1";
		}
		if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
		    mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m"))
			_exit(77);
		command_result r = run_collect(src_, ro + "/vorn-snapshot");
		_exit(r.status == 1 &&
				      r.err ==
					      "vorn-collect: " + ro +
						      "/vorn-snapshot: Read-only "
						      "file system\n"
			      ? 0
			      : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	fs::remove_all(ro);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 77)
		GTEST_SKIP() << "no namespace to mount a filesystem in here";
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace vorn::report
