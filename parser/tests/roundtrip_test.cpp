/* Round trip on the simulated host: varied machines take a snapshot, the
 * regions are read back and parsed, and the report must agree with what
 * the simulated host knows about every task and CPU: pids, states,
 * registers, traces, and which CPU collected which. */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <filesystem>

#include "command_test.h"
#include "core_fixture.h"
#include "json_value.h"
#include "ks_core.h"
#include "services.h"
#include "tasks.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace
{

using namespace vorn::report;

struct machine_case {
	const char *name;
	const char *cpus;
	size_t threads;
	std::vector<int> hung;
	bool dead_info = false;
	/* Fast interrupts on these CPUs instead of ksnapshot_info(). */
	std::vector<int> fiq;
	int trigger_cpu = 0;
	bool tasklist_busy = false;
};

void PrintTo(const machine_case &c, std::ostream *os)
{
	*os << c.name;
}

class roundtrip : public core_test,
		  public ::testing::WithParamInterface<machine_case>
{
      protected:
	roundtrip()
	{
		use_cpus(GetParam().cpus);
	}

	void build_tasks(size_t threads)
	{
		std::vector<task_struct *> all =
			sim::generate_task_set(threads, 20261222, 4);
		/* Flag a known few, so the diagnostics can be checked. */
		for (size_t i = 0; i < all.size(); i++) {
			sim::set_soft_locked(all[i], i % 11 == 3);
			sim::set_hung(all[i], i % 13 == 5);
			if (i % 11 == 3)
				soft_.insert(all[i]->pid);
			if (i % 13 == 5)
				hung_.insert(all[i]->pid);
		}
		/* Each CPU runs a thread of its own from the set. */
		std::vector<int> cpus = sim::online_cpus();
		for (size_t k = 0; k < cpus.size() && k < all.size(); k++)
			sim::set_current(cpus[k], all[all.size() - 1 - k]);
	}

	report take_and_read()
	{
		std::vector<region_input> in;
		store_ = sim::store_read();
		for (const sim::region_readback &r : store_.regions) {
			region_input i;
			i.name = r.name;
			i.text = r.current.text;
			i.counts_known = true;
			i.dropped_records = r.current.dropped_records;
			i.dropped_bytes = r.current.dropped_bytes;
			i.unfinished_bytes = r.current.unfinished_bytes;
			in.push_back(i);
		}
		return parse_regions(in);
	}

	std::set<int> soft_, hung_;
	sim::store_readback store_;
};

void expect_frame(const frame &f, const pt_regs *regs, const char *what)
{
	ASSERT_TRUE(regs) << what;
	ASSERT_TRUE(f.complete()) << what;
	const uint32_t *w = reinterpret_cast<const uint32_t *>(regs);
	for (unsigned k = 0; k < fw_count; k++)
		EXPECT_EQ(f.w[k], w[k]) << what << " " << frame_word_name(k);
}

void expect_trace(const host_trace &t, const std::vector<sim::laid_frame> &laid,
		  const char *what)
{
	EXPECT_TRUE(t.call_trace) << what;
	EXPECT_TRUE(t.text.empty()) << what;
	ASSERT_EQ(t.frames.size(), laid.size()) << what;
	for (size_t i = 0; i < laid.size(); i++) {
		EXPECT_EQ(t.frames[i].sp, laid[i].sp) << what << " frame " << i;
		EXPECT_EQ(t.frames[i].address, laid[i].lr)
			<< what << " frame " << i;
		EXPECT_EQ(function_of(t.frames[i].symbol), laid[i].function)
			<< what << " frame " << i;
	}
}

void expect_task(const task_entry &e, task_struct *t, const char *what)
{
	EXPECT_EQ(e.pid, t->pid) << what;
	EXPECT_EQ(e.tgid, t->tgid) << what;
	EXPECT_EQ(e.comm, std::string(t->comm)) << what;
	EXPECT_EQ(e.state, char(get_task_state(t))) << what << " " << e.pid;
	EXPECT_EQ(e.policy, t->policy) << what;
	EXPECT_EQ(e.cpu, t->cpu) << what;
}

TEST_P(roundtrip, report_agrees_with_the_simulated_host)
{
	const machine_case &c = GetParam();
	build_tasks(c.threads);
	sim::set_tasklist_busy(c.tasklist_busy);
	std::vector<std::string> args;
	if (c.dead_info)
		args.push_back("enable_dead_info=1");
	load(args);
	if (c.dead_info && c.fiq.empty())
		hold_passes_until(
			int(sim::online_cpus().size() - c.hung.size()));

	for (int cpu : c.hung)
		sim::hang(cpu);
	for (int cpu : c.hung)
		ASSERT_TRUE(
			wait_until([cpu] { return sim::is_spinning(cpu); }));
	if (c.fiq.empty()) {
		snapshot_on(c.trigger_cpu);
	} else {
		for (int cpu : c.fiq)
			sim::deliver_fiq(cpu);
		ASSERT_TRUE(wait_until([&] {
			for (int cpu : c.fiq)
				if (sim::fiq_count(cpu) == 0)
					return false;
			return true;
		}));
		ASSERT_TRUE(sim::quiesce());
	}
	report r = take_and_read();
	sim::set_tasklist_busy(false);
	SCOPED_TRACE(to_summary(r));
	ASSERT_TRUE(r.issues.empty())
		<< issue_kind_name(r.issues[0].kind) << ": "
		<< r.issues[0].message << " line " << r.issues[0].at.line;

	std::vector<int> online = sim::online_cpus();
	std::set<int> answered;
	for (int cpu : online) {
		bool hung = std::count(c.hung.begin(), c.hung.end(), cpu) != 0;
		bool asked = c.fiq.empty() ||
			     std::count(c.fiq.begin(), c.fiq.end(), cpu) != 0;
		if (!hung && asked)
			answered.insert(cpu);
	}

	/* One block for each CPU that answered, in its own region, showing
	 * the task current there. */
	std::set<int> blocks;
	for (const cpu_block &b : r.cpus) {
		EXPECT_TRUE(b.closed);
		EXPECT_EQ(b.depth, 0u);
		EXPECT_EQ(r.regions[size_t(b.at.region)].name,
			  "ks_" + std::to_string(b.cpu));
		EXPECT_TRUE(blocks.insert(b.cpu).second) << "CPU " << b.cpu;
		task_struct *t = sim::current_on(b.cpu);
		ASSERT_TRUE(b.task);
		expect_task(*b.task, t, "task on cpu");
		if (!c.fiq.empty()) {
			/* The frame the fast interrupt saved. */
			expect_frame(b.task->regs,
				     sim::interrupted_frame(b.cpu),
				     "interrupted frame");
		} else if (t->thread.regs) {
			expect_frame(b.task->regs, t->thread.regs,
				     "saved frame");
			/* That frame's gpr1 is the user stack pointer: the
			 * trace starts from the reporter's own position. */
			ASSERT_FALSE(b.stack.frames.empty());
			EXPECT_EQ(b.stack.frames.front().sp, sim::live_sp(t));
		} else {
			EXPECT_EQ(b.task->regs_state, regs_kind::no_regs_info);
		}
		EXPECT_FALSE(b.stack.frames.empty());
	}
	EXPECT_EQ(blocks, answered);

	/* The main block, from CPU 0 only: every thread but the one that ran
	 * the pass, in the order of the task walk. */
	if (!answered.count(0)) {
		EXPECT_TRUE(r.mains.empty());
	} else {
		ASSERT_EQ(r.mains.size(), 1u);
		const main_block &m = r.mains[0];
		EXPECT_TRUE(m.closed);
		EXPECT_EQ(m.log_size, 512u);
		EXPECT_FALSE(m.modules.lines.empty());
		EXPECT_EQ(m.tasklist_lock_busy, c.tasklist_busy);
		std::vector<task_struct *> expected;
		if (!c.tasklist_busy)
			for (task_struct *t : sim::walk_order())
				if (t != sim::current_on(0))
					expected.push_back(t);
		ASSERT_EQ(m.tasks.size(), expected.size());
		std::set<int> with_diagnostics;
		for (size_t i = 0; i < expected.size(); i++) {
			task_struct *t = expected[i];
			const task_entry &e = m.tasks[i];
			expect_task(e, t, "thread");
			if (t->state == KS_TASK_DEAD)
				EXPECT_EQ(e.regs_state, regs_kind::none);
			else if (t->thread.regs)
				expect_frame(e.regs, t->thread.regs, "thread");
			else
				EXPECT_EQ(e.regs_state,
					  regs_kind::no_regs_info);
			/* A task whose stack is gone gets no trace at all. */
			if (sim::stack_base(t) == 0)
				EXPECT_FALSE(e.trace.call_trace);
			else
				expect_trace(e.trace, sim::saved_frames(t),
					     "thread");
			for (const raw_line &d : e.diagnostics)
				with_diagnostics.insert(
					d.text.find("[pid " +
						    std::to_string(t->pid) +
						    "]") != std::string::npos
						? t->pid
						: -1);
		}
		/* Diagnostics stand before the thread they name (the one
		 * that ran the pass has no entry to stand before). */
		std::set<int> flagged;
		for (task_struct *t : expected)
			if (soft_.count(t->pid) || hung_.count(t->pid))
				flagged.insert(t->pid);
		with_diagnostics.erase(-1);
		EXPECT_EQ(with_diagnostics, flagged);
	}

	/* Each hung CPU is reported once, into its own region, by a CPU that
	 * answered, from the task current there. */
	std::set<int> reported;
	for (const dead_cpu_report &d : r.dead) {
		EXPECT_TRUE(d.closed);
		EXPECT_TRUE(reported.insert(d.cpu).second);
		EXPECT_EQ(r.regions[size_t(d.at.region)].name,
			  "ks_" + std::to_string(d.cpu));
		EXPECT_TRUE(answered.count(d.collector)) << d.collector;
		task_struct *t = sim::current_on(d.cpu);
		EXPECT_EQ(d.pid, t->pid);
		EXPECT_EQ(d.comm, std::string(t->comm));
		EXPECT_EQ(d.state, char(get_task_state(t)));
		EXPECT_EQ(d.ksp, uint32_t(t->thread.ksp));
		EXPECT_EQ(d.has_regs, (t->flags & KS_PF_KTHREAD) == 0);
		if (d.has_regs)
			expect_frame(d.regs, t->thread.regs, "dead cpu");
		EXPECT_EQ(d.header_pid, t->pid);
		std::vector<sim::laid_frame> laid = sim::saved_frames(t);
		ASSERT_EQ(d.trace.size(), laid.size());
		for (size_t i = 0; i < laid.size(); i++)
			EXPECT_EQ(d.trace[i].address, laid[i].lr);
		EXPECT_TRUE(d.dump.present);
		EXPECT_EQ(d.dump.length, 128u);
	}
	/* Every hung CPU is reported; a CPU that answered later than a
	 * collector's 1 ms wait (a slow, sanitized build) is reported too,
	 * and wrote its own block besides. */
	std::set<int> expected_dead;
	if (c.dead_info)
		expected_dead.insert(c.hung.begin(), c.hung.end());
	for (int cpu : expected_dead)
		EXPECT_TRUE(reported.count(cpu)) << "CPU " << cpu;
	for (int cpu : reported)
		EXPECT_TRUE(expected_dead.count(cpu) || answered.count(cpu))
			<< "CPU " << cpu;
	if (!c.dead_info) {
		EXPECT_TRUE(reported.empty());
	}

	std::set<int> covered = answered;
	covered.insert(reported.begin(), reported.end());
	bool whole = covered.size() == online.size() && answered.count(0);
	EXPECT_EQ(r.status,
		  whole ? snapshot_status::complete : snapshot_status::partial);
}

INSTANTIATE_TEST_SUITE_P(
	machines, roundtrip,
	::testing::Values(
		machine_case{"four_cpus", "0-3", 60, {}, false, {}, 0, false},
		machine_case{"two_cpus_triggered_on_cpu_1",
			     "0-1",
			     200,
			     {},
			     false,
			     {},
			     1,
			     false},
		machine_case{"gaps_in_the_online_mask",
			     "0,2,5",
			     40,
			     {},
			     false,
			     {},
			     2,
			     false},
		machine_case{"one_cpu", "0", 30, {}, false, {}, 0, false},
		machine_case{"hung_cpu_reported",
			     "0-3",
			     40,
			     {2},
			     true,
			     {},
			     0,
			     false},
		machine_case{"two_hung_cpus_reported",
			     "0-3",
			     40,
			     {1, 3},
			     true,
			     {},
			     0,
			     false},
		machine_case{"hung_cpu_0", "0-3", 40, {0}, true, {}, 1, false},
		machine_case{"hung_cpu_without_dead_info",
			     "0-3",
			     40,
			     {3},
			     false,
			     {},
			     0,
			     false},
		machine_case{"fiq_on_every_cpu",
			     "0-3",
			     40,
			     {},
			     false,
			     {0, 1, 2, 3},
			     0,
			     false},
		machine_case{"fiq_on_cpu_3_alone",
			     "0-3",
			     40,
			     {},
			     false,
			     {3},
			     0,
			     false},
		machine_case{"task_list_lock_busy",
			     "0-1",
			     40,
			     {},
			     false,
			     {},
			     0,
			     true}),
	[](const auto &param_info) {
		return std::string(param_info.param.name);
	});

} // namespace

namespace
{

/* A fast interrupt taken on CPU 0 before its k-th region write of a pass
 * started by ksnapshot_info(): a whole nested pass stands inside the
 * outer one's text, often in the middle of a line. Both are read whole. */
class nested_pass : public core_test,
		    public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(nested_pass, both_passes_are_read_whole)
{
	std::vector<task_struct *> all = sim::generate_task_set(12, 7, 4);
	for (task_struct *t : all) {
		sim::set_soft_locked(t, false);
		sim::set_hung(t, false);
	}
	load();
	sim::arm_fiq(0, SIM_POINT_REGION_WRITE, GetParam());
	snapshot_on(0);
	ASSERT_EQ(sim::fiq_count(0), 1u);

	std::vector<region_input> in;
	sim::store_readback store = sim::store_read();
	for (const sim::region_readback &g : store.regions)
		in.push_back({g.name, g.current.text});
	report r = parse_regions(in);
	SCOPED_TRACE(to_summary(r));
	ASSERT_TRUE(r.issues.empty())
		<< issue_kind_name(r.issues[0].kind) << ": "
		<< r.issues[0].message << " line " << r.issues[0].at.line;
	EXPECT_EQ(r.status, snapshot_status::complete);

	std::vector<const cpu_block *> cpu0;
	for (const cpu_block &b : r.cpus) {
		EXPECT_TRUE(b.closed);
		ASSERT_TRUE(b.task);
		EXPECT_TRUE(b.task->regs_state != regs_kind::frame ||
			    b.task->regs.complete());
		if (b.cpu == 0)
			cpu0.push_back(&b);
	}
	ASSERT_EQ(cpu0.size(), 2u);
	EXPECT_EQ(r.cpus.size(), 5u);
	ASSERT_EQ(r.mains.size(), 2u);
	/* CPU 0 runs its idle task, which the walk never visits. */
	size_t expected = sim::walk_order().size();
	for (const main_block &m : r.mains) {
		EXPECT_TRUE(m.closed);
		EXPECT_EQ(m.tasks.size(), expected);
		for (const task_entry &e : m.tasks)
			EXPECT_TRUE(e.regs_state != regs_kind::frame ||
				    e.regs.complete())
				<< e.pid;
	}
	/* Exactly one of the two stands inside the other. */
	uint32_t depths = 0;
	for (const cpu_block *b : cpu0)
		depths += b->depth;
	for (const main_block &m : r.mains)
		depths += m.depth;
	EXPECT_EQ(depths, 1u);
}

INSTANTIATE_TEST_SUITE_P(at_region_write, nested_pass,
			 ::testing::Values(2u, 4u, 9u, 20u, 37u, 60u, 85u, 120u,
					   300u, 450u),
			 [](const auto &param_info) {
				 return "fiq_before_write_" +
					std::to_string(param_info.param);
			 });

} // namespace

namespace
{

/* The simulator's store file, read by vorn-report after the machine is
 * gone, as after a reboot. */
class store_file_command : public core_test
{
      protected:
	store_file_command()
	{
		dir_ = vorn::report::fixture::make_temp_dir();
		use_store(sim::store_kind::file, dir_ + "/store");
	}
	~store_file_command() override
	{
		std::filesystem::remove_all(dir_);
	}
	std::string dir_;
};

TEST_F(store_file_command, reads_the_snapshot_after_the_machine_is_gone)
{
	sim::generate_task_set(25, 3, 4);
	load({"enable_dead_info=1"});
	hold_passes_until(3);
	sim::hang(1);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(1); }));
	snapshot_on(0);
	size_t threads = sim::walk_order().size();
	sim::unhang(1);
	ASSERT_TRUE(sim::quiesce());
	ASSERT_EQ(sim::unload_module(), 0);
	ASSERT_TRUE(sim::destroy_machine());

	using vorn::report::fixture::run_report;
	vorn::report::fixture::command_result r =
		run_report({"--json", dir_ + "/store"});
	/* CPU 1 wrote its own block after it was reported: complete. */
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::string error;
	auto j = vorn::report::fixture::parse_json(r.out, &error);
	ASSERT_TRUE(j) << error;
	EXPECT_EQ((*j)["issues"].size(), 0u);
	EXPECT_EQ((*j)["counts"]["tasks"].get<int64_t>(), int64_t(threads));
	/* CPU 1, and any CPU slower than the collectors' 1 ms wait. */
	bool one = false;
	for (auto &d : (*j)["unresponsive"])
		if (d["cpu"].get<int64_t>() == 1) {
			one = true;
			EXPECT_EQ(d["region"].get<std::string>(), "ks_1");
		}
	EXPECT_TRUE(one);
	EXPECT_EQ((*j)["cpus"].size(), 4u);
	auto &regions = (*j)["regions"];
	bool counts = false;
	for (auto &g : regions)
		counts |= g["name"].get<std::string>() == "ks_main" &&
			  g["store_counts"]["dropped_records"].get<int64_t>() ==
				  0;
	EXPECT_TRUE(counts);

	r = run_report({dir_ + "/store"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("CPU 1 (collected by CPU "), std::string::npos)
		<< r.out;
}

/* The default 4 KiB per-CPU region with the largest raw-dump offsets:
 * the report of a hung CPU takes some 3 KiB, and when that CPU answers
 * after all its own block does not fit behind it. The store keeps the
 * block up to where the region filled; the reader names the block the
 * full region cut, and what came before it. */
TEST_F(store_file_command, names_the_block_a_full_cpu_region_cut)
{
	/* CPU 3 runs a user thread: the report has its registers too. */
	for (task_struct *t : sim::generate_task_set(25, 3, 4))
		if (t->thread.regs)
			sim::set_current(3, t);
	load({"enable_dead_info=1",
	      "kdump_offset_start=128 kdump_offset_end=1024"});
	hold_passes_until(3);
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	snapshot_on(0);
	sim::unhang(3);
	ASSERT_TRUE(sim::quiesce());
	const sim::store_readback store = sim::store_read();
	const sim::region_readback *ks_3 = store.find("ks_3");
	ASSERT_NE(ks_3, nullptr);
	const sim::region_readback region = *ks_3;
	ASSERT_GT(region.current.dropped_records, 0u) << "the block fitted";
	ASSERT_EQ(sim::unload_module(), 0);
	ASSERT_TRUE(sim::destroy_machine());

	const std::string &text = region.current.text;
	const size_t block = text.find("<cpu info cpu_id = 3>\n");
	ASSERT_NE(block, std::string::npos) << text;
	const int collector = atoi(
		text.c_str() +
		strlen("<cpu info cpu_id = 3, is collecting by cpu_id = "));
	const size_t line =
		1 + std::count(text.begin(), text.begin() + long(block), '\n');
	const std::string want =
		"the store could not keep " +
		std::to_string(region.current.dropped_records) +
		" records (at least " +
		std::to_string(region.current.dropped_bytes) +
		" bytes): the region was full. Cut by it: the block of CPU 3 "
		"(from line " +
		std::to_string(line) + "), which came after CPU " +
		std::to_string(collector) + "'s report of CPU 3 (" +
		std::to_string(block) + " of the " +
		std::to_string(text.size()) + " bytes the region holds)";

	using vorn::report::fixture::run_report;
	vorn::report::fixture::command_result r =
		run_report({"--json", dir_ + "/store"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	std::string error;
	auto j = vorn::report::fixture::parse_json(r.out, &error);
	ASSERT_TRUE(j) << error;
	std::vector<std::string> lost;
	for (auto &is : (*j)["issues"])
		if (is["kind"].get<std::string>() == "lost")
			lost.push_back(is["region"].get<std::string>() + ": " +
				       is["message"].get<std::string>());
	EXPECT_EQ(lost, std::vector<std::string>{"ks_3: " + want});
	r = run_report({dir_ + "/store"});
	EXPECT_NE(r.out.find(": lost: " + want), std::string::npos) << r.out;
}

/* CPU 9 has no region slot: its block goes to region id -1, which the
 * store counts as written to no region. The reader says that text is
 * lost, and the snapshot is partial. */
class store_file_without_a_slot : public store_file_command
{
      protected:
	store_file_without_a_slot()
	{
		use_cpus("0-3,9");
	}
};

TEST_F(store_file_without_a_slot, text_written_to_no_region_makes_it_partial)
{
	sim::generate_task_set(10, 3, 5);
	load();
	snapshot_on(0);
	ASSERT_TRUE(sim::quiesce());
	uint64_t unplaced = sim::store_read().unplaced_records;
	ASSERT_GT(unplaced, 0u);
	ASSERT_EQ(sim::unload_module(), 0);
	ASSERT_TRUE(sim::destroy_machine());

	using vorn::report::fixture::run_report;
	vorn::report::fixture::command_result r =
		run_report({"--json", dir_ + "/store"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	std::string error;
	auto j = vorn::report::fixture::parse_json(r.out, &error);
	ASSERT_TRUE(j) << error;
	EXPECT_EQ((*j)["store"]["written_to_no_region"]["records"]
			  .get<uint64_t>(),
		  unplaced);
	EXPECT_EQ((*j)["issues"].size(), 0u);
	r = run_report({dir_ + "/store"});
	EXPECT_NE(r.out.find("the store counted " + std::to_string(unplaced) +
			     " records ("),
		  std::string::npos)
		<< r.out;
}

} // namespace
