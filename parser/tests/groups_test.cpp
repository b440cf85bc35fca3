/* Threads grouped by stack: the scheduler's own frames folded out of the
 * top, largest group first, with states and pids; threads that were
 * running on another CPU marked; the summary bounded per section; the
 * JSON's groups and counts. */
#include <gtest/gtest.h>

#include <sstream>

#include "json_value.h"
#include "snapshot_text.h"
#include "vorn_report/groups.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace vorn::report
{
namespace
{

using namespace fixture;

// Every frame gets the same two addresses, so stacks built from these differ by their symbols
// alone.
fake_frame f(const char *symbol)
{
	return {0xc2000000u, 0xc0000000u, symbol};
}

fake_task sleeper(int pid, char state, std::vector<fake_frame> frames)
{
	fake_task t;
	t.pid = pid;
	t.tgid = pid;
	t.comm = "t" + std::to_string(pid);
	t.state = state;
	t.regs = counting_regs(0);
	t.frames = std::move(frames);
	return t;
}

// The first three frames are folded away: the group waits in do_nanosleep and its own frames start
// at hrtimer_nanosleep.
const std::vector<fake_frame> k_nanosleep = {
	f("__schedule+0x1f0/0x6c4"),  f("schedule+0x48/0xd0"),
	f("do_nanosleep+0x80/0x160"), f("hrtimer_nanosleep+0x9c/0xc8"),
	f("sys_nanosleep+0x60/0xb8"), f("ret_from_syscall+0x0/0x170")};
// Starts with a bare address marked unreliable, which shifts the scheduler's frames down by one:
// schedule_hrtimeout_range is at index 3 here, not 2.
const std::vector<fake_frame> k_select = {
	f("0x2dacc774 (unreliable)"),	f("__schedule+0x1f0/0x6c4"),
	f("schedule+0x48/0xd0"),	f("schedule_hrtimeout_range+0x20/0x40"),
	f("do_select+0x4f4/0x5a4"),	f("core_sys_select+0x1f8/0x2f4"),
	f("ret_from_syscall+0x0/0x170")};
// Folding stops after io_schedule, so wait_on_page_bit_common becomes the top frame.
const std::vector<fake_frame> k_page = {
	f("__schedule+0x1f0/0x6c4"),
	f("schedule+0x48/0xd0"),
	f("io_schedule+0x20/0x40"),
	f("wait_on_page_bit_common+0x1a0/0x2d4"),
	f("generic_file_buffered_read+0x2f0/0x6a8"),
	f("ret_from_syscall+0x0/0x170")};

// Parses a main block as ks_main together with CPU blocks named by their place in cpus: cpus[0]
// becomes ks_0, cpus[2] becomes ks_2. A test that needs a block for CPU 2 must therefore pass
// blocks for CPUs 0 and 1 as well.
report read(const fake_main &m, const std::vector<std::string> &cpus = {})
{
	std::vector<std::string> texts = {main_block_text(m)};
	texts.insert(texts.end(), cpus.begin(), cpus.end());
	std::vector<region_input> in = {{"ks_main", texts[0]}};
	for (size_t i = 1; i < texts.size(); i++)
		in.push_back({"ks_" + std::to_string(i - 1), texts[i]});
	return parse_regions(in);
}

TEST(stack_groups, fold_the_scheduler_and_put_the_largest_first)
{
	fake_main m;
	// Three threads sleep in nanosleep (11, 13, 14), two wait for a page (12, 15) and one is in
	// select (10). The select thread is listed first, so the expected order 3, 2, 1 can only come
	// from the group sizes.
	m.tasks = {sleeper(10, 'S', k_select),	  sleeper(11, 'S', k_nanosleep),
		   sleeper(12, 'D', k_page),	  sleeper(13, 'S', k_nanosleep),
		   sleeper(14, 'S', k_nanosleep), sleeper(15, 'D', k_page)};
	report r = read(m);
	ASSERT_EQ(r.groups.size(), 3u);
	const stack_group &sleep = r.groups[0], &page = r.groups[1],
			  &select = r.groups[2];
	ASSERT_EQ(sleep.threads.size(), 3u);
	EXPECT_EQ(sleep.waits_in, "do_nanosleep");
	// Frames are kept as symbol and offset; the function size after the slash is dropped.
	EXPECT_EQ(sleep.frames,
		  (std::vector<std::string>{"hrtimer_nanosleep+0x9c",
					    "sys_nanosleep+0x60",
					    "ret_from_syscall+0x0"}));
	EXPECT_EQ(sleep.states, (std::map<char, uint64_t>{{'S', 3}}));
	std::vector<int32_t> pids;
	// A thread_ref holds indexes, first into the main blocks and then into that block's tasks, and
	// not the pid itself.
	for (const thread_ref &t : sleep.threads)
		pids.push_back(r.mains[t.main].tasks[t.task].pid);
	EXPECT_EQ(pids, (std::vector<int32_t>{11, 13, 14}));
	EXPECT_EQ(page.threads.size(), 2u);
	EXPECT_EQ(page.waits_in, "io_schedule");
	EXPECT_EQ(page.frames[0], "wait_on_page_bit_common+0x1a0");
	EXPECT_EQ(page.states, (std::map<char, uint64_t>{{'D', 2}}));
	/* The printer's unreliable first frame is folded as well. */
	EXPECT_EQ(select.waits_in, "schedule_hrtimeout_range");
	EXPECT_EQ(select.frames[0], "do_select+0x4f4");
	// A task's group is its index in the sorted list: pid 10 comes first in the snapshot but
	// belongs to the last group, 2.
	EXPECT_EQ(r.mains[0].tasks[0].group, 2);
	EXPECT_EQ(r.mains[0].tasks[1].group, 0);

	std::string summary = to_summary(r);
	EXPECT_NE(summary.find("Threads by stack: 6 threads in 3 groups"),
		  std::string::npos)
		<< summary;
	EXPECT_NE(
		summary.find("  3      S 3             do_nanosleep        "
			     "            hrtimer_nanosleep < sys_nanosleep < "
			     "ret_from_syscall\n         pids 11, 13, 14\n"),
		std::string::npos)
		<< summary;
	/* A blocked thread's top frame is the one that explains its wait. */
	EXPECT_NE(summary.find("\"t12\"              D                    "
			       "wait_on_page_bit_common < "),
		  std::string::npos)
		<< summary;
}

TEST(stack_groups, the_same_call_site_by_another_way_to_sleep_is_apart)
{
	std::vector<fake_frame> timeout = k_select;
	// Index 3 is schedule_hrtimeout_range, the last frame to be folded. After the change both
	// threads keep the same frames and differ in waits_in alone, so that has to be part of what
	// tells groups apart.
	timeout[3] = f("schedule_timeout+0x20/0x40");
	fake_main m;
	m.tasks = {sleeper(10, 'S', k_select), sleeper(11, 'S', timeout)};
	report r = read(m);
	ASSERT_EQ(r.groups.size(), 2u);
	EXPECT_EQ(r.groups[0].frames, r.groups[1].frames);
	EXPECT_NE(r.groups[0].waits_in, r.groups[1].waits_in);
}

/* A CPU that ran its own pass traces from the reporter's position: the
 * snapshot module's own frames come first and the CPU table starts after
 * them, at what the CPU was doing (the trigger's write here). A trace of
 * nothing but the module's frames is shown as it is. */
TEST(stack_groups, the_cpu_table_starts_after_the_reporters_own_frames)
{
	// Three frames of vorn_snapshot come first and are skipped. The next one belongs to another
	// module, vorn_client, and must stay as the first frame shown.
	fake_task trigger = sleeper(
		1, 'R',
		{f("kern_show_stack+0x3c/0xb0 [vorn_snapshot] "
		   "(unreliable)"),
		 f("hook_on_cpu_task+0x98/0x150 [vorn_snapshot]"),
		 f("ksnapshot_info+0x100/0x120 [vorn_snapshot]"),
		 f("trigger_write+0x190/0x1c0 [vorn_client]"),
		 f("vfs_write+0x20c/0x540"), f("ret_from_syscall+0x0/0x38")});
	fake_task only_own =
		sleeper(0, 'R',
			{f("kern_show_stack+0x3c/0xb0 [vorn_snapshot]"),
			 f("hook_for_fiq+0x2c/0x60 [vorn_snapshot]")});
	fake_main m;
	m.tasks = {sleeper(10, 'S', k_nanosleep)};
	report r = read(
		m, {cpu_block_text(0, trigger), cpu_block_text(1, only_own)});
	std::string summary = to_summary(r);
	EXPECT_NE(summary.find(
			  "  trigger_write < vfs_write < ret_from_syscall\n"),
		  std::string::npos)
		<< summary;
	EXPECT_NE(summary.find("  kern_show_stack < hook_for_fiq\n"),
		  std::string::npos)
		<< summary;
}

TEST(stack_groups, a_thread_running_on_another_cpu_is_marked)
{
	fake_main m;
	// Pid 77 is both in the thread list and in CPU 2's block, which is what marks it. Pid 50, on
	// CPUs 0 and 1, is not in the list and so marks no thread.
	fake_task runner = sleeper(77, 'R', k_nanosleep);
	runner.cpu = 2;
	m.tasks = {sleeper(10, 'S', k_nanosleep), runner};
	fake_task other = sleeper(50, 'R', k_page);
	report r = read(m, {cpu_block_text(0, other), cpu_block_text(1, other),
			    cpu_block_text(2, runner)});
	ASSERT_EQ(r.mains[0].tasks.size(), 2u);
	EXPECT_EQ(r.mains[0].tasks[0].running_on, -1);
	EXPECT_EQ(r.mains[0].tasks[1].running_on, 2);
	// The states S and R do not split a group: both threads have the same stack, so they share one
	// group in which one is running elsewhere.
	ASSERT_EQ(r.groups.size(), 1u);
	EXPECT_EQ(r.groups[0].running_elsewhere, 1u);
	std::string summary = to_summary(r);
	EXPECT_NE(summary.find("\"t77\"              R  on CPU 2"),
		  std::string::npos)
		<< summary;
	EXPECT_NE(summary.find("1 thread(s) running on another CPU while the "
			       "list was printed"),
		  std::string::npos)
		<< summary;

	std::string error;
	auto j = parse_json(to_json(r), &error);
	ASSERT_TRUE(j) << error;
	auto &tasks = (*j)["main"][0]["task_info"]["tasks"];
	// A thread that is on no CPU has -1 in the report but null in the JSON.
	EXPECT_TRUE(tasks[0]["running_on_cpu"].is_null());
	EXPECT_EQ(tasks[1]["running_on_cpu"].get<int64_t>(), 2);
	EXPECT_EQ(tasks[1]["group"].get<int64_t>(), 0);
	auto &g = (*j)["groups"][0];
	EXPECT_EQ(g["count"].get<int64_t>(), 2);
	EXPECT_EQ(g["waits_in"].get<std::string>(), "do_nanosleep");
	EXPECT_EQ(g["top_frame"].get<std::string>(), "hrtimer_nanosleep+0x9c");
	EXPECT_EQ(g["pids"], json_value::array({10, 77}));
	EXPECT_EQ(g["states"]["R"].get<int64_t>(), 1);
	EXPECT_EQ(g["running_elsewhere"].get<int64_t>(), 1);
	EXPECT_EQ((*j)["counts"]["running_elsewhere"].get<int64_t>(), 1);
	EXPECT_EQ((*j)["counts"]["groups"].get<int64_t>(), 1);
	EXPECT_EQ((*j)["version"].get<int64_t>(), k_json_schema_version);
	// Pins the number itself, since the line before holds for any value of the constant: a change
	// of the schema version has to be made here too.
	EXPECT_EQ(k_json_schema_version, 3);
}

/* Ten thousand threads in 80 stacks: every section of the summary fits
 * a screen. */
TEST(stack_groups, every_section_of_a_large_summary_fits_a_screen)
{
	fake_main m;
	for (int i = 0; i < 10000; i++) {
		// Two base stacks chosen by i % 3 and forty callers chosen by i % 40 give 2 * 40 = 80
		// stacks; 3 and 40 share no factor, so every pair occurs.
		std::vector<fake_frame> frames = i % 3 ? k_nanosleep : k_page;
		std::string site =
			"caller_" + std::to_string(i % 40) + "+0x10/0x80";
		// The caller goes in just before the last frame, ret_from_syscall, well below the folded
		// ones, so it makes the stacks distinct without changing what they wait in.
		frames.insert(frames.end() - 1, f(site.c_str()));
		fake_task t = sleeper(100 + i, i % 3 ? 'S' : 'D', frames);
		// Every 500th thread, 20 in all, carries a diagnostic, so that part of the summary has
		// something to list as well.
		if (i % 500 == 0)
			t.diagnostics = {"INFO: task blocked for more than 120 "
					 "seconds."};
		m.tasks.push_back(std::move(t));
	}
	report r = read(m);
	EXPECT_EQ(r.status, snapshot_status::complete);
	std::istringstream in(to_summary(r));
	std::string line, section = "head";
	std::map<std::string, int> lines;
	while (std::getline(in, line)) {
		// A blank line ends a section and the next line that is not blank names the new one. That
		// title is counted too, so the limit of 50 below includes it; lines before the first blank
		// one count as "head".
		if (line.empty()) {
			section.clear();
			continue;
		}
		if (section.empty())
			section = line;
		lines[section]++;
	}
	// Shows that the sections were split where expected and that all 80 groups were found; without
	// it the limit could hold for a summary that lacks them.
	ASSERT_TRUE(lines.count(
		"Threads by stack: 10000 threads in 80 groups (the scheduler's "
		"own frames folded out)"));
	for (const auto &[name, n] : lines)
		EXPECT_LE(n, 50) << name;
}

TEST(store_counts, text_written_to_no_region_makes_the_snapshot_partial)
{
	fake_main m;
	m.tasks = {sleeper(10, 'S', k_nanosleep)};
	std::string text = main_block_text(m);
	store_info store;
	store.counts_known = true;
	// Known counts that are zero leave the snapshot complete, so the partial status below comes
	// from the two unplaced counts alone: the region's text is the same.
	EXPECT_EQ(parse_regions({{"ks_main", text}}, store).status,
		  snapshot_status::complete);
	store.unplaced_records = 3;
	store.unplaced_bytes = 120;
	report r = parse_regions({{"ks_main", text}}, store);
	EXPECT_EQ(r.status, snapshot_status::partial);
	ASSERT_EQ(r.partial_reasons.size(), 1u);
	EXPECT_EQ(r.partial_reasons[0],
		  "the store counted 3 records (120 bytes) written to no "
		  "region: that text is lost");
	EXPECT_NE(to_summary(r).find("  the store counted 3 records (120 "
				     "bytes) written to no region"),
		  std::string::npos);
	std::string error;
	auto j = parse_json(to_json(r), &error);
	ASSERT_TRUE(j) << error;
	EXPECT_EQ(
		(*j)["store"]["written_to_no_region"]["records"].get<int64_t>(),
		3);
	EXPECT_EQ((*j)["store"]["written_to_no_region"]["bytes"].get<int64_t>(),
		  120);
	// Without a store_info the JSON has null for the store, which keeps unknown counts apart from
	// counts of zero.
	EXPECT_TRUE((*parse_json(to_json(parse_regions({{"ks_main", text}})),
				 &error))["store"]
			    .is_null());
}

} // namespace
} // namespace vorn::report
