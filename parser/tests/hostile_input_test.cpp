/* Regions the reader must survive: cut off, nested, from two loads,
 * garbage, and names chosen to look like structure. Each row says what
 * the report must hold; every row's JSON must be valid and its summary
 * must not let a name start a line. */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "fuzz_input.h"
#include "json_value.h"
#include "snapshot_text.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace vorn::report
{
namespace
{

using namespace fixture;

// The register values start at pid << 8, so each thread's are its own: register 5 of pid 10 is
// 2560 + 5 = 2565. A value that lands in the wrong thread is then visible.
fake_task sample_task(int pid, std::string comm, char state = 'S')
{
	fake_task t;
	t.pid = pid;
	t.tgid = pid;
	t.comm = std::move(comm);
	t.state = state;
	t.regs = counting_regs(uint32_t(pid) << 8);
	t.frames = {{0xc2000010u, 0xc0030040u, "__schedule+0x1f0/0x400"},
		    {0xc2000050u, 0xc0030100u, "schedule+0x40/0xa0"}};
	return t;
}

fake_main sample_main(std::vector<fake_task> tasks)
{
	fake_main m;
	m.tasks = std::move(tasks);
	return m;
}

std::string random_bytes(size_t n, unsigned seed)
{
	// A fixed seed gives the same bytes on every run, which the garbage cases rely on: they expect
	// an exact set of issue kinds.
	std::mt19937 rng(seed);
	std::string s(n, '\0');
	for (char &c : s)
		c = char(rng() & 0xff);
	return s;
}

// One row of the table: the regions to parse, the status and issue kinds the report must have, and
// a check for whatever is particular to the case.
struct hostile_case {
	const char *name;
	std::vector<std::pair<std::string, std::string>> regions;
	snapshot_status status;
	std::set<issue_kind> issues; /* exactly these kinds */
	std::function<void(const report &)> check;
};

// The thread's pid is pid + cpu, so cpu_text(0) holds pid 10 and cpu_text(1, 40) holds pid 41; the
// checks use this to tell blocks of one CPU apart.
std::string cpu_text(int cpu, int pid = 10)
{
	return cpu_block_text(cpu, sample_task(pid + cpu, "on_cpu"));
}

/* CPU 0's block with a whole nested block of a fast interrupt inserted
 * after the record "GPR05: <0x...>", in the middle of a line. */
std::string nested_mid_line()
{
	std::string outer = cpu_text(0);
	std::string inner = cpu_text(0, 500);
	size_t at = outer.find("GPR05: <0x");
	// Steps past the closing bracket of the record, so the outer line resumes with its next
	// register right after the inner block.
	at = outer.find('>', at) + 1;
	return outer.substr(0, at) + inner + outer.substr(at);
}

std::string main_with_nested_main()
{
	fake_main outer = sample_main(
		{sample_task(1, "init"), sample_task(2, "kthreadd")});
	std::string text = main_block_text(outer);
	std::string inner =
		main_block_text(sample_main({sample_task(900, "nested")}));
	// The nested block starts where the second thread's status line would, so the first thread's
	// trace has to end there and the second thread must still go to the outer block.
	size_t at = text.find("TASK: [pid 2]");
	return text.substr(0, at) + inner + text.substr(at);
}

std::string main_cut_inside_gpr_line()
{
	std::string text = main_block_text(
		sample_main({sample_task(1, "init"), sample_task(2, "two")}));
	size_t at = text.find("TASK: [pid 2]");
	// The search starts at the second thread, so the first one stays whole. Keeping 5 bytes leaves
	// the text ending in "GPR09", without its colon or value.
	at = text.find("GPR09: <0x", at);
	return text.substr(0, at + 5);
}

std::vector<hostile_case> cases()
{
	std::vector<hostile_case> v;
	v.push_back({"cut_in_the_middle_of_a_register_line",
		     {{"ks_main", main_cut_inside_gpr_line()}},
		     snapshot_status::partial,
		     {issue_kind::cut_line, issue_kind::unclosed},
		     [](const report &r) {
			     ASSERT_EQ(r.mains.size(), 1u);
			     const main_block &m = r.mains[0];
			     EXPECT_FALSE(m.closed);
			     ASSERT_EQ(m.tasks.size(), 2u);
			     EXPECT_TRUE(m.tasks[0].regs.complete());
			     EXPECT_FALSE(m.tasks[1].regs.complete());
			     EXPECT_TRUE(m.tasks[1].regs.has(7));
			     // Register 8 comes before the cut, yet it is not taken: a line that was cut gives
			     // none of its registers, while those of the line before it, up to 7, are kept.
			     EXPECT_FALSE(m.tasks[1].regs.has(8));
		     }});
	// The text ends just before a closing marker, at the start of a line, so no line is cut and
	// the only kind of issue is the missing end.
	v.push_back({"cut_at_a_line_end",
		     {{"ks_0", cpu_text(0).substr(
				       0, cpu_text(0).find("</task on cpu>"))}},
		     snapshot_status::partial,
		     {issue_kind::unclosed},
		     [](const report &r) {
			     ASSERT_EQ(r.cpus.size(), 1u);
			     EXPECT_FALSE(r.cpus[0].closed);
			     EXPECT_FALSE(r.cpus[0].task_closed);
			     ASSERT_TRUE(r.cpus[0].task);
			     EXPECT_TRUE(r.cpus[0].task->regs.complete());
			     /* The block and its task part, at their lines. */
			     ASSERT_EQ(r.issues.size(), 2u);
			     // The inner part is reported before the block around it, so the issues are not in
			     // the order of their lines.
			     EXPECT_EQ(r.issues[0].at.line, 6u);
			     EXPECT_EQ(r.issues[1].at.line, 1u);
		     }});
	v.push_back({"nested_pass_in_the_middle_of_a_line",
		     {{"ks_0", nested_mid_line()}},
		     snapshot_status::complete,
		     {},
		     [](const report &r) {
			     // Blocks are listed in the order they open, so the outer one comes first although
			     // it closes last.
			     ASSERT_EQ(r.cpus.size(), 2u);
			     const cpu_block &outer = r.cpus[0];
			     const cpu_block &inner = r.cpus[1];
			     EXPECT_EQ(outer.depth, 0u);
			     EXPECT_EQ(inner.depth, 1u);
			     EXPECT_TRUE(outer.closed && inner.closed);
			     ASSERT_TRUE(outer.task && inner.task);
			     EXPECT_EQ(outer.task->pid, 10);
			     EXPECT_EQ(inner.task->pid, 500);
			     EXPECT_TRUE(outer.task->regs.complete());
			     EXPECT_TRUE(inner.task->regs.complete());
			     // Register 5 was printed just before the nested block and register 6 just after
			     // it. Both must hold the outer thread's values, 2565 and 2566, and not those of
			     // pid 500.
			     EXPECT_EQ(outer.task->regs.w[5], (10u << 8) + 5);
			     EXPECT_EQ(outer.task->regs.w[6], (10u << 8) + 6);
			     EXPECT_EQ(outer.stack.frames.size(), 2u);
		     }});
	v.push_back({"nested_main_block_between_two_threads",
		     {{"ks_main", main_with_nested_main()}},
		     snapshot_status::complete,
		     {},
		     [](const report &r) {
			     ASSERT_EQ(r.mains.size(), 2u);
			     ASSERT_EQ(r.mains[0].tasks.size(), 2u);
			     EXPECT_EQ(r.mains[0].tasks[1].pid, 2);
			     EXPECT_EQ(r.mains[0].tasks[0].trace.frames.size(),
				       2u);
			     EXPECT_EQ(r.mains[1].depth, 1u);
			     ASSERT_EQ(r.mains[1].tasks.size(), 1u);
			     EXPECT_EQ(r.mains[1].tasks[0].comm, "nested");
		     }});
	{
		// The first load's block stops before its stack and the second load's block for the same
		// CPU follows directly. Unlike a nested pass, the first block never resumes, so it stays
		// unclosed while the second is read whole.
		std::string first = cpu_text(1);
		first.resize(first.find("<stack>"));
		v.push_back({"text_from_two_loads",
			     {{"ks_1", first + cpu_text(1, 40)}},
			     snapshot_status::partial,
			     {issue_kind::unclosed},
			     [](const report &r) {
				     ASSERT_EQ(r.cpus.size(), 2u);
				     EXPECT_FALSE(r.cpus[0].closed);
				     EXPECT_TRUE(r.cpus[1].closed);
				     EXPECT_EQ(r.cpus[1].task->pid, 41);
				     EXPECT_EQ(r.cpus[1].stack.frames.size(),
					       2u);
			     }});
	}
	v.push_back({"garbage_after_a_cold_start",
		     {{"ks_main", random_bytes(8192, 1)},
		      {"ks_0", random_bytes(4096, 2)}},
		     snapshot_status::none,
		     {issue_kind::unparsed, issue_kind::cut_line},
		     [](const report &r) {
			     EXPECT_TRUE(r.cpus.empty());
			     EXPECT_TRUE(r.mains.empty());
			     EXPECT_FALSE(r.issues.empty());
		     }});
	// The line end after the random bytes lets the CPU block begin on a line of its own. The block
	// is read whole, but the garbage before it still makes the snapshot partial.
	v.push_back({"garbage_then_a_snapshot",
		     {{"ks_2", random_bytes(300, 3) + "\n" + cpu_text(2)}},
		     snapshot_status::partial,
		     {issue_kind::unparsed},
		     [](const report &r) {
			     ASSERT_EQ(r.cpus.size(), 1u);
			     EXPECT_TRUE(r.cpus[0].closed);
			     EXPECT_TRUE(r.cpus[0].task->regs.complete());
		     }});
	v.push_back({"cpu_curr_not_set_and_its_blank",
		     {{"ks_0", "The cpu_curr in not setted.\n " + cpu_text(0)}},
		     snapshot_status::complete,
		     {},
		     [](const report &r) {
			     ASSERT_EQ(r.notices.size(), 1u);
			     EXPECT_EQ(r.notices[0].text,
				       "The cpu_curr in not setted.");
			     ASSERT_EQ(r.cpus.size(), 1u);
			     EXPECT_EQ(r.cpus[0].at.line, 2u);
		     }});
	{
		// The printer itself says what it could not get, so each of these becomes a flag in the
		// report. Nothing was lost on the way, and the snapshot counts as complete.
		fake_main m;
		m.tasklist_busy = true;
		m.lsmod_error = true;
		m.time.updating = true;
		v.push_back({"task_list_lock_busy_lsmod_error_time_updating",
			     {{"ks_main", main_block_text(m)}},
			     snapshot_status::complete,
			     {},
			     [](const report &r) {
				     ASSERT_EQ(r.mains.size(), 1u);
				     EXPECT_TRUE(r.mains[0].tasklist_lock_busy);
				     EXPECT_TRUE(r.mains[0].tasks.empty());
				     EXPECT_TRUE(
					     r.mains[0].modules.lsmod_error);
				     EXPECT_TRUE(r.mains[0].time.updating);
				     EXPECT_TRUE(r.mains[0].time.has_stamp);
			     }});
	}
	{
		// The same sentence appears with three chain names, and each has to set its own flag:
		// per-cpu in the CPU block, once in the main block's head and per-task inside the task
		// list.
		std::string cpu =
			"<cpu info cpu_id = 1>\nksnapshot_call_chain : "
			"hook chain per-cpu is held by someone else, "
			"skipped.\n</cpu info cpu_id = 1>\n";
		std::string main =
			"<vorn_snapshot log_size=512>\n"
			"ksnapshot_call_chain : hook chain once is "
			"held by someone else, skipped.\n<task info>\n"
			"ksnapshot_call_chain : hook chain per-task is "
			"held by someone else, skipped.\n</task info>\n";
		v.push_back({"hook_chains_held_by_someone_else",
			     {{"ks_main", main}, {"ks_1", cpu}},
			     snapshot_status::complete,
			     {},
			     [](const report &r) {
				     ASSERT_EQ(r.cpus.size(), 1u);
				     EXPECT_TRUE(r.cpus[0].chain_skipped);
				     ASSERT_EQ(r.mains.size(), 1u);
				     EXPECT_TRUE(r.mains[0].once_chain_skipped);
				     EXPECT_TRUE(
					     r.mains[0].per_task_chain_skipped);
				     // The sentence about the skipped chain must not also be kept as text that the
				     // chain printed.
				     EXPECT_TRUE(r.mains[0].once_text.empty());
			     }});
	}
	v.push_back({"block_of_one_cpu_in_another_cpus_region",
		     {{"ks_3", cpu_text(2)}},
		     snapshot_status::partial,
		     {issue_kind::mismatch},
		     [](const report &r) {
			     ASSERT_EQ(r.cpus.size(), 1u);
			     // The number in the block's marker wins over the region's name; the disagreement
			     // is what the mismatch issue reports.
			     EXPECT_EQ(r.cpus[0].cpu, 2);
		     }});
	// An empty region has no line an issue could point at, so the gap shows only in the partial
	// reasons.
	v.push_back({"an_empty_cpu_region",
		     {{"ks_0", cpu_text(0)}, {"ks_1", ""}},
		     snapshot_status::partial,
		     {},
		     [](const report &r) {
			     ASSERT_EQ(r.partial_reasons.size(), 1u);
			     EXPECT_EQ(r.partial_reasons[0],
				       "region ks_1 holds no block of CPU 1");
		     }});
	// This case names ks_main itself, so inputs() adds no whole main region and the report has
	// nothing to read at all.
	v.push_back({"nothing_written",
		     {{"ks_main", ""}, {"ks_0", ""}},
		     snapshot_status::none,
		     {},
		     [](const report &r) { EXPECT_TRUE(r.issues.empty()); }});
	{
		std::string cpu = cpu_text(0);
		// The two lines go in at the end of the stack, after its own two frames. The frame line
		// must become the third frame, and the interrupt line is kept apart as text.
		size_t at = cpu.find("</stack>");
		cpu.insert(at, "--- interrupt: 500 at do_irq+0x10/0x40\n"
			       "[c1000090] [c0070010] ret_from_except+0x0/0x10 "
			       "(unreliable)\n");
		v.push_back({"host_printer_text_in_a_stack",
			     {{"ks_0", cpu}},
			     snapshot_status::complete,
			     {},
			     [](const report &r) {
				     const host_trace &s = r.cpus[0].stack;
				     ASSERT_EQ(s.frames.size(), 3u);
				     EXPECT_EQ(s.frames[2].symbol,
					       "ret_from_except+0x0/0x10 "
					       "(unreliable)");
				     ASSERT_EQ(s.text.size(), 1u);
				     EXPECT_EQ(s.text[0].text,
					       "--- interrupt: 500 at "
					       "do_irq+0x10/0x40");
			     }});
	}
	{
		fake_dead d;
		d.cpu = 2;
		d.kthread = true;
		d.task = sample_task(33, "kworker/2:1");
		// The three rows come back as three different things: a run of zeros, an unreadable row
		// and a row of values. Row 1 is zero here as well, but its mark as unreadable must win.
		d.rows = {{0, 0, 0, 0}, {0, 0, 0, 0}, {9, 0, 0, 0}};
		d.unreadable_rows = {1};
		v.push_back({"kernel_thread_report_with_an_unreadable_row",
			     {{"ks_2", dead_report_text(d)},
			      {"ks_" + std::to_string(d.collector),
			       cpu_text(d.collector)}},
			     snapshot_status::complete,
			     {},
			     [](const report &r) {
				     ASSERT_EQ(r.dead.size(), 1u);
				     const dead_cpu_report &x = r.dead[0];
				     EXPECT_FALSE(x.has_regs);
				     ASSERT_EQ(x.dump.rows.size(), 3u);
				     EXPECT_EQ(x.dump.rows[0].what,
					       dump_row::zero_run);
				     EXPECT_EQ(x.dump.rows[1].what,
					       dump_row::unreadable);
				     EXPECT_EQ(x.dump.rows[2].w[0], 9u);
			     }});
	}
	{
		/* Inside a block, each nested pass leaves a longer line
		 * start behind. */
		std::string deep, creeping = "<cpu info cpu_id = 9>\n";
		// The blocks in ks_0 open and never close, so they go ever deeper. Those in ks_main close
		// at once but leave one more "x" on the unfinished line each time, which would make a
		// reader that rescans that line slower with every pass.
		for (int i = 0; i < 40000; i++) {
			deep += "<cpu info cpu_id = 0>\n<task on cpu>\n";
			creeping +=
				"x<cpu info cpu_id = 0>\n</cpu info cpu_id = "
				"0>\n";
		}
		v.push_back({"blocks_opened_without_end",
			     {{"ks_0", deep}, {"ks_main", creeping}},
			     snapshot_status::partial,
			     {issue_kind::unexpected, issue_kind::unclosed,
			      issue_kind::unparsed, issue_kind::mismatch},
			     [](const report &r) {
				     /* Only so many are read; the rest are
				      * issues, and the reader ends. */
				     EXPECT_LE(r.cpus.size(), 40000u + 64u);
				     EXPECT_FALSE(r.issues.empty());
			     }});
	}
	return v;
}

void PrintTo(const hostile_case &c, std::ostream *os)
{
	*os << c.name;
}

class hostile : public ::testing::TestWithParam<hostile_case>
{
};

/* The case's regions; a case about CPU regions gets a whole main region
 * beside them, since a snapshot without one is never complete. */
std::vector<region_input> inputs(const hostile_case &c)
{
	// Built once and shared by all cases that bring no main region of their own.
	static const std::string main_text =
		main_block_text(sample_main({sample_task(1, "init")}));
	std::vector<region_input> in;
	bool main = false;
	for (const auto &[name, text] : c.regions) {
		in.push_back({name, text});
		// An empty ks_main counts as present too, which the case "nothing_written" depends on.
		main |= name == "ks_main";
	}
	if (!main)
		in.push_back({"ks_main", main_text});
	return in;
}

TEST_P(hostile, report_says_what_it_could_not_read)
{
	const hostile_case &c = GetParam();
	report r = parse_regions(inputs(c));
	EXPECT_EQ(r.status, c.status) << status_name(r.status);
	std::set<issue_kind> kinds;
	// The set holds each kind once, however many issues share it: a block and its part that are
	// both unclosed still give one kind.
	for (const issue &i : r.issues)
		kinds.insert(i.kind);
	EXPECT_EQ(kinds, c.issues);
	// An ASSERT that fails inside the check leaves only the check, so the JSON and summary below
	// are still tested.
	c.check(r);

	std::string error;
	std::optional<fixture::json_value> json =
		parse_json(to_json(r), &error);
	ASSERT_TRUE(json) << error;
	EXPECT_EQ((*json)["status"].get<std::string>(), status_name(c.status));
	EXPECT_EQ((*json)["issues"].size(), r.issues.size());

	/* Every line of the summary is one the summary wrote. */
	std::string summary = to_summary(r);
	// Only line ends and printable ASCII may appear. A tab, an escape or a byte from 0x80 up
	// fails, whether char is signed or not.
	for (char ch : summary)
		ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f))
			<< int((unsigned char)ch);
}

INSTANTIATE_TEST_SUITE_P(fixtures, hostile, ::testing::ValuesIn(cases()),
			 [](const auto &param_info) {
				 return std::string(param_info.param.name);
			 });

/* Thread names that look like structure: brackets, line ends, markers.
 * The name comes back byte for byte and nothing else changes. */
class hostile_name : public ::testing::TestWithParam<std::string>
{
};

TEST_P(hostile_name, is_never_taken_for_structure)
{
	const std::string comm = GetParam();
	// The kernel keeps a thread name in 16 bytes with its ending NUL, so a longer name could not
	// occur in real text.
	ASSERT_LE(comm.size(), 15u);
	fake_task t = sample_task(42, comm, 'D');
	// The thread stands between two plain ones, so a name that was read as structure would show as
	// a wrong count or a damaged neighbour.
	fake_main m = sample_main(
		{sample_task(1, "init"), t, sample_task(3, "after")});
	fake_dead d;
	d.cpu = 1;
	d.task = sample_task(43, comm);
	d.task.cpu = 1;
	d.rows = {{1, 2, 3, 4}};
	// The name is tried in each place a report can print it: the thread list, a CPU's block and a
	// dead CPU's report, where it is read back twice, as comm and header_comm.
	report r = parse_regions({{"ks_main", main_block_text(m)},
				  {"ks_0", cpu_block_text(0, t)},
				  {"ks_1", dead_report_text(d)}});
	EXPECT_EQ(r.status, snapshot_status::complete);
	ASSERT_TRUE(r.issues.empty()) << r.issues[0].message;
	ASSERT_EQ(r.mains.size(), 1u);
	ASSERT_EQ(r.mains[0].tasks.size(), 3u);
	EXPECT_EQ(r.mains[0].tasks[1].comm, comm);
	EXPECT_EQ(r.mains[0].tasks[1].state, 'D');
	EXPECT_TRUE(r.mains[0].tasks[1].regs.complete());
	EXPECT_EQ(r.mains[0].tasks[2].comm, "after");
	ASSERT_EQ(r.cpus.size(), 1u);
	EXPECT_EQ(r.cpus[0].task->comm, comm);
	ASSERT_EQ(r.dead.size(), 1u);
	EXPECT_EQ(r.dead[0].comm, comm);
	EXPECT_EQ(r.dead[0].header_comm, comm);
	// Some of the names look like a kernel release, so the release read from the dead CPU's report
	// has to be the real one and not part of the name.
	EXPECT_EQ(r.dead[0].release, "5.10.0-vorn");

	std::string summary = to_summary(r);
	EXPECT_NE(summary.find("\"" + printable(comm) + "\""),
		  std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
	names, hostile_name,
	::testing::Values("", "a b #c", "x] [state R] [", "] [state S] [p",
			  "a\nb", "\n</task info>\n", "\n<time>\n", "<stack>",
			  "[cpu 0]\n", ", state R, p", "x 5.10 #1 SMP",
			  "TASK: [pid 1]", "\xff\xfe\x01\x7f", "Call Trace:\n",
			  "</stack>"),
	[](const auto &param_info) {
		/* The name's bytes, readable: letters and digits kept, the
		 * rest as '_', and its place to keep names apart. */
		std::string name =
			"name_" + std::to_string(param_info.index) + "_";
		// The unsigned type matters: isalnum() is undefined for negative values, and some names
		// hold bytes above 0x7f. The second name, "a b #c", gives name_1_a_b__c.
		for (unsigned char c : param_info.param)
			name += isalnum(c) ? char(c) : '_';
		return name;
	});

/* A snapshot cut at every byte: complete only where a whole block ends
 * once the main block is whole (without it a snapshot is never
 * complete), never a crash, and whatever was read before the cut stays
 * read. */
TEST(cut_anywhere, every_prefix_reads_without_trouble)
{
	fake_dead d;
	d.cpu = 1;
	d.task = sample_task(9, "dead");
	d.rows = {{1, 2, 3, 4}, {0, 0, 0, 0}};
	// The main block has to come first: a cut after any later block can then be complete, because
	// the main block is already whole.
	const std::string blocks[] = {
		main_block_text(sample_main({sample_task(1, "a")})),
		cpu_text(0), dead_report_text(d)};
	std::string text;
	std::set<size_t> block_ends;
	for (const std::string &b : blocks) {
		text += b;
		// Each entry is the length of the text up to and including a block, so it can be compared
		// directly with the cut position n. Length 0 is not among them: empty text is not
		// complete.
		block_ends.insert(text.size());
	}
	size_t full_tasks = 0;
	for (size_t n = 0; n <= text.size(); n++) {
		// The region's name belongs to no CPU, so blocks of different CPUs can share it without a
		// mismatch.
		report r = parse_regions({{"any_region", text.substr(0, n)}});
		bool whole = block_ends.count(n) != 0;
		// On failure the message shows up to 40 bytes before the cut and what follows it.
		ASSERT_EQ(r.status == snapshot_status::complete, whole)
			<< n << ": " << text.substr(n > 40 ? n - 40 : 0, 60);
		size_t tasks = r.mains.empty() ? 0 : r.mains[0].tasks.size();
		// The count may stay or grow as the text gets longer but never fall, so a later cut cannot
		// lose a thread that an earlier one had.
		ASSERT_GE(tasks, full_tasks) << n;
		full_tasks = tasks;
	}
	EXPECT_EQ(full_tasks, 1u);
}

/* Random damage to a whole snapshot: the reader always ends, and its
 * JSON always parses. */
TEST(damaged, random_edits_keep_the_output_valid)
{
	std::string base = cpu_text(0) +
			   main_block_text(sample_main(
				   {sample_task(1, "a"), sample_task(2, "b")}));
	std::mt19937 rng(7);
	for (int round = 0; round < 300; round++) {
		std::string s = base;
		int edits = 1 + int(rng() % 8);
		for (int e = 0; e < edits; e++) {
			// The position may equal the size, which lets an insertion append at the end. The
			// other two edits need an existing byte and do nothing there.
			size_t at = rng() % (s.size() + 1);
			switch (rng() % 3) {
			case 0:
				s.insert(at, 1, char(rng() & 0xff));
				break;
			case 1:
				if (at < s.size())
					s.erase(at, 1 + rng() % 40);
				break;
			default:
				if (at < s.size())
					s[at] = "\n<>[]: 0x"[rng() % 9];
			}
		}
		report r = parse_regions({{"ks_0", s}});
		std::string error;
		// Only valid JSON is required here: what the report should say about random damage cannot
		// be known in advance.
		ASSERT_TRUE(parse_json(to_json(r), &error)) << error;
	}
}

/* Every input the fuzzer ever failed on (kept by parser/fuzz/run.sh)
 * passes the fuzzer's checks now. */
class fuzz_failure : public ::testing::TestWithParam<std::string>
{
};

std::vector<std::string> kept_fuzz_inputs()
{
	std::vector<std::string> paths;
	for (const auto &e : std::filesystem::directory_iterator(
		     std::string(VORN_REPORT_FIXTURES) + "/fuzz"))
		if (e.is_regular_file())
			paths.push_back(e.path().string());
	// A directory is listed in no particular order; sorting keeps the order of the tests the same
	// on every machine.
	std::sort(paths.begin(), paths.end());
	return paths;
}

TEST_P(fuzz_failure, passes_the_fuzzers_checks)
{
	std::ifstream in(GetParam(), std::ios::binary);
	ASSERT_TRUE(in) << GetParam();
	std::string data((std::istreambuf_iterator<char>(in)),
			 std::istreambuf_iterator<char>());
	std::string why;
	EXPECT_TRUE(check_fuzz_input(data, &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
	kept, fuzz_failure, ::testing::ValuesIn(kept_fuzz_inputs()),
	[](const auto &param_info) {
		// GoogleTest accepts only letters, digits and underscores in these names and requires each
		// to be unique. A file "a-b.bin" becomes "a_b_bin", so two kept files must not differ only
		// in the bytes replaced here.
		std::string name =
			std::filesystem::path(param_info.param).filename();
		for (char &c : name)
			if (!isalnum((unsigned char)c))
				c = '_';
		return name;
	});

} // namespace
} // namespace vorn::report
