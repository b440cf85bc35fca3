/* A snapshot with a region gone is never complete: ks_main missing, a
 * region the store lists but the input lacks, one the store dropped, or
 * the region of a CPU that collected a report. Each gets an issue naming
 * it, and the status is partial. */
#include <gtest/gtest.h>

#include "snapshot_text.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace vorn::report
{
namespace
{

using namespace fixture;

fake_task task_of(int pid)
{
	fake_task t;
	t.pid = pid;
	t.tgid = pid;
	t.comm = std::string("t").append(std::to_string(pid));
	t.regs = counting_regs(uint32_t(pid) << 8);
	t.frames = {{0xc2000010u, 0xc0030040u, "schedule+0x40/0xa0"}};
	return t;
}

struct snapshot {
	std::string main = main_block_text([] {
		fake_main m;
		m.tasks = {task_of(1)};
		return m;
	}());
	std::string cpu0 = cpu_block_text(0, task_of(10));
	std::string cpu1 = cpu_block_text(1, task_of(11));
};

/* The one issue of kind missing or lost, as the summary prints it. */
std::string only_issue(const report &r)
{
	EXPECT_EQ(r.issues.size(), 1u);
	if (r.issues.empty())
		return "";
	std::string summary = to_summary(r);
	size_t at = summary.find("\nCould not read (1)\n  ");
	EXPECT_NE(at, std::string::npos) << summary;
	if (at == std::string::npos)
		return "";
	at += std::string("\nCould not read (1)\n  ").size();
	return summary.substr(at, summary.find('\n', at) - at);
}

TEST(missing_region, all_there_is_complete)
{
	snapshot s;
	store_info store;
	store.counts_known = true;
	store.listed = {"zarn_default", "ks_main", "ks_0", "ks_1"};
	report r = parse_regions(
		{{"ks_main", s.main}, {"ks_0", s.cpu0}, {"ks_1", s.cpu1}},
		store);
	EXPECT_EQ(r.status, snapshot_status::complete);
	EXPECT_TRUE(r.issues.empty());
}

TEST(missing_region, without_ks_main_it_is_never_complete)
{
	snapshot s;
	report r = parse_regions({{"ks_0", s.cpu0}, {"ks_1", s.cpu1}});
	EXPECT_EQ(r.status, snapshot_status::partial);
	EXPECT_EQ(only_issue(r),
		  "ks_main line 0: missing: no region ks_main: the main block "
		  "(time, modules, threads) is missing");
	ASSERT_EQ(r.regions.size(), 3u);
	EXPECT_TRUE(r.regions[2].missing);
	std::string json = to_json(r);
	EXPECT_NE(
		json.find(
			"{\"name\":\"ks_main\",\"kind\":\"main\",\"cpu\":null,"
			"\"bytes\":0,\"lines\":0,\"missing\":true,"),
		std::string::npos)
		<< json;
}

TEST(missing_region, one_the_store_lists_and_the_input_lacks)
{
	snapshot s;
	store_info store;
	store.counts_known = true;
	store.listed = {"ks_main", "ks_0", "ks_1"};
	report r =
		parse_regions({{"ks_main", s.main}, {"ks_0", s.cpu0}}, store);
	EXPECT_EQ(r.status, snapshot_status::partial);
	EXPECT_EQ(
		only_issue(r),
		"ks_1 line 0: missing: no region ks_1: the store holds it, the "
		"input does not: its text is missing");
	bool reason = false;
	for (const std::string &p : r.partial_reasons)
		reason |= p == "region ks_1 holds no block of CPU 1";
	EXPECT_TRUE(reason);
}

TEST(missing_region, one_the_store_dropped)
{
	snapshot s;
	store_info store;
	store.counts_known = true;
	store.dropped = {"region 3: bad name"};
	report r = parse_regions(
		{{"ks_main", s.main}, {"ks_0", s.cpu0}, {"ks_1", s.cpu1}},
		store);
	EXPECT_EQ(r.status, snapshot_status::partial);
	EXPECT_EQ(
		only_issue(r),
		"store line 0: lost: the store dropped region 3: bad name when it "
		"found the area: that region's text is lost");
}

/* CPU 2 collected CPU 1's report: it wrote its own block first, in a
 * region the input lacks. */
TEST(missing_region, the_region_of_a_cpu_that_collected_a_report)
{
	snapshot s;
	fake_dead d;
	d.cpu = 1;
	d.collector = 2;
	d.task = task_of(11);
	d.rows = {{1, 2, 3, 4}};
	report r = parse_regions({{"ks_main", s.main},
				  {"ks_0", s.cpu0},
				  {"ks_1", dead_report_text(d)}});
	EXPECT_EQ(r.status, snapshot_status::partial);
	EXPECT_EQ(only_issue(r),
		  "ks_2 line 0: missing: no region ks_2: CPU 2 collected a "
		  "report, so its own block is missing");
	/* With it, complete. */
	r = parse_regions({{"ks_main", s.main},
			   {"ks_0", s.cpu0},
			   {"ks_1", dead_report_text(d)},
			   {"ks_2", cpu_block_text(2, task_of(12))}});
	EXPECT_EQ(r.status, snapshot_status::complete);
}

} // namespace
} // namespace vorn::report
