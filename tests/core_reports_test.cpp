/* The reporters: state letters, the register block, the task line and
 * stack, the time block and the module list, each written into a test
 * region on a simulated CPU. */
#include <string>

#include "core_fixture.h"
#include "services.h"
#include "tasks.h"
#include "timeofday.h"

namespace
{

// Each test sets up simulated tasks, clocks or results, runs one reporter and compares the text it
// produced with text built from the same inputs. Most go through written_by(), which runs the
// reporter on CPU 1 unless told otherwise and hands back what that call wrote. The two dying-state
// tests cannot, since that state comes from a fast interrupt: they load the module, interrupt CPU
// 3, wait for the machine to settle and read ks_3. Tests about the running task must make it
// current on the CPU where the reporter will run.
class reporters : public core_test
{
      protected:
	int region_id = -1;

	void SetUp() override
	{
		// A fatal assertion inside the base set-up only leaves that function, so its outcome is
		// checked before a region is created; on failure region_id stays -1.
		core_test::SetUp();
		if (!HasFatalFailure())
			region_id = create_test_region();
	}

	// Several tests call this repeatedly and compare for equality, so the result has to be the
	// text of this one call, not the region's whole content.
	std::string written_by(const std::function<void()> &fn, int cpu = 1)
	{
		return written_into(region_id, fn, cpu);
	}
};

struct state_case {
	int32_t state, exit_state;
	char letter;
};

TEST_F(reporters, state_letter_is_the_highest_bit_of_the_cut_state)
{
	// The state loses the bits above 0x40 before the exit state joins in: 0x402 becomes 0x2 and
	// gives D, 0x80 becomes 0 and gives R, and -1 becomes 0x7f and gives P. The exit state is not
	// cut, so its 0x80 gives I, while 0x100 or the sign bit lies past the last letter and gives
	// '?'.
	const state_case cases[] = {
		{0x0, 0x0, 'R'},
		{0x1, 0x0, 'S'},
		{0x3, 0x0, 'D'},
		{0x4, 0x0, 'T'},
		{0x8, 0x0, 't'},
		{0x1, 0x10, 'X'},
		{0x1, 0x20, 'Z'},
		{0x40, 0x0, 'P'},
		{0x80, 0x0, 'R'},
		{0x0, 0x80, 'I'},
		{0x0, 0x100, '?'},
		{0x402, 0x0, 'D'},
		{0x104, 0x0, 'T'},
		{-1, 0x0, 'P'},
		{0x0, (int32_t)0x80000000, '?'},
	};
	task_struct *t = sim::add_kernel_thread({.comm = "probe"});
	for (const state_case &c : cases) {
		// One task serves all cases, so both fields are written each time; otherwise an exit state
		// would leak into the next case.
		t->state = c.state;
		t->exit_state = c.exit_state;
		EXPECT_EQ(get_task_state(t), c.letter)
			<< std::hex << "state 0x" << c.state << " exit_state 0x"
			<< c.exit_state;
	}
}

TEST_F(reporters, register_block_labels_each_register_it_shows)
{
	pt_regs regs;
	uint32_t *words = reinterpret_cast<uint32_t *>(&regs);
	// Each word holds its own index, so a printed value tells which word was read. NIP must show
	// 0x20, the word after the 32 GPRs, and a label paired with the wrong register shows up as a
	// wrong number.
	for (uint32_t i = 0; i < KS_FRAME_WORDS; i++)
		words[i] = i;
	std::string expected =
		"NIP : <0x00000020> LR: <0x00000024> CTR : <0x00000023> MSR : "
		"<0x00000021>\n"
		"ORIG : <0x00000022> XER : <0x00000025> CCR : <0x00000026> MQ "
		": "
		"<0x00000027>\n"
		"TRAP: <0x00000028> DAR : <0x00000029> DSISR: <0x0000002a> "
		"RESULT: <0x0000002b>\n";
	for (unsigned i = 0; i < 32; i++) {
		char buf[32];
		// Four registers to a line: i = 3 gives (3 + 1) % 4 == 0 and ends the line, and GPR31 ends
		// the last one.
		snprintf(buf, sizeof(buf), "GPR%02u: <0x%08x>%s", i, i,
			 (i + 1) % 4 == 0 ? "\n" : " ");
		expected += buf;
	}
	EXPECT_EQ(written_by([&] { show_task_regs(&regs); }), expected);
	EXPECT_EQ(written_by([] { show_task_regs(nullptr); }),
		  "No related regs info\n");
}

TEST_F(reporters, task_line_and_its_null_cases)
{
	// The task's CPU is 3 while the reporter runs on CPU 1, so the line has to take the number
	// from the task. The pid and tgid are read back from the created task.
	task_struct *t = sim::add_process(
		{.comm = "worker", .state = 0x2, .policy = 1, .cpu = 3});
	char expected[128];
	snprintf(expected, sizeof(expected),
		 "TASK: [pid %d], [tgid %d], [worker] [state D] [policy 1] "
		 "[cpu 3]\n",
		 t->pid, t->tgid);
	EXPECT_EQ(written_by([&] { show_task_info(t); }), expected);

	EXPECT_EQ(written_by([] { show_task_info(nullptr); }), "");
	EXPECT_EQ(written_by([] { hook_task_info(nullptr); }), "");
	// Unlike the two calls above, a null task here is reported in the region's text, and the exact
	// log comparison below shows that it adds no log line.
	EXPECT_EQ(written_by([] { show_task_stack(nullptr, 0); }),
		  "task null\n");
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{
			  {KS_LOGLEVEL_ERR,
			   "show_task_info : Invalid argument!\n"},
			  {KS_LOGLEVEL_ERR,
			   "hook_task_info : Invalid argument!\n"}}));
}

TEST_F(reporters, a_dead_task_gets_a_log_line_instead_of_registers)
{
	// 0x80 marks the task dead to the hook, yet the state letter drops that bit, which is why the
	// line below says R.
	task_struct *t = sim::add_process({.comm = "dying", .state = 0x80});
	std::string text = written_by([&] { hook_task_info(t); });
	EXPECT_NE(text.find("[dying] [state R]"), std::string::npos) << text;
	EXPECT_EQ(text.find("NIP :"), std::string::npos) << text;
	// The register step is skipped altogether, not run with a null frame, which would have left
	// this text.
	EXPECT_EQ(text.find("No related regs info"), std::string::npos);
	EXPECT_NE(text.find("Call Trace:"), std::string::npos) << text;
	EXPECT_EQ(sim::log_count(KS_LOGLEVEL_ERR,
				 "This task is in TASK_DEAD state!\n"),
		  1u);
}

TEST_F(reporters, the_calling_task_gets_nothing_from_the_per_task_hook)
{
	task_struct *t = sim::add_process({.comm = "caller", .state = 0});
	// The CPU here must match the one given to written_by(), or the hook would not see the task as
	// the caller.
	sim::set_current(1, t);
	EXPECT_EQ(written_by([&] { hook_task_info(t); }, 1), "");
	EXPECT_EQ(sim::softlockup_calls(t), 0u);
}

TEST_F(reporters, stack_of_a_sleeping_task_starts_at_its_saved_pointer)
{
	task_struct *t = sim::add_process({.comm = "sleeper"});
	std::vector<sim::laid_frame> frames = sim::saved_frames(t);
	ASSERT_FALSE(frames.empty());
	std::string text = written_by([&] { show_task_stack(t, 0); });
	char first[64];
	snprintf(first, sizeof(first), "Call Trace:\n[%08x] [%08x] ",
		 frames[0].sp, frames[0].lr);
	// rfind() with position 0 can match only at the start, so this is a prefix test.
	EXPECT_EQ(text.rfind(first, 0), 0u) << text;
	EXPECT_NE(text.find(frames.back().function), std::string::npos);
}

TEST_F(reporters, on_cpu_task_without_a_frame_traces_from_its_own_position)
{
	task_struct *k = sim::add_kernel_thread(
		{.comm = "kworker/1:0", .state = 0, .cpu = 1});
	sim::set_current(1, k);
	std::string text = written_by([] { hook_on_cpu_task(nullptr); }, 1);
	std::vector<sim::laid_frame> live = sim::live_frames(k);
	ASSERT_FALSE(live.empty());
	char first[64];
	snprintf(first, sizeof(first), "[%08x] [%08x] ", live[0].sp,
		 live[0].lr);
	char task_line[128];
	snprintf(
		task_line, sizeof(task_line),
		"TASK: [pid %d], [tgid %d], [kworker/1:0] [state R] [policy 0] "
		"[cpu 1]\n",
		k->pid, k->tgid);
	// The prefix runs through the first trace entry, fixing the order of the blocks as well as
	// their content.
	EXPECT_EQ(text.rfind(std::string("<task on cpu>\n") + task_line +
				     "No related regs info\n</task on cpu>\n"
				     "<stack>\nCall Trace:\n" +
				     first,
			     0),
		  0u)
		<< text;
	EXPECT_EQ(text.substr(text.size() - 9), "</stack>\n");
}

/* A user task's saved frame was saved on entry from user space: its gpr1
 * is the user stack pointer, where the kernel's stack printer finds
 * nothing. Outside the dying state the trace starts from the reporter's
 * own position; the frame's registers are still shown as they are. */
TEST_F(reporters, on_cpu_task_with_a_frame_traces_from_its_own_position)
{
	task_struct *u =
		sim::add_process({.comm = "app", .state = 0, .cpu = 1});
	sim::set_current(1, u);
	// Without a saved frame this would repeat the previous test.
	ASSERT_NE(u->thread.regs, nullptr);
	const std::vector<sim::laid_frame> live = sim::live_frames(u);
	ASSERT_FALSE(live.empty());
	std::string text = written_by([] { hook_on_cpu_task(nullptr); }, 1);
	char gpr1[40];
	snprintf(gpr1, sizeof(gpr1), "GPR01: <0x%08x>", u->thread.regs->gpr[1]);
	EXPECT_NE(text.find(gpr1), std::string::npos) << text;
	char first[64];
	snprintf(first, sizeof(first), "<stack>\nCall Trace:\n[%08x] [%08x] ",
		 live[0].sp, live[0].lr);
	// Including the heading ties the match to the first entry of the trace, not to a later one.
	EXPECT_NE(text.find(first), std::string::npos) << text;
	/* Every frame up to the syscall entry. */
	EXPECT_NE(text.find(live.back().function + "+"), std::string::npos);
	EXPECT_EQ(text.substr(text.size() - 9), "</stack>\n");
}

/* In the dying state the trace starts from the frame the fast interrupt
 * saved: on a hung CPU, the spin it was caught in, which the reporter's
 * own position would not show. */
TEST_F(reporters, on_cpu_task_in_the_dying_state_traces_from_the_saved_frame)
{
	task_struct *u =
		sim::add_process({.comm = "app", .state = 0, .cpu = 3});
	sim::set_current(3, u);
	load();
	sim::hang(3);
	// The interrupt must catch the spin itself, so it is sent only once CPU 3 is known to be in
	// it.
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	sim::deliver_fiq(3);
	ASSERT_TRUE(wait_until([] { return sim::fiq_count(3) == 1; }));
	ASSERT_TRUE(sim::quiesce());
	const std::string text = region("ks_3");
	const ks_frame *saved = ks_frame_of(sim::interrupted_frame(3));
	// Confirms that the saved frame really points into the spin before its stack pointer is used
	// as the expected start of the trace.
	ASSERT_EQ(saved->gpr[1], sim::spin_sp(u));
	char first[64];
	snprintf(first, sizeof(first), "<stack>\nCall Trace:\n[%08x] ",
		 sim::spin_sp(u));
	EXPECT_NE(text.find(first), std::string::npos) << text;
	EXPECT_NE(text.find("] sim_cpu_spin+"), std::string::npos) << text;
}

/* A fast interrupt that arrives where the host saved no frame: in the
 * dying state fiq_get_regs() gives null, so the block says "No related
 * regs info" (not the task's own saved frame) and the trace starts from
 * the reporter's own position. */
TEST_F(reporters, on_cpu_task_in_the_dying_state_without_a_frame)
{
	task_struct *u =
		sim::add_process({.comm = "app", .state = 0, .cpu = 3});
	sim::set_current(3, u);
	// The task has a frame of its own, so "No related regs info" below can only mean that it was
	// not used as a fallback.
	ASSERT_NE(u->thread.regs, nullptr);
	load();
	sim::deliver_fiq_without_frame(3);
	ASSERT_TRUE(wait_until([] { return sim::fiq_count(3) == 1; }));
	ASSERT_TRUE(sim::quiesce());
	const std::string text = region("ks_3");
	const std::string block = "<task on cpu>\n" + task_line_of(u) +
				  "No related regs info\n</task on cpu>\n"
				  "<stack>\n" +
				  call_trace_of(sim::live_frames(u)) +
				  "</stack>\n</cpu info cpu_id = 3>\n";
	// Keeps the subtraction in the next check from wrapping when the text is too short.
	ASSERT_GE(text.size(), block.size()) << text;
	EXPECT_EQ(text.substr(text.size() - block.size()), block) << text;
	EXPECT_EQ(text.rfind("<cpu info cpu_id = 3>\n<time>\n", 0), 0u);

	// The pass counted for CPU 3 even without a frame, and the dying mark was taken down again
	// afterwards.
	EXPECT_EQ(nmi_flag.on(3), 1);
	EXPECT_EQ(ks_dying_flag.on(3), 0);
}

struct time_case {
	int64_t sec;
	int32_t usec;
	int result;
	uint64_t clock;
	const char *text;
};

TEST_F(reporters, time_block_formats)
{
	// Only result 1 adds the "Time is updating" line; 6 does not. Microseconds are printed without
	// padding, 42 as "-42". The dates cover a leap day in a century year and a second count beyond
	// the signed 32-bit range, and the largest clock value would show as -1 if printed signed.
	const time_case cases[] = {
		{0, 0, 0, 5,
		 "<time>\n[1970.01.01 00:00:00-0]\nsched_clock : "
		 "5ns\n</time>\n"},
		{0, 42, 1, 7,
		 "<time>\nTime is updating\n[1970.01.01 00:00:00-42]\n"
		 "sched_clock : 7ns\n</time>\n"},
		{951782400, 999999, 6, 18446744073709551615ull,
		 "<time>\n[2000.02.29 00:00:00-999999]\nsched_clock : "
		 "18446744073709551615ns\n</time>\n"},
		{4102444799, 1, 0, 0,
		 "<time>\n[2099.12.31 23:59:59-1]\nsched_clock : "
		 "0ns\n</time>\n"},
	};
	for (const time_case &c : cases) {
		sim::set_time_of_day(c.sec, c.usec, c.result);
		sim::set_sched_clock(c.clock);
		EXPECT_EQ(written_by([] { hook_current_time(nullptr); }),
			  c.text);
	}
}

TEST_F(reporters, module_list_block_and_its_failure)
{
	std::string ok = written_by([] { hook_module_list(nullptr); });
	EXPECT_EQ(ok.rfind("<module list>\nModule ", 0), 0u) << ok;
	EXPECT_NE(ok.find("vorn_snapshot"), std::string::npos);
	EXPECT_EQ(ok.substr(ok.size() - 15), "</module list>\n");
	EXPECT_EQ(sim::last_lsmod_dying(), 0);
	// One negative and one positive result: a check for negative values alone would miss the 1.
	// The block's closing line is still written after the error.
	for (int r : {-5, 1}) {
		sim::set_lsmod_result(r);
		EXPECT_EQ(written_by([] { hook_module_list(nullptr); }),
			  "<module list>\nlsmod error\n</module list>\n");
	}
}

TEST_F(reporters, console_level_and_diagnostics_hooks)
{
	EXPECT_EQ(written_by([] { hook_set_printk_lv(nullptr); }), "");
	EXPECT_EQ(sim::console_level(), 0);
	task_struct *locked = sim::add_process(
		{.comm = "spinner", .state = 0, .soft_locked = true});
	task_struct *hung =
		sim::add_process({.comm = "blocked", .state = 2, .hung = true});
	std::string text = written_by([&] {
		hook_softlockup_info(locked);
		hook_hungtask_info(hung);
		// The null calls come after the real ones in the same run, so the texts and counts checked
		// below belong to the two tasks.
		hook_softlockup_info(nullptr);
		hook_hungtask_info(nullptr);
	});
	EXPECT_NE(text.find("spinner"), std::string::npos) << text;
	EXPECT_NE(text.find("blocked"), std::string::npos) << text;
	EXPECT_EQ(sim::softlockup_calls(locked), 1u);
	EXPECT_EQ(sim::ilockdep_calls(hung), 1u);
}

} // namespace
