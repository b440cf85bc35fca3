/* A whole, well-formed snapshot read back: every value the text holds
 * comes out where it belongs. */
#include <gtest/gtest.h>

#include "snapshot_text.h"
#include "vorn_report/parse.h"

namespace vorn::report
{
namespace
{

using namespace fixture;

// Builds one five-region snapshot as text, parses it, and lets each test check a different part of
// the resulting report. SetUp() runs before every test, so each gets a freshly parsed r_ and none
// depends on another. The fixture helpers turn the fake structs into region text, parse_regions()
// turns that text back into a report, and the tests compare it with the values planted here. A
// value changed in SetUp() or on_cpu() must therefore be changed in the matching expectation too.
struct whole_snapshot : ::testing::Test {
	fake_task on_cpu(int cpu)
	{
		fake_task t;
		t.pid = 100 + cpu;
		t.tgid = 100 + cpu;
		t.comm = "worker/" + std::to_string(cpu);
		t.state = 'R';
		t.cpu = uint32_t(cpu);
		// The bases lie 0x1000 apart, so a register word credited to the wrong CPU shows up: CPU 1
		// starts at 0x2000, CPU 3 at 0x4000.
		t.regs = counting_regs(0x1000u * uint32_t(cpu + 1));
		t.frames = {
			{0xc1000010u, 0xc0010020u, "sim_cpu_spin+0x20/0x40"},
			{0xc1000050u, 0xc0020030u, "do_work+0x10/0x80"}};
		return t;
	}

	void SetUp() override
	{
		fake_main m;
		fake_task a;
		a.pid = 1;
		a.tgid = 1;
		a.comm = "init";
		a.regs = counting_regs(0x5000);
		a.frames = {
			{0xc2000010u, 0xc0030040u, "__schedule+0x1f0/0x400"},
			{0xc2000050u, 0xc0030100u, "schedule+0x40/0xa0"}};
		fake_task b;
		b.pid = 2;
		b.tgid = 2;
		b.comm = "kthreadd";
		// This mode makes the thread read back as regs_kind::no_regs_info, the case of a thread
		// without a register frame.
		b.regs_mode = 1;
		b.frames = {{0xc3000010u, 0xc0040040u, "kthread+0x100/0x140"}};
		fake_task c;
		c.pid = 77;
		// Differs from the pid, unlike in the other tasks, so that swapping the two fields cannot
		// go unnoticed.
		c.tgid = 70;
		c.comm = "dd";
		c.state = 'D';
		c.regs = counting_regs(0x7000);
		c.diagnostics = {hung_task_line(77, "dd", 123, 120)};
		c.frames = {
			{0xc4000010u, 0xc0050050u, "io_schedule+0x10/0x30"}};
		m.tasks = {a, b, c};
		m.once_text = {"client hook: hello from the client"};

		// CPU 3 has no block of its own: its region holds the report collected by CPU 0. The
		// collector's own region, ks_0, has to be in the input as well, or the snapshot would be
		// partial.
		fake_dead d;
		d.cpu = 3;
		d.collector = 0;
		d.task = on_cpu(3);
		d.task.comm = "spinner";
		d.trace = {{0, 0xc0060000u, "sim_cpu_spin+0x8/0x40"}};
		d.rows = {
			{1, 2, 3, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {5, 6, 7, 8}};

		texts_ = {main_block_text(m), cpu_block_text(0, on_cpu(0)),
			  cpu_block_text(1, on_cpu(1)),
			  cpu_block_text(2, on_cpu(2)), dead_report_text(d)};
		std::vector<region_input> in;
		// Names pair with texts_ by index, so both lists must keep the same order and length.
		const char *names[] = {"ks_main", "ks_0", "ks_1", "ks_2",
				       "ks_3"};
		for (size_t i = 0; i < texts_.size(); i++)
			in.push_back({names[i], texts_[i]});
		r_ = parse_regions(in);
	}

	std::vector<std::string> texts_;
	report r_;
};

TEST_F(whole_snapshot, is_complete_with_nothing_left_over)
{
	EXPECT_EQ(r_.status, snapshot_status::complete);
	// The streamed operand is evaluated only when the expectation fails, so issues[0] is not
	// touched while the list is empty.
	EXPECT_TRUE(r_.issues.empty()) << r_.issues[0].message;
	EXPECT_TRUE(r_.partial_reasons.empty());
	// Three and not four, because CPU 3 comes back in dead instead.
	ASSERT_EQ(r_.cpus.size(), 3u);
	ASSERT_EQ(r_.mains.size(), 1u);
	ASSERT_EQ(r_.dead.size(), 1u);
}

TEST_F(whole_snapshot, cpu_blocks_hold_their_task_registers_and_trace)
{
	for (int cpu = 0; cpu < 3; cpu++) {
		const cpu_block &c = r_.cpus[size_t(cpu)];
		EXPECT_EQ(c.cpu, cpu);
		// at.region is an index into the report's regions, which leads from a block back to the
		// region it was read from.
		EXPECT_EQ(r_.regions[size_t(c.at.region)].name,
			  "ks_" + std::to_string(cpu));
		EXPECT_EQ(c.at.line, 1u);
		EXPECT_TRUE(c.closed && c.task_closed && c.stack_closed &&
			    c.time.closed);
		EXPECT_EQ(c.depth, 0u);
		ASSERT_TRUE(c.task);
		EXPECT_EQ(c.task->pid, 100 + cpu);
		EXPECT_EQ(c.task->comm, "worker/" + std::to_string(cpu));
		EXPECT_EQ(c.task->state, 'R');
		EXPECT_EQ(c.task->cpu, uint32_t(cpu));
		ASSERT_EQ(c.task->regs_state, regs_kind::frame);
		EXPECT_TRUE(c.task->regs.complete());
		// Each word holds base plus index, so a shifted or swapped register fails by name: word 2
		// of CPU 1 must be 0x2002.
		for (unsigned w = 0; w < fw_count; w++)
			EXPECT_EQ(c.task->regs.w[w], 0x1000u * (cpu + 1) + w)
				<< frame_word_name(w);
		EXPECT_TRUE(c.stack.call_trace);
		ASSERT_EQ(c.stack.frames.size(), 2u);
		EXPECT_EQ(c.stack.frames[0].sp, 0xc1000010u);
		EXPECT_EQ(c.stack.frames[0].address, 0xc0010020u);
		EXPECT_EQ(c.stack.frames[0].symbol, "sim_cpu_spin+0x20/0x40");
		// Trace lines that are not frames would be kept here.
		EXPECT_TRUE(c.stack.text.empty());
		EXPECT_EQ(c.time.year, 2026);
		EXPECT_EQ(c.time.month, 12);
		EXPECT_EQ(c.time.second, 0);
		EXPECT_EQ(c.time.subsec, 123456);
		EXPECT_EQ(c.time.sched_clock_ns, 987654321u);
		EXPECT_FALSE(c.time.updating);
	}
}

TEST_F(whole_snapshot, main_block_holds_modules_once_text_and_threads)
{
	const main_block &m = r_.mains[0];
	EXPECT_EQ(m.log_size, 512u);
	EXPECT_TRUE(m.closed);
	ASSERT_EQ(m.modules.lines.size(), 3u);
	EXPECT_EQ(m.modules.lines[1].text, "vorn_snapshot          40960  0");
	EXPECT_FALSE(m.modules.lsmod_error);
	ASSERT_EQ(m.once_text.size(), 1u);
	EXPECT_EQ(m.once_text[0].text, "client hook: hello from the client");
	ASSERT_EQ(m.tasks.size(), 3u);

	const task_entry &init = m.tasks[0];
	EXPECT_EQ(init.pid, 1);
	EXPECT_EQ(init.comm, "init");
	// SetUp() sets no state for init, so this is the default of fake_task.
	EXPECT_EQ(init.state, 'S');
	EXPECT_TRUE(init.regs.complete());
	// Words 32, 36 and 43 pin the layout of the frame: from base 0x5000 they read 0x5020, 0x5024
	// and 0x502b.
	EXPECT_EQ(init.regs.w[fw_nip], 0x5000u + 32);
	EXPECT_EQ(init.regs.w[fw_link], 0x5000u + 36);
	EXPECT_EQ(init.regs.w[fw_result], 0x5000u + 43);
	ASSERT_EQ(init.trace.frames.size(), 2u);
	EXPECT_EQ(init.trace.frames[1].symbol, "schedule+0x40/0xa0");

	EXPECT_EQ(m.tasks[1].regs_state, regs_kind::no_regs_info);
	EXPECT_EQ(m.tasks[1].comm, "kthreadd");

	const task_entry &dd = m.tasks[2];
	EXPECT_EQ(dd.pid, 77);
	EXPECT_EQ(dd.tgid, 70);
	EXPECT_EQ(dd.state, 'D');
	ASSERT_EQ(dd.diagnostics.size(), 1u);
	EXPECT_EQ(dd.diagnostics[0].text,
		  "hung task: [pid 77] [dd] blocked for more than 123s "
		  "(timeout 120s)");
	EXPECT_TRUE(m.trailing_text.empty());
	// The one diagnostic line of dd also yields a structured lockup, with 123 and 120 taken from
	// its text.
	ASSERT_EQ(m.lockups.size(), 1u);
	const lockup &l = m.lockups[0];
	EXPECT_EQ(l.kind, lockup_kind::hung_task);
	EXPECT_EQ(l.pid, 77);
	EXPECT_EQ(l.comm, "dd");
	EXPECT_EQ(l.seconds, 123);
	EXPECT_EQ(l.threshold, 120u);
	// The link runs both ways by index: the lockup points at tasks[2], and that task lists
	// lockups[0].
	EXPECT_EQ(l.task, 2);
	EXPECT_EQ(dd.lockups, std::vector<uint32_t>{0});
}

TEST_F(whole_snapshot, dead_cpu_report_holds_context_trace_and_dump)
{
	const dead_cpu_report &d = r_.dead[0];
	EXPECT_EQ(d.cpu, 3);
	EXPECT_EQ(d.collector, 0);
	EXPECT_TRUE(d.closed && d.kern_context_closed && d.regs_closed &&
		    d.stack_closed);
	EXPECT_EQ(d.pid, 103);
	EXPECT_EQ(d.comm, "spinner");
	EXPECT_EQ(d.state, 'R');
	EXPECT_TRUE(d.has_ksp);
	EXPECT_EQ(d.ksp, 0xc1234560u);
	ASSERT_TRUE(d.has_regs);
	EXPECT_TRUE(d.regs.complete());
	for (unsigned w = 0; w < fw_count; w++)
		EXPECT_EQ(d.regs.w[w], 0x4000u + w) << frame_word_name(w);
	EXPECT_EQ(d.header_comm, "spinner");
	EXPECT_EQ(d.header_pid, 103);
	EXPECT_EQ(d.release, "5.10.0-vorn");
	EXPECT_EQ(d.version, "#1 SMP PREEMPT Tue Dec 22 12:00:00 UTC 2026");
	ASSERT_EQ(d.trace.size(), 1u);
	EXPECT_EQ(d.trace[0].address, 0xc0060000u);
	EXPECT_EQ(d.trace[0].symbol, "sim_cpu_spin+0x8/0x40");
	ASSERT_TRUE(d.dump.present);
	EXPECT_EQ(d.dump.begin, 0xc1234560u);
	// Four rows of four 32-bit words, 16 bytes each, counted before folding.
	EXPECT_EQ(d.dump.length, 64u);
	/* The two zero rows are folded into one line. */
	ASSERT_EQ(d.dump.rows.size(), 3u);
	EXPECT_EQ(d.dump.rows[0].what, dump_row::words);
	EXPECT_EQ(d.dump.rows[0].w[3], 4u);
	EXPECT_EQ(d.dump.rows[1].what, dump_row::zero_run);
	// The run carries the address of its first row. It covers 32 bytes from 0xc1234570, so the
	// next row must resume at 0xc1234590.
	EXPECT_EQ(d.dump.rows[1].address, 0xc1234570u);
	EXPECT_EQ(d.dump.rows[2].address, 0xc1234590u);
	EXPECT_EQ(d.dump.rows[2].w[0], 5u);
}

} // namespace
} // namespace vorn::report
