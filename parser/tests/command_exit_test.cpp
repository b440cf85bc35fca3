/* vorn-report as scripts use it: what it reads, and exit statuses they
 * can rely on (0 complete, 1 partial, 2 none, 3 unreadable, 64 usage). */
#include <gtest/gtest.h>

#include <filesystem>

#include "command_test.h"
#include "json_value.h"
#include "snapshot_text.h"

namespace vorn::report
{
namespace
{

using namespace fixture;

// Runs the vorn-report command on files written to a temporary directory and checks its exit
// status, standard output and standard error. The fixture gives each test a fresh directory and
// the two texts of a one-task snapshot, main_ and cpu0_, but writes no file itself. A test lays
// those texts out whole, cut short or empty under region names, calls run_report, then compares
// the result. Tests share no files, though steps within one test build on what earlier steps left
// in the directory.
class command : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		dir_ = make_temp_dir();
		// A fatal failure here makes GoogleTest skip the test body, so no test writes to paths
		// such as "/ks_0", which path() would give for an empty dir_.
		ASSERT_FALSE(dir_.empty());
		one_task_snapshot s = make_one_task_snapshot();
		main_ = s.main;
		cpu0_ = s.cpu0;
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir_);
	}
	std::string path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}

	std::string dir_, main_, cpu0_;
};

TEST_F(command, a_readback_directory_gives_each_exit_status)
{
	/* The board's readback: one file per region, the store's status. */
	write_file(path("ks_main"), main_);
	write_file(path("ks_0"), cpu0_);
	write_file(path("status"), "regions 3 unplaced 0 records 0 bytes\n");
	write_file(path("zarn_default"), "");
	command_result r = run_report({dir_});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	/* What happened first, its signature, then the status; the store's
	 * own region, empty, is left out. */
	EXPECT_EQ(r.out.rfind("snapshot\nSignature: ", 0), 0u) << r.out;
	// The status text names 3 regions but the count expected is 2: ks_main and ks_0, without the
	// empty zarn_default.
	EXPECT_NE(r.out.find("\nSnapshot: complete (2 regions read)\n"),
		  std::string::npos)
		<< r.out;

	// Only ks_0 is cut to half its bytes; ks_main stays whole from the step above, so the result
	// is partial rather than none.
	write_file(path("ks_0"), cpu0_.substr(0, cpu0_.size() / 2));
	r = run_report({dir_});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_NE(r.out.find("\nSnapshot: partial"), std::string::npos)
		<< r.out;

	write_file(path("ks_main"), "");
	write_file(path("ks_0"), "");
	r = run_report({dir_});
	EXPECT_EQ(r.status, 2) << r.out;
	EXPECT_EQ(r.out.rfind("No snapshot found", 0), 0u) << r.out;
}

TEST_F(command, previous_contents_are_read_on_request)
{
	write_file(path("ks_0"), "");
	write_file(path("ks_0.previous"), cpu0_);
	write_file(path("ks_main.previous"), main_);
	// Without the option the .previous files do not count: the current ks_0 is empty and there is
	// no current ks_main, hence 2.
	EXPECT_EQ(run_report({dir_}).status, 2);
	command_result r = run_report({"--previous", dir_});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("  0    42"), std::string::npos) << r.out;
}

TEST_F(command, single_files_are_regions_named_by_file_or_given_name)
{
	write_file(path("ks_0"), cpu0_);
	write_file(path("main.txt"), main_);
	// Both ways of naming a region are used at once: ks_0 takes its file's name, while main.txt is
	// read as ks_main through the name=path form.
	command_result r = run_report(
		{"--json", path("ks_0"), "ks_main=" + path("main.txt")});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::string error;
	std::optional<json_value> j = parse_json(r.out, &error);
	// Fatal, because the lines below dereference j.
	ASSERT_TRUE(j) << error;
	EXPECT_EQ((*j)["schema"].get<std::string>(), "vorn-snapshot-report");
	EXPECT_EQ((*j)["version"].get<int64_t>(), 3);
	EXPECT_EQ((*j)["status"].get<std::string>(), "complete");
	ASSERT_EQ((*j)["regions"].size(), 2u);
	EXPECT_EQ((*j)["regions"][0]["name"].get<std::string>(), "ks_0");
	EXPECT_EQ((*j)["regions"][1]["name"].get<std::string>(), "ks_main");
	json_value &task = (*j)["main"][0]["task_info"]["tasks"][0];
	EXPECT_EQ(task["pid"].get<int64_t>(), 42);
	EXPECT_EQ(task["comm"].get<std::string>(), "sh");
	EXPECT_EQ(task["regs"]["nip"].get<int64_t>(), 32);
	EXPECT_EQ(task["trace"]["frames"][0]["function"].get<std::string>(),
		  "schedule");
	EXPECT_EQ((*j)["counts"]["by_state"]["S"].get<int64_t>(), 1);
}

TEST_F(command, unreadable_input_and_usage_errors)
{
	command_result r = run_report({path("missing")});
	EXPECT_EQ(r.status, 3);
	EXPECT_NE(r.err.find("no such file or directory"), std::string::npos)
		<< r.err;
	/* Usage errors: said with the option, and where to look. */
	for (std::vector<std::string> args : {std::vector<std::string>{},
					      {"--bogus", dir_},
					      {"--frames", "x", dir_},
					      {"--frames", "65", dir_},
					      {"--modules", dir_, dir_}}) {
		// In the last case the first dir_ is the value of --modules and the second the input, so
		// the missing --vmlinux is the error.
		r = run_report(args);
		EXPECT_EQ(r.status, 64) << r.err;
		EXPECT_NE(r.err.find("\nsee vorn-report --help\n"),
			  std::string::npos)
			<< r.err;
	}
	EXPECT_NE(run_report({"--modules", dir_, dir_})
			  .err.find("--modules requires --vmlinux"),
		  std::string::npos);
	r = run_report({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("vorn-report: read a snapshot back", 0), 0u)
		<< r.out;
	EXPECT_NE(r.out.find("Exit status: 0 complete snapshot; 1 partial"),
		  std::string::npos)
		<< r.out;
}

} // namespace
} // namespace vorn::report
