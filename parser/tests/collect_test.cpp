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

/* Never into the journal of the machine the tests run on: the entry is
 * checked in its export format. */
command_result run_collect(const std::string &source, const std::string &dest,
			   const std::string &more = "")
{
	std::string out = make_temp_dir();
	std::string cmd = std::string("timeout 30 '") + VORN_COLLECT_COMMAND +
			  "' --no-journal --source '" + source + "' --dest '" +
			  dest + "' " + more + " >'" + out + "/out' 2>'" + out +
			  "/err'";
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
			e.is_regular_file() ? slurp(e.path().string())
					    : "<dir>";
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
	put("zarn_default.previous", "kdump_offset_end invalid, set to 1024\n");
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
	EXPECT_EQ(files["zarn_default"],
		  "kdump_offset_end invalid, set to 1024\n");
	EXPECT_EQ(files["store-status"], slurp(src_ + "/status"));
	EXPECT_NE(files["summary.txt"].find("\nSnapshot: complete"),
		  std::string::npos)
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
	EXPECT_EQ(slurp((boot / "ks_main").string()), main_);
	EXPECT_EQ(slurp((boot / "ks_0").string()), cpu0_);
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

/* The fields of each entry of a journal export file (one "NAME=value"
 * line each; no value here holds a line end). */
std::vector<std::map<std::string, std::string>>
export_entries(const std::string &text)
{
	std::vector<std::map<std::string, std::string>> out(1);
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		if (line.empty()) {
			out.emplace_back();
			continue;
		}
		size_t eq = line.find('=');
		EXPECT_NE(eq, std::string::npos) << line;
		out.back()[line.substr(0, eq)] = line.substr(eq + 1);
	}
	if (out.back().empty())
		out.pop_back();
	return out;
}

/* The kernel's log at a panic, as the store's dumper keeps it. */
const char k_panic_log[] =
	"<kmsg_dump reason=Panic>\n"
	"[   12.100000] lkdtm: Performing direct entry EXCEPTION\n"
	"[   12.100100] BUG: Kernel NULL pointer dereference on write at "
	"0x00000000\n"
	"[   12.100200] Faulting instruction address: 0xce081094\n"
	"[   12.100300] Oops: Kernel access of bad area, sig: 11 [#1]\n"
	"[   12.100400] NIP [ce081094] lkdtm_EXCEPTION+0x14/0x30 [lkdtm]\n"
	"[   12.100500] LR [ce0811fc] direct_entry+0xdc/0x170 [lkdtm]\n"
	"[   12.100600] Call Trace:\n"
	"[   12.100700] [c16e7e28] [ce0811fc] direct_entry+0xdc/0x170 "
	"[lkdtm]\n"
	"[   12.100800] [c16e7e58] [c0197c58] full_proxy_write+0x78/0xc0\n"
	"[   12.100900] Kernel panic - not syncing: Fatal exception\n"
	"</kmsg_dump>\n";

/* The status in boot 2 of a store whose boot 1 left ks_main and ks_0
 * (not created since) and the kernel log of its crash (zarn_kmsg, created
 * anew at this boot's load, holds it as its previous content). */
const char *const k_two_boots_status =
	"regions 4 unplaced 0 records 0 bytes\n"
	"boot 2, previous boot unplaced 0 records 0 bytes\n"
	"region 0 zarn_default\n"
	"  current: size 16384 used 0 records 0 unfinished 0 dropped 0 records 0 bytes boot 2\n"
	"  previous replaced 0\n"
	"region 1 zarn_kmsg\n"
	"  current: size 65536 used 0 records 0 unfinished 0 dropped 0 records 0 bytes boot 2\n"
	"  previous: size 65536 used 600 records 1 unfinished 0 dropped 0 records 0 bytes boot 1\n"
	"  previous replaced 0\n"
	"region 2 ks_main (from an earlier boot)\n"
	"  current: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes boot 1\n"
	"  previous replaced 0\n"
	"region 3 ks_0 (from an earlier boot)\n"
	"  current: size 4096 used 1 records 1 unfinished 0 dropped 0 records 0 bytes boot 1\n"
	"  previous replaced 0\n";

TEST_F(collect, writes_one_journal_entry_per_boot_collected)
{
	put("status", k_two_boots_status);
	put("ks_main", main_);
	put("ks_0", cpu0_);
	put("zarn_kmsg.previous", k_panic_log);
	std::string entry = fs::path(dest_).parent_path() / "entry.export";
	command_result r =
		run_collect(src_, dest_, "--journal-export '" + entry + "'");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.err, "");
	fs::path boot = fs::directory_iterator(dest_)->path();
	std::string error;
	std::optional<json_value> j =
		parse_json(slurp((boot / "report.json").string()), &error);
	ASSERT_TRUE(j) << error;
	EXPECT_EQ((*j)["title"].get<std::string>(),
		  "BUG: Kernel NULL pointer dereference on write in "
		  "lkdtm_EXCEPTION");

	auto entries = export_entries(slurp(entry));
	ASSERT_EQ(entries.size(), 1u) << slurp(entry);
	std::map<std::string, std::string> &e = entries[0];
	EXPECT_EQ(e["MESSAGE_ID"], "4e55620bc91f4257bd7d6996efb3612a");
	EXPECT_EQ(e["VORN_TITLE"], (*j)["title"].get<std::string>());
	EXPECT_EQ(e["VORN_SIGNATURE"], (*j)["signature"].get<std::string>());
	EXPECT_EQ(e["VORN_SIGNATURE"].size(), 16u);
	EXPECT_EQ(e["VORN_BOOT"], boot.filename().string());
	EXPECT_EQ(e["VORN_DIRECTORY"], fs::absolute(boot).string());
	EXPECT_EQ(e["VORN_FUNCTION"], "lkdtm_EXCEPTION");
	EXPECT_EQ(e["VORN_KERNEL_LOG_REASON"], "Panic");
	EXPECT_EQ(e["VORN_STATUS"], "complete");
	EXPECT_EQ(e["PRIORITY"], "3");
	EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "vorn-collect");
	EXPECT_EQ(e["MESSAGE"],
		  "vorn_snapshot of an earlier boot: " + e["VORN_TITLE"] +
			  " [" + e["VORN_SIGNATURE"] + "], collected in " +
			  e["VORN_DIRECTORY"]);
	EXPECT_FALSE(e["__REALTIME_TIMESTAMP"].empty());

	/* The boot collected already: no second entry. */
	fs::remove(entry);
	r = run_collect(src_, dest_, "--journal-export '" + entry + "'");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(fs::exists(entry));
}

/* systemd's own tools take the entry where no journal daemon runs:
 * systemd-journal-remote writes it into a journal file, journalctl reads
 * it back with every field. */
TEST_F(collect, the_entry_goes_through_systemds_journal_tools)
{
	const char *remote = "/lib/systemd/systemd-journal-remote";
	if (access(remote, X_OK) != 0 ||
	    std::system("command -v journalctl >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no systemd-journal-remote or journalctl";
	put("status", k_two_boots_status);
	put("ks_main", main_);
	put("ks_0", cpu0_);
	fs::path tmp = fs::path(dest_).parent_path();
	ASSERT_EQ(run_collect(src_, dest_,
			      "--journal-export '" + (tmp / "e").string() + "'")
			  .status,
		  0);
	std::string journal = (tmp / "vorn.journal").string();
	ASSERT_EQ(std::system((std::string(remote) + " -o '" + journal + "' '" +
			       (tmp / "e").string() + "' 2>/dev/null")
				      .c_str()),
		  0);
	std::string json = (tmp / "read.json").string();
	ASSERT_EQ(std::system(("journalctl --file '" + journal +
			       "' -o json MESSAGE_ID=" +
			       "4e55620bc91f4257bd7d6996efb3612a > '" + json +
			       "'")
				      .c_str()),
		  0);
	std::string error;
	std::optional<json_value> read = parse_json(slurp(json), &error);
	ASSERT_TRUE(read) << error << slurp(json);
	fs::path boot = fs::directory_iterator(dest_)->path();
	EXPECT_EQ((*read)["VORN_BOOT"].get<std::string>(),
		  boot.filename().string());
	EXPECT_EQ((*read)["VORN_TITLE"].get<std::string>(), "snapshot");
	EXPECT_EQ((*read)["VORN_SIGNATURE"].get<std::string>().size(), 16u);
	EXPECT_EQ((*read)["PRIORITY"].get<std::string>(), "5");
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
	/* The summary reads the log beside the snapshot's regions. */
	EXPECT_NE(slurp(boot / "summary.txt")
			  .find("\nSnapshot: complete (3 regions read)\n"),
		  std::string::npos)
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
