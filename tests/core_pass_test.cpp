/* The collection pass and its triggers on a simulated machine: the layout
 * of a snapshot block by block (against a golden text), one pass per CPU
 * and load, the task walk, the fast interrupt and the dying state, nested
 * passes, CPUs without a region, CPU 0 not answering, passes during
 * start-up, and a snapshot kept across loads. */
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core_fixture.h"
#include "services.h"
#include "tasks.h"
#include "timeofday.h"

#ifndef VORN_TEST_DATA_DIR
#error "VORN_TEST_DATA_DIR names the folder of the golden texts"
#endif

namespace
{

class pass_test : public core_test
{
      protected:
	void SetUp() override
	{
		core_test::SetUp();
		sim::set_sched_clock(1234567890123ull);
	}

	/* A small fixed machine: a process with three threads, kernel
	 * threads, a D-state thread flagged hung, a soft-locked one, a
	 * zombie and a dead task; one task running on each CPU. */
	void build_fixed_tasks()
	{
		sim::add_process({.comm = "init", .pid = 1});
		sim::add_kernel_thread({.comm = "kthreadd", .pid = 2});
		task_struct *app = sim::add_process({.comm = "app"}, 3);
		sim::add_kernel_thread({.comm = "kworker/0:1", .state = 0x402});
		sim::add_process({.comm = "dd",
				  .state = 0x2,
				  .wait = sim::wait_path::page_cache,
				  .hung = true});
		task_struct *spin = sim::add_process(
			{.comm = "spin", .state = 0, .soft_locked = true});
		sim::add_process(
			{.comm = "defunct", .state = 0, .exit_state = 0x20});
		sim::add_process({.comm = "reaped", .state = 0x80});
		task_struct *ksoftirqd = sim::add_kernel_thread(
			{.comm = "ksoftirqd/1", .state = 0, .cpu = 1});
		task_struct *trigger = sim::add_process(
			{.comm = "trigger", .state = 0, .cpu = 2});
		std::vector<task_struct *> walk = sim::walk_order();
		task_struct *app_thread2 = nullptr;
		for (task_struct *t : walk)
			if (t->tgid == app->tgid && t != app)
				app_thread2 = t;
		spin->cpu = 0;
		app_thread2->state = 0;
		app_thread2->cpu = 3;
		sim::set_current(0, spin);
		sim::set_current(1, ksoftirqd);
		sim::set_current(2, trigger);
		sim::set_current(3, app_thread2);
	}

	static std::string regions_text()
	{
		std::string all;
		for (const char *name :
		     {"ks_main", "ks_0", "ks_1", "ks_2", "ks_3"}) {
			all += "=== ";
			all += name;
			all += " ===\n";
			all += region(name);
		}
		return all;
	}

	static size_t count(const std::string &text, const std::string &part)
	{
		size_t n = 0;
		for (size_t at = text.find(part); at != std::string::npos;
		     at = text.find(part, at + 1))
			n++;
		return n;
	}
};

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

const std::string k_golden_path =
	std::string(VORN_TEST_DATA_DIR) + "/golden_snapshot_4cpu.txt";

/* got is the golden snapshot, line by line, so that a difference shows
 * where it is. */
void expect_golden(const std::string &got)
{
	const std::string want = read_file(k_golden_path);
	ASSERT_FALSE(want.empty()) << "no golden text at " << k_golden_path;
	std::istringstream g(got), w(want);
	std::string gl, wl;
	for (int line = 1; std::getline(w, wl); line++) {
		ASSERT_TRUE(std::getline(g, gl))
			<< "snapshot ends at line " << line;
		ASSERT_EQ(gl, wl) << "line " << line;
	}
	EXPECT_FALSE(std::getline(g, gl)) << "snapshot has more: " << gl;
}

TEST_F(pass_test, golden_snapshot_of_four_cpus_triggered_on_cpu_2)
{
	build_fixed_tasks();
	load();
	snapshot_on(2);
	const std::string got = regions_text();
	if (getenv("VORN_UPDATE_GOLDEN")) {
		std::ofstream(k_golden_path) << got;
		GTEST_SKIP() << "golden text written to " << k_golden_path;
	}
	expect_golden(got);
}

/* A host without the fast interrupt: the installation is refused and
 * logged, the load goes on, and the exported triggers take the whole
 * snapshot, the same text as with it; a fast interrupt then finds no
 * handler and writes nothing. */
TEST_F(pass_test,
       without_the_fast_interrupt_the_triggers_take_the_whole_snapshot)
{
	build_fixed_tasks();
	sim::set_request_fiq_result(-19);
	load();
	EXPECT_EQ(sim::installed_fiq_handler(), nullptr);
	EXPECT_EQ(
		log_lines(),
		(std::vector<log_line>{
			{KS_LOGLEVEL_WARNING,
			 "arch_register_hook_for_kernel : request fiq hook "
			 "not support -19!\n"},
			{KS_LOGLEVEL_WARNING, "register hook not support\n"}}));
	snapshot_on(2);
	const std::string snapshot = regions_text();
	expect_golden(snapshot);

	sim::deliver_fiq(3);
	ASSERT_TRUE(wait_until([] { return sim::fiq_count(3) == 1; }));
	ASSERT_TRUE(sim::quiesce());
	snapshot_on(1, ksnapshot_taskinfo);
	EXPECT_EQ(regions_text(), snapshot);
	sim::set_request_fiq_result(0);
}

TEST_F(pass_test, blocks_stand_in_their_regions_in_layout_order)
{
	build_fixed_tasks();
	load();
	snapshot_on(2);
	for (int cpu = 0; cpu < 4; cpu++) {
		const std::string text = region("ks_" + std::to_string(cpu));
		const std::string open =
			"<cpu info cpu_id = " + std::to_string(cpu) + ">\n";
		const std::string close =
			"</cpu info cpu_id = " + std::to_string(cpu) + ">\n";
		EXPECT_EQ(count(text, open), 1u) << text;
		EXPECT_EQ(text.rfind(open + "<time>\n", 0), 0u) << text;
		size_t time_end =
			text.find("</time>\n<task on cpu>\nTASK: [pid ");
		size_t on_cpu_end = text.find("</task on cpu>\n<stack>\n");
		size_t stack_end = text.find("</stack>\n" + close);
		EXPECT_NE(time_end, std::string::npos) << text;
		EXPECT_LT(time_end, on_cpu_end);
		EXPECT_LT(on_cpu_end, stack_end);
		EXPECT_EQ(stack_end + 9 + close.size(), text.size());
	}
	const std::string main = region("ks_main");
	EXPECT_EQ(main.rfind("<vorn_snapshot log_size=512>\n<time>\n", 0), 0u);
	size_t modules = main.find("</time>\n<module list>\n");
	size_t tasks = main.find("</module list>\n<task info>\n");
	EXPECT_NE(modules, std::string::npos);
	EXPECT_LT(modules, tasks);
	EXPECT_EQ(main.substr(main.size() - 13), "</task info>\n");
	/* The console level was set to 0 by both chains. */
	EXPECT_EQ(sim::console_level(), 0);
}

TEST_F(pass_test, every_thread_but_the_boot_task_is_walked_leader_first)
{
	build_fixed_tasks();
	load();
	snapshot_on(2);
	const std::string main = region("ks_main");
	/* The per-task chain ran for every thread, init_task never. */
	for (task_struct *t : sim::walk_order()) {
		EXPECT_EQ(sim::softlockup_calls(t), 1u) << t->comm;
		EXPECT_EQ(sim::ilockdep_calls(t), 1u) << t->comm;
	}
	EXPECT_EQ(sim::softlockup_calls(sim::init_task()), 0u);
	/* TASK lines in walk order; CPU 0's running task reports itself in
	 * its CPU block instead. */
	size_t at = 0;
	for (task_struct *t : sim::walk_order()) {
		char line[64];
		snprintf(line, sizeof(line), "TASK: [pid %d], [tgid %d], [",
			 t->pid, t->tgid);
		size_t found = main.find(line);
		if (t == sim::current_on(0)) {
			EXPECT_EQ(found, std::string::npos);
			continue;
		}
		ASSERT_NE(found, std::string::npos) << t->comm;
		EXPECT_GT(found, at) << t->comm << " out of walk order";
		at = found;
	}
	EXPECT_EQ(main.find("[pid 0]"), std::string::npos);
}

TEST_F(pass_test, a_second_trigger_in_the_same_load_writes_nothing)
{
	build_fixed_tasks();
	load();
	snapshot_on(2);
	const std::string first = regions_text();
	snapshot_on(1, ksnapshot_taskinfo);
	snapshot_on(0);
	EXPECT_EQ(regions_text(), first);
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(nmi_flag.on(cpu), 1) << cpu;
}

TEST_F(pass_test, a_busy_task_list_lock_stands_in_for_the_threads)
{
	build_fixed_tasks();
	sim::set_tasklist_busy(true);
	load();
	snapshot_on(0);
	const std::string main = region("ks_main");
	EXPECT_NE(
		main.find("</module list>\n<task info>\ntasklist_lock is held "
			  "by someone else.\n</task info>\n"),
		std::string::npos)
		<< main;
	EXPECT_EQ(main.find("TASK:"), std::string::npos);
	EXPECT_EQ(sim::tasklist_puts(), 0u);
}

TEST_F(pass_test, the_fast_interrupt_on_cpu_3_writes_its_region_only)
{
	build_fixed_tasks();
	load();
	sim::deliver_fiq(3);
	ASSERT_TRUE(wait_until([] { return sim::fiq_count(3) == 1; }));
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(region("ks_main"), "");
	for (int cpu : {0, 1, 2})
		EXPECT_EQ(region("ks_" + std::to_string(cpu)), "") << cpu;
	const std::string text = region("ks_3");
	EXPECT_EQ(count(text, "<cpu info cpu_id = 3>\n"), 1u);
	/* The registers are the interrupted frame's, not the task's saved
	 * one. */
	char nip[48];
	snprintf(nip, sizeof(nip), "NIP : <0x%08x>",
		 sim::interrupted_frame(3)->nip);
	EXPECT_NE(text.find(nip), std::string::npos) << text;
	EXPECT_EQ(nmi_flag.on(3), 1);
	EXPECT_EQ(ks_dying_flag.on(3), 0);
	/* Taken again: nothing more. */
	sim::deliver_fiq(3);
	ASSERT_TRUE(wait_until([] { return sim::fiq_count(3) == 2; }));
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(region("ks_3"), text);
}

/* Filled from every CPU's pass at once. */
std::mutex g_dying_lock;
std::vector<std::pair<int, int>> g_dying_seen;

void record_dying(void *)
{
	std::lock_guard<std::mutex> hold(g_dying_lock);
	g_dying_seen.emplace_back(kern_smp_processor_id(), is_ks_dying());
}

TEST_F(pass_test, is_ks_dying_holds_only_inside_the_handlers_pass)
{
	build_fixed_tasks();
	load();
	g_dying_seen.clear();
	on_cpu(0, [] { ks_reg_hook(record_dying, KS_HOOK_PER_CPU); });
	on_cpu(0, [] { EXPECT_EQ(is_ks_dying(), 0); });
	sim::deliver_fiq(0);
	ASSERT_TRUE(wait_until([] { return sim::fiq_count(0) == 1; }));
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(g_dying_seen, (std::vector<std::pair<int, int>>{{0, 1}}));
	/* The main block was written from the handler: the module list
	 * was asked for in the dying state. */
	EXPECT_EQ(sim::last_lsmod_dying(), 1);
	EXPECT_NE(region("ks_main").find("<task info>"), std::string::npos);
	on_cpu(0, [] { EXPECT_EQ(is_ks_dying(), 0); });
	snapshot_on(1);
	EXPECT_EQ(g_dying_seen.size(), 4u);
	for (size_t i = 1; i < g_dying_seen.size(); i++)
		EXPECT_EQ(g_dying_seen[i].second, 0) << g_dying_seen[i].first;
}

TEST_F(pass_test, a_fast_interrupt_in_the_middle_of_a_pass_nests_a_pass)
{
	build_fixed_tasks();
	load();
	/* The third record CPU 2 writes lands after the FIQ's whole pass. */
	sim::arm_fiq(2, SIM_POINT_REGION_WRITE, 3);
	snapshot_on(2);
	const std::string text = region("ks_2");
	EXPECT_EQ(count(text, "<cpu info cpu_id = 2>\n"), 2u) << text;
	EXPECT_EQ(count(text, "</cpu info cpu_id = 2>\n"), 2u);
	/* The inner block stands inside the outer one. */
	size_t inner_open = text.find("<cpu info cpu_id = 2>\n", 1);
	size_t inner_close = text.find("</cpu info cpu_id = 2>\n");
	EXPECT_LT(inner_open, inner_close);
	EXPECT_GT(inner_open, 0u);
	EXPECT_EQ(nmi_flag.on(2), 2);
	EXPECT_EQ(ks_dying_flag.on(2), 0);
}

/* A fast interrupt nested in the handler's own pass, on a hung CPU 1
 * whose current task is a kernel thread (no saved frame): depth 2 in the
 * inner pass, 1 again once its handler has left. Both CPU blocks are in
 * the dying state: the registers and the trace are those of the frame
 * the interrupt saved (the spin it caught), not "No related regs info"
 * and the reporter's own position, which a pass outside it writes. */
TEST_F(pass_test, a_fast_interrupt_nested_in_the_handler_leaves_it_dying)
{
	task_struct *k = sim::add_kernel_thread(
		{.comm = "kworker/1:2", .state = 0, .cpu = 1});
	sim::set_current(1, k);
	load();
	sim::hang(1);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(1); }));
	/* The outer pass's second record lands after the inner pass. */
	sim::arm_fiq(1, SIM_POINT_REGION_WRITE, 2);
	sim::deliver_fiq(1);
	ASSERT_TRUE(wait_until([] { return sim::fiq_count(1) == 2; }));
	ASSERT_TRUE(sim::quiesce());

	const ks_frame *caught = ks_frame_of(sim::interrupted_frame(1));
	ASSERT_EQ(caught->gpr[1], sim::spin_sp(k));
	const std::string dying_block = "<task on cpu>\n" + task_line_of(k) +
					register_block_of(caught) +
					"</task on cpu>\n<stack>\n";
	const std::string text = region("ks_1");
	ASSERT_EQ(count(text, "<cpu info cpu_id = 1>\n"), 2u) << text;
	/* The inner block stands whole after the outer's opening line. */
	EXPECT_EQ(
		text.rfind("<cpu info cpu_id = 1>\n<cpu info cpu_id = 1>\n", 0),
		0u)
		<< text;
	const size_t inner = text.find("<task on cpu>\n");
	const size_t outer = text.find("<task on cpu>\n", inner + 1);
	ASSERT_NE(outer, std::string::npos) << text;
	const size_t inner_close = text.find("</cpu info cpu_id = 1>\n");
	EXPECT_LT(inner, inner_close);
	EXPECT_LT(inner_close, outer);
	for (size_t at : {inner, outer}) {
		EXPECT_EQ(text.substr(at, dying_block.size()), dying_block)
			<< "at " << at << " in " << text;
		char first[40];
		snprintf(first, sizeof(first), "Call Trace:\n[%08x] ",
			 sim::spin_sp(k));
		EXPECT_EQ(text.find(first, at), at + dying_block.size());
	}
	EXPECT_EQ(nmi_flag.on(1), 2);
	EXPECT_EQ(ks_dying_flag.on(1), 0);
}

TEST_F(pass_test, cpu_0_not_answering_leaves_no_main_block)
{
	build_fixed_tasks();
	load();
	sim::hang(0);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(0); }));
	snapshot_on(1);
	EXPECT_EQ(region("ks_main"), "");
	EXPECT_EQ(region("ks_0"), "");
	for (int cpu : {1, 2, 3})
		EXPECT_EQ(count(region("ks_" + std::to_string(cpu)),
				"<cpu info cpu_id = "),
			  1u);
	sim::unhang(0);
	ASSERT_TRUE(sim::quiesce());
	/* The call it missed runs once it answers again. */
	EXPECT_EQ(count(region("ks_0"), "<cpu info cpu_id = 0>\n"), 1u);
}

TEST_F(pass_test,
       a_second_trigger_does_not_wait_for_a_cpu_that_never_took_the_first)
{
	build_fixed_tasks();
	load();
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	snapshot_on(0);
	/* CPU 3 still holds CPU 0's first call. Sending it another would
	 * wait for CPU 3 to take the first, as the kernel's call slot does:
	 * forever, with preemption disabled. */
	for (void (*trigger)(void) : {ksnapshot_info, ksnapshot_taskinfo})
		ASSERT_TRUE(sim::run_on(0, trigger, std::chrono::seconds(2)))
			<< "the second trigger waited for the hung CPU";
	EXPECT_EQ(region("ks_3"), "");
	/* Once CPU 3 answers it runs the call it had, and only that. */
	sim::unhang(3);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(count(region("ks_3"), "<cpu info cpu_id = 3>\n"), 1u);
	EXPECT_EQ(nmi_flag.on(3), 1);
}

class pass_gap_machine : public pass_test
{
      protected:
	pass_gap_machine()
	{
		use_cpus("0-3,9");
	}
};

TEST_F(pass_gap_machine, a_cpu_numbered_9_writes_to_no_region)
{
	load();
	sim::store_readback before = sim::store_read();
	snapshot_on(0);
	sim::store_readback after = sim::store_read();
	EXPECT_FALSE(has_region("ks_9"));
	/* CPU 9's block went to region id -1: counted, nowhere written. */
	EXPECT_GT(after.unplaced_records, before.unplaced_records);
	for (int cpu : {0, 1, 2, 3})
		EXPECT_EQ(count(region("ks_" + std::to_string(cpu)),
				"<cpu info cpu_id = "),
			  1u);
	EXPECT_EQ(region("ks_main").find("cpu_id = 9"), std::string::npos);
	EXPECT_EQ(nmi_flag.on(9), 1);
}

TEST_F(pass_test,
       a_pass_before_the_regions_exist_writes_nowhere_and_does_not_count)
{
	/* Start-up as far as the hooks: the fast-interrupt handler would be
	 * installed, the regions not yet created. */
	on_cpu(0, [] {
		ks_chains_init();
		ASSERT_EQ(register_hook_for_ks_core(), 0);
	});
	sim::store_readback before = sim::store_read();
	on_cpu(0, [] { hook_for_fiq(); });
	sim::store_readback after = sim::store_read();
	EXPECT_EQ(nmi_flag.on(0), 0);
	EXPECT_GT(after.unplaced_records, before.unplaced_records);
	EXPECT_EQ(region(sim::k_store_default_region_name), "");

	on_cpu(0, [] { ASSERT_EQ(register_ks_region(512, 4, false), 0); });
	snapshot_on(0);
	EXPECT_EQ(count(region("ks_0"), "<cpu info cpu_id = 0>\n"), 1u);
	EXPECT_EQ(region("ks_main").rfind("<vorn_snapshot log_size=512>\n", 0),
		  0u);
	on_cpu(0, [] { ks_destroy(); });
}

TEST_F(pass_test, a_chain_held_by_the_interrupted_cpu_is_skipped_not_waited_for)
{
	build_fixed_tasks();
	load();
	/* CPU 0 holds the once chain's write lock (a registration under
	 * way) when the fast interrupt lands there. */
	on_cpu(0, [] {
		kern_rwlock *lock = ksnapshot_handler_list[KS_HOOK_ONCE].lock;
		unsigned long flags = kern_write_lock_irqsave(lock);
		sim::deliver_fiq(0);
		kern_udelay(1); /* an interrupt point: the pass runs here */
		kern_write_unlock_irqrestore(lock, flags);
	});
	ASSERT_TRUE(sim::quiesce());
	const std::string main = region("ks_main");
	EXPECT_NE(
		main.find("<vorn_snapshot log_size=512>\nksnapshot_call_chain "
			  ": hook chain once is held by someone else, "
			  "skipped.\n<task info>\n"),
		std::string::npos)
		<< main;
	EXPECT_NE(main.find("TASK: [pid "), std::string::npos);
	EXPECT_EQ(nmi_flag.on(0), 1);
}

class pass_with_store_file : public pass_test
{
      protected:
	std::string dir_, path_;
	pass_with_store_file()
	{
		char tmpl[] = "/tmp/vorn_pass_XXXXXX";
		dir_ = mkdtemp(tmpl);
		path_ = dir_ + "/store";
		use_store(sim::store_kind::file, path_);
	}
	~pass_with_store_file() override
	{
		std::string cmd = "rm -rf " + dir_;
		EXPECT_EQ(system(cmd.c_str()), 0);
	}
};

TEST_F(pass_with_store_file,
       a_reload_keeps_the_first_snapshot_and_takes_a_new_one)
{
	build_fixed_tasks();
	load();
	snapshot_on(0);
	const std::string first_main = region("ks_main");
	const std::string first_cpu1 = region("ks_1");
	ASSERT_NE(first_main.find("<task info>"), std::string::npos);
	ASSERT_EQ(sim::unload_module(), 0);

	load();
	sim::store_readback rb = sim::store_read();
	ASSERT_TRUE(rb.find("ks_main")->has_previous);
	EXPECT_EQ(rb.find("ks_main")->previous.text, first_main);
	EXPECT_EQ(rb.find("ks_1")->previous.text, first_cpu1);
	EXPECT_EQ(region("ks_main"), "");
	snapshot_on(3);
	EXPECT_EQ(count(region("ks_1"), "<cpu info cpu_id = 1>\n"), 1u);
	EXPECT_EQ(region("ks_main").rfind("<vorn_snapshot log_size=512>\n", 0),
		  0u);
	ASSERT_EQ(sim::unload_module(), 0);

	/* The after-reboot read, from another handle on the same file. */
	std::string error;
	auto readback = sim::store_open_readonly(path_, &error);
	ASSERT_TRUE(readback) << error;
	EXPECT_EQ(readback->find("ks_main")->previous.text, first_main);
}

} // namespace
