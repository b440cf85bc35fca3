/* The unresponsive-CPU collection on the simulated machine: the clamping
 * of the dump offsets at start-up, which CPUs a snapshot reports, by whom,
 * into which region, with every line of the report in order, and the
 * reference the collector holds on the task while it writes. */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "ks_params.h"
#include "services.h"
#include "stack_area.h"
#include "symbols.h"
#include "tasks.h"

namespace
{

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

std::string open_line(int cpu, int collector)
{
	return fmt("<cpu info cpu_id = %d, is collecting by cpu_id = %d>\n",
		   cpu, collector);
}

std::string close_line(int cpu, int collector)
{
	return fmt("</cpu info cpu_id = %d, is collecting by cpu_id = %d>\n",
		   cpu, collector);
}

/* The raw window for a saved pointer inside a mapped stack, ksp >=
 * start_off, read word by word from the stack. */
void append_dump(std::vector<std::string> &r, uint32_t ksp, uint32_t start_off,
		 uint32_t end_off)
{
	if (ksp == 0)
		return;
	if (start_off == 0 && end_off == 0) {
		r.push_back(fmt(
			"====dump_kernel_stack begin dump 0x%08x,len 0x0:\n",
			ksp));
		return;
	}
	const uint32_t block = ksp & ~(sim::k_thread_size - 1);
	uint32_t begin = (ksp - start_off) & ~15u;
	if (begin < block)
		begin = block;
	uint64_t end = ((uint64_t)ksp + end_off + 15) & ~(uint64_t)15;
	if (end > (uint64_t)block + sim::k_thread_size)
		end = (uint64_t)block + sim::k_thread_size;
	if (end > (uint64_t)begin + 1024)
		end = (uint64_t)begin + 1024;
	const uint32_t len = end > begin ? (uint32_t)(end - begin) : 0;
	r.push_back(fmt("====dump_kernel_stack begin dump 0x%08x,len 0x%x:\n",
			begin, len));
	bool zero_run = false;
	for (uint32_t p = begin; p < begin + len; p += 16) {
		uint32_t w[4] = {0, 0, 0, 0};
		bool readable = true;
		for (int k = 0; k < 4; k++)
			readable =
				sim::peek_stack(p + 4 * k, &w[k]) && readable;
		if (!readable) {
			r.push_back(fmt("%08x: unreadable\n", p));
			zero_run = false;
		} else if (w[0] | w[1] | w[2] | w[3]) {
			r.push_back(fmt("%08x:", p));
			for (uint32_t v : w)
				r.push_back(fmt(" %08x", v));
			r.push_back("\n");
			zero_run = false;
		} else if (!zero_run) {
			r.push_back(fmt("%08x: 0 0 0 0 ...\n", p));
			zero_run = true;
		}
	}
}

/* Every record of the report on cpu by collector for task t, whose state
 * letter is given. */
std::vector<std::string> report_records(int cpu, int collector,
					const task_struct *t, char state,
					uint32_t start_off, uint32_t end_off)
{
	std::vector<std::string> r;
	r.push_back(open_line(cpu, collector));
	r.push_back(fmt("TASK: pid %d, tgid %d, comm %s, state %c, policy %u\n",
			t->pid, t->tgid, t->comm, state, t->policy));
	r.push_back("<deaded core last cpu context>\n");
	r.push_back(fmt("ksp: %08x\n", (uint32_t)t->thread.ksp));
	r.push_back("</deaded core last cpu context>\n");
	if (!(t->flags & sim::k_pf_kthread) && t->thread.regs) {
		const uint32_t *w =
			reinterpret_cast<const uint32_t *>(t->thread.regs);
		r.push_back("<deaded core user regs info>\n");
		for (int k = 0; k < 16; k++)
			r.push_back(fmt("gpr%d : %08x gpr%d : %08x\n", 2 * k,
					w[2 * k], 2 * k + 1, w[2 * k + 1]));
		const char *names[12] = {"nip",	 "msr", "orig_gpr3", "ctr",
					 "link", "xer", "ccr",	     "mq",
					 "trap", "dar", "dsisr",     "result"};
		for (int k = 0; k < 12; k += 2)
			r.push_back(fmt("%s : %08x %s : %08x\n", names[k],
					w[32 + k], names[k + 1], w[33 + k]));
		r.push_back("</deaded core user regs info>\n");
	}
	r.push_back("<stack>\n");
	r.push_back(fmt("CPU:%u PID:%d Comm:%s %s %s\n", t->cpu, t->pid,
			t->comm, sim::k_default_uts_release,
			sim::k_default_uts_version));
	for (const sim::laid_frame &f : sim::saved_frames(t)) {
		const sim::symbol *s = sim::symbol_at(f.lr);
		if (!s)
			break;
		r.push_back(fmt("[<%08x>]%s+0x%x/0x%x\n", f.lr, s->name,
				f.lr - s->address, s->size));
	}
	append_dump(r, (uint32_t)t->thread.ksp, start_off, end_off);
	r.push_back("</stack>\n");
	r.push_back(close_line(cpu, collector));
	return r;
}

std::string joined(const std::vector<std::string> &records)
{
	std::string s;
	for (const std::string &r : records)
		s += r;
	return s;
}

/* The collector named by the first report in text, or -1. */
int collector_in(const std::string &text, int cpu)
{
	std::string head =
		fmt("<cpu info cpu_id = %d, is collecting by cpu_id = ", cpu);
	size_t at = text.find(head);
	if (at == std::string::npos)
		return -1;
	return atoi(text.c_str() + at + head.size());
}

/* Regions of the per-CPU slots, by CPU. */
std::string cpu_region(int cpu)
{
	return "ks_" + std::to_string(cpu);
}

class deadcpu_collect : public core_test
{
      protected:
	/* Loads the module and holds the passes until `answering` CPUs
	 * have marked themselves. */
	void load_answering(const std::vector<std::string> &args, int answering)
	{
		load(args);
		if (HasFatalFailure())
			return;
		hold_passes_until(answering);
	}

	static sim::task_spec user_spec(const std::string &comm,
					unsigned int cpu)
	{
		sim::task_spec s;
		s.comm = comm;
		s.cpu = cpu;
		s.wait = sim::wait_path::poll;
		return s;
	}

	/* Whether any record of the kernel log holds a text of the
	 * unresponsive-CPU collection; the host's own stack and module
	 * printing goes there too and is no concern here. */
	static bool log_mentions_collection()
	{
		for (const log_line &l : log_lines())
			for (const char *part :
			     {"invalid", "is collecting by", "cpu_curr",
			      "deaded", "<stack>", "dump_kernel_stack",
			      "TASK:"})
				if (l.second.find(part) != std::string::npos)
					return true;
		return false;
	}

	/* Every region's text that holds part, by name. */
	static std::vector<std::string> regions_holding(const std::string &part)
	{
		std::vector<std::string> names;
		sim::store_readback rb = sim::store_read();
		for (const sim::region_readback &r : rb.regions)
			if (r.current.text.find(part) != std::string::npos)
				names.push_back(r.name);
		return names;
	}
};

struct clamp_case {
	const char *args;
	unsigned long start, end;
	const char *messages;
};

TEST_F(deadcpu_collect, offsets_above_their_limits_are_clamped_with_a_message)
{
	const clamp_case cases[] = {
		{"kdump_offset_start=128 kdump_offset_end=1024", 128, 1024, ""},
		{"kdump_offset_start=0 kdump_offset_end=0", 0, 0, ""},
		{"kdump_offset_start=129 kdump_offset_end=1024", 128, 1024,
		 "kdump_offset_start invalid , set to 128\n"},
		{"kdump_offset_start=128 kdump_offset_end=1025", 128, 1024,
		 "kdump_offset_end invalid, set to 1024\n"},
		/* The start offset's message comes first, whatever the order
		 * of the arguments. */
		{"kdump_offset_end=1025 kdump_offset_start=129", 128, 1024,
		 "kdump_offset_start invalid , set to 128\n"
		 "kdump_offset_end invalid, set to 1024\n"},
		{"kdump_offset_start=0xffffffff kdump_offset_end=4294967295",
		 128, 1024,
		 "kdump_offset_start invalid , set to 128\n"
		 "kdump_offset_end invalid, set to 1024\n"},
	};
	const struct {
		const char *arg;
		int scanned; /* cpu_register_num */
	} switches[] = {{"enable_dead_info=0", 0}, {"enable_dead_info=1", 4}};
	for (const auto &dead : switches) {
		for (const clamp_case &c : cases) {
			SCOPED_TRACE(std::string(dead.arg) + " " + c.args);
			std::string before =
				region(sim::k_store_default_region_name);
			load({dead.arg, c.args});
			EXPECT_EQ(kdump_offset_start, c.start);
			EXPECT_EQ(kdump_offset_end, c.end);
			/* Written before the module's regions exist: into
			 * what the loading CPU had selected. */
			EXPECT_EQ(region(sim::k_store_default_region_name)
					  .substr(before.size()),
				  c.messages);
			for (const char *own :
			     {"ks_main", "ks_0", "ks_1", "ks_2", "ks_3"})
				EXPECT_EQ(region(own).find("invalid"),
					  std::string::npos);
			EXPECT_EQ(cpu_register_num, dead.scanned);
			EXPECT_TRUE(log_lines().empty());
			ASSERT_EQ(sim::unload_module(), 0);
		}
	}
}

TEST_F(deadcpu_collect, with_the_switch_off_a_hung_cpu_is_not_reported)
{
	load({"kdump_offset_end=2000"});
	sim::hang(3);
	snapshot_on(0);
	EXPECT_EQ(region("ks_3"), "");
	EXPECT_TRUE(regions_holding("is collecting by").empty());
	for (int cpu = 0; cpu < 3; cpu++)
		EXPECT_EQ(count_of(region(cpu_region(cpu)), "<cpu info cpu_id"),
			  1u);
	EXPECT_EQ(region(sim::k_store_default_region_name),
		  "kdump_offset_end invalid, set to 1024\n");
}

TEST_F(deadcpu_collect, when_every_cpu_answers_nothing_is_reported)
{
	load_answering({"enable_dead_info=1"}, 4);
	snapshot_on(2);
	for (int cpu = 0; cpu < 4; cpu++) {
		std::string text = region(cpu_region(cpu));
		EXPECT_EQ(text.rfind(fmt("<cpu info cpu_id = %d>\n", cpu), 0),
			  0u);
		EXPECT_EQ(count_of(text, "<cpu info cpu_id"), 1u) << cpu;
	}
	EXPECT_TRUE(regions_holding("is collecting by").empty());
	EXPECT_EQ(region(sim::k_store_default_region_name), "");
}

struct offsets_case {
	uint32_t start, end;
};

TEST_F(deadcpu_collect, a_hung_cpu_gets_one_report_in_order_from_one_collector)
{
	const offsets_case cases[] = {{0, 128}, {128, 1024}, {0, 0}};
	task_struct *t = sim::add_process(user_spec("stuck_app", 3), 2);
	ASSERT_NE(t->thread.regs, nullptr);
	ASSERT_EQ(t->thread.ksp % 16, 0u);
	const int usage = sim::task_usage(t);
	sim::set_current(3, t);
	for (const offsets_case &c : cases) {
		SCOPED_TRACE(fmt("offsets %u/%u", c.start, c.end));
		load_answering({"enable_dead_info=1",
				fmt("kdump_offset_start=%u kdump_offset_end=%u",
				    c.start, c.end)},
			       3);
		sim::hang(3);
		snapshot_on(0);

		std::string text = region("ks_3");
		int collector = collector_in(text, 3);
		EXPECT_TRUE(collector >= 0 && collector <= 2) << collector;
		EXPECT_EQ(text, joined(report_records(3, collector, t, 'S',
						      c.start, c.end)));
		EXPECT_EQ(count_of(text, "<cpu info cpu_id = 3"), 1u);
		for (int cpu = 0; cpu < 3; cpu++) {
			std::string own = region(cpu_region(cpu));
			EXPECT_EQ(
				own.rfind(fmt("<cpu info cpu_id = %d>\n", cpu),
					  0),
				0u);
			EXPECT_EQ(count_of(own, "is collecting by"), 0u);
		}
		EXPECT_EQ(region(sim::k_store_default_region_name), "");
		EXPECT_FALSE(log_mentions_collection());
		EXPECT_EQ(sim::task_usage(t), usage);

		sim::unhang(3);
		ASSERT_TRUE(sim::quiesce());
		/* Answering late, CPU 3 still writes its own block after
		 * the report. */
		EXPECT_EQ(region("ks_3").substr(0, text.size()), text);
		EXPECT_EQ(region("ks_3").find("<cpu info cpu_id = 3>\n"),
			  text.size());
		ASSERT_EQ(sim::unload_module(), 0);
	}
}

TEST_F(deadcpu_collect, a_kernel_thread_gets_no_register_block)
{
	/* A frame that would show if the flag were not looked at. */
	sim::task_spec spec = user_spec("kthread_regs", 3);
	spec.flags = sim::k_pf_kthread;
	task_struct *flagged = sim::add_process(spec);
	ASSERT_NE(flagged->thread.regs, nullptr);
	struct kthread_case {
		task_struct *task;
		char state;
	};
	const kthread_case cases[] = {{sim::idle_task(3), 'R'}, {flagged, 'S'}};
	for (const kthread_case &c : cases) {
		SCOPED_TRACE(c.task->comm);
		sim::set_current(3, c.task);
		load_answering({"enable_dead_info=1"}, 3);
		sim::hang(3);
		snapshot_on(0);
		std::string text = region("ks_3");
		int collector = collector_in(text, 3);
		EXPECT_EQ(text, joined(report_records(3, collector, c.task,
						      c.state, 0, 128)));
		EXPECT_EQ(text.find("<deaded core user regs info>"),
			  std::string::npos);
		EXPECT_NE(text.find("<stack>\n"), std::string::npos);
		sim::unhang(3);
		ASSERT_TRUE(sim::quiesce());
		ASSERT_EQ(sim::unload_module(), 0);
	}
}

TEST_F(deadcpu_collect, no_current_task_gives_one_line_in_the_collectors_region)
{
	load_answering({"enable_dead_info=1"}, 3);
	sim::set_current(3, nullptr);
	sim::hang(3);
	snapshot_on(0);
	/* The collectors ran their scans with the store's default region
	 * selected, as they found it. */
	EXPECT_EQ(region(sim::k_store_default_region_name),
		  "The cpu_curr in not setted.\n ");
	EXPECT_EQ(region("ks_3"), "");
	EXPECT_TRUE(regions_holding("is collecting by").empty());
	EXPECT_EQ(regions_holding("cpu_curr"),
		  std::vector<std::string>{sim::k_store_default_region_name});
	EXPECT_FALSE(log_mentions_collection());
	sim::set_current(3, sim::idle_task(3));
}

TEST_F(deadcpu_collect, a_second_snapshot_reports_nobody_again)
{
	task_struct *t = sim::add_process(user_spec("stuck_app", 3));
	sim::set_current(3, t);
	load({"enable_dead_info=1"});
	sim::hang(3);
	sim::set_current(2, nullptr);

	/* The fast interrupt on CPU 1 alone: CPU 1 reports CPU 0 and CPU 3,
	 * and finds no task on CPU 2. */
	sim::deliver_fiq(1);
	ASSERT_TRUE(sim::quiesce());
	ASSERT_EQ(sim::fiq_count(1), 1u);
	const std::string first_3 = region("ks_3");
	const std::string first_0 = region("ks_0");
	EXPECT_EQ(first_3, joined(report_records(3, 1, t, 'S', 0, 128)));
	EXPECT_EQ(first_0,
		  joined(report_records(0, 1, sim::init_task(), 'R', 0, 128)));
	EXPECT_EQ(region("ks_2"), "");
	EXPECT_EQ(region(sim::k_store_default_region_name),
		  "The cpu_curr in not setted.\n ");

	/* CPU 3 still hangs and CPU 2 has no task still: neither is looked
	 * at again. CPU 0 and CPU 2, claimed before, now write their own
	 * blocks; CPU 1 has had its pass. */
	sim::set_current(2, sim::idle_task(2));
	const std::string own_1 = region("ks_1");
	snapshot_on(0);
	EXPECT_EQ(region("ks_3"), first_3);
	EXPECT_EQ(region("ks_1"), own_1);
	EXPECT_EQ(region("ks_0").substr(0, first_0.size()), first_0);
	EXPECT_EQ(region("ks_0")
			  .substr(first_0.size())
			  .rfind("<cpu info cpu_id = 0>\n", 0),
		  0u);
	EXPECT_EQ(region("ks_2").rfind("<cpu info cpu_id = 2>\n", 0), 0u);
	EXPECT_EQ(count_of(region("ks_0") + region("ks_2"), "is collecting by"),
		  2u);
	EXPECT_EQ(region(sim::k_store_default_region_name),
		  "The cpu_curr in not setted.\n ");
	EXPECT_EQ(sim::task_usage(t), 1);
}

/* CPUs 0-3 and 9 online: CPU 9 has no slot, and CPUs 4 to 8 never were. */
class deadcpu_gapped : public deadcpu_collect
{
      protected:
	deadcpu_gapped()
	{
		use_cpus("0-3,9");
	}
};

TEST_F(deadcpu_gapped, the_scan_covers_the_cpus_online_at_start_up_by_id)
{
	task_struct *t = sim::add_process(user_spec("stuck_app", 9));
	sim::set_current(9, t);
	load_answering({"enable_dead_info=1"}, 3);
	EXPECT_EQ(cpu_register_num, 5);
	sim::hang(2);
	sim::hang(9);
	const sim::store_readback before = sim::store_read();
	snapshot_on(0);
	const sim::store_readback after = sim::store_read();

	std::string text_2 = region("ks_2");
	int collector_2 = collector_in(text_2, 2);
	EXPECT_TRUE(collector_2 == 0 || collector_2 == 1 || collector_2 == 3)
		<< collector_2;
	EXPECT_EQ(text_2,
		  joined(report_records(2, collector_2, sim::idle_task(2), 'R',
					0, 128)));

	/* CPU 9's report went to no region: the store counts exactly its
	 * records as unplaced, and nothing else. */
	/* Whichever of CPUs 0, 1 and 3 wrote it, the report has the same
	 * records and bytes. */
	const std::vector<std::string> report_9 =
		report_records(9, 0, t, 'S', 0, 128);
	EXPECT_EQ(after.unplaced_records - before.unplaced_records,
		  report_9.size());
	EXPECT_EQ(after.unplaced_bytes - before.unplaced_bytes,
		  joined(report_9).size());

	EXPECT_TRUE(regions_holding("cpu_id = 4").empty());
	EXPECT_EQ(regions_holding("is collecting by"),
		  std::vector<std::string>{"ks_2"});
	EXPECT_EQ(region(sim::k_store_default_region_name), "");
	EXPECT_FALSE(log_mentions_collection());
	EXPECT_EQ(sim::task_usage(t), 1);
}

/* Two CPUs: each is the only possible collector of the other. */
class deadcpu_pair : public deadcpu_collect
{
      protected:
	deadcpu_pair()
	{
		use_cpus("0-1");
	}
};

/* A per-CPU hook: in the first pass it arms the fast interrupt at a given
 * record write of the CPU; in the pass that interrupt nests inside, it
 * reads the reference count of the watched task. */
std::atomic<int> probe_calls;
std::atomic<unsigned int> probe_arm_at;
std::atomic<task_struct *> probe_task;
std::atomic<int> probe_usage;

void reference_probe(void *)
{
	if (probe_calls.fetch_add(1) == 0)
		sim::arm_fiq(kern_smp_processor_id(), SIM_POINT_REGION_WRITE,
			     probe_arm_at.load());
	else if (probe_usage.load() < 0)
		probe_usage.store(sim::task_usage(probe_task.load()));
}

TEST_F(deadcpu_pair, is_held_from_before_the_first_line_to_after_the_last)
{
	task_struct *t = sim::add_process(user_spec("stuck_app", 0));
	sim::set_current(0, t);
	const int usage = sim::task_usage(t);
	const size_t records = report_records(0, 1, t, 'S', 0, 128).size();
	/* After the probe, CPU 1's first write closes its CPU block; the
	 * report follows. */
	struct at_case {
		const char *line;
		unsigned int write;
	};
	const at_case cases[] = {{"opening line", 2},
				 {"TASK line", 3},
				 {"closing line", 1 + (unsigned int)records}};
	for (const at_case &c : cases) {
		SCOPED_TRACE(c.line);
		load({"enable_dead_info=1"});
		int r = -1;
		on_cpu(1, [&] {
			r = ks_reg_hook(reference_probe, KS_HOOK_PER_CPU);
		});
		ASSERT_EQ(r, 0);
		probe_calls = 0;
		probe_arm_at = c.write;
		probe_task = t;
		probe_usage = -1;
		const unsigned long fiqs = sim::fiq_count(1);

		sim::hang(0);
		snapshot_on(1);
		EXPECT_EQ(sim::fiq_count(1), fiqs + 1);
		EXPECT_EQ(probe_usage.load(), usage + 1);
		EXPECT_EQ(region("ks_0"),
			  joined(report_records(0, 1, t, 'S', 0, 128)));
		/* The nested pass wrote a second block of CPU 1. */
		EXPECT_EQ(count_of(region("ks_1"), "<cpu info cpu_id = 1>\n"),
			  2u);
		EXPECT_EQ(sim::task_usage(t), usage);

		sim::unhang(0);
		ASSERT_TRUE(sim::quiesce());
		ASSERT_EQ(sim::unload_module(), 0);
	}
}

/* CPU 1 enters its pass and is held in its CPU block until CPU 0, the
 * collector, has finished its whole pass, scan included. */
std::atomic<bool> slow_arrived;
std::atomic<bool> collector_done;
std::atomic<bool> slow_timed_out;

void slow_pass_probe(void *)
{
	auto deadline =
		std::chrono::steady_clock::now() + std::chrono::seconds(10);
	std::atomic<bool> &until =
		kern_smp_processor_id() == 1 ? collector_done : slow_arrived;
	if (kern_smp_processor_id() == 1)
		slow_arrived = true;
	while (!until.load()) {
		if (std::chrono::steady_clock::now() > deadline) {
			slow_timed_out = true;
			return;
		}
		std::this_thread::yield();
	}
}

TEST_F(deadcpu_pair,
       a_cpu_inside_its_pass_is_not_reported_however_long_it_takes)
{
	load({"enable_dead_info=1"});
	slow_arrived = false;
	collector_done = false;
	slow_timed_out = false;
	int r = -1;
	on_cpu(1, [&] { r = ks_reg_hook(slow_pass_probe, KS_HOOK_PER_CPU); });
	ASSERT_EQ(r, 0);

	on_cpu(0, ksnapshot_info);
	/* CPU 0's pass is over, its scan included; CPU 1 is still inside
	 * its CPU block. */
	EXPECT_EQ(region("ks_1").rfind("<cpu info cpu_id = 1>\n", 0), 0u);
	EXPECT_EQ(region("ks_1").find("</cpu info cpu_id = 1>"),
		  std::string::npos);
	collector_done = true;
	ASSERT_TRUE(sim::quiesce());
	EXPECT_FALSE(slow_timed_out.load());
	EXPECT_TRUE(regions_holding("is collecting by").empty());
	EXPECT_EQ(count_of(region("ks_1"), "<cpu info cpu_id = 1>\n"), 1u);
}

/* ---- scripted interleavings -------------------------------------------- *
 * Each drives one race to the interleaving it is about, through the points
 * where the simulated kernel lets a test act: a CPU's udelay, and the
 * compare-and-exchange on a CPU's flag. */

class deadcpu_scripted : public deadcpu_collect
{
      protected:
	void TearDown() override
	{
		sim::clear_act_hooks();
		deadcpu_collect::TearDown();
	}

	/* The collector that claims CPU 3 stops at its next interrupt point,
	 * in its report, and never says it is complete; its id goes to
	 * *collector. With release_3, CPU 3 answers as soon as it is
	 * claimed. */
	static void stop_the_collector_of_3(std::atomic<int> *collector,
					    bool release_3)
	{
		int *const flag_3 =
			reinterpret_cast<int *>(&cpuinfo_collect_status.on(3));
		sim::set_cmpxchg_hook([=](const sim::cmpxchg_call &c) {
			if (c.p != flag_3 || c.cpu == 3 ||
			    c.phase != sim::cmpxchg_phase::after ||
			    c.found != 0)
				return;
			collector->store(c.cpu);
			sim::hang(c.cpu);
			if (release_3)
				sim::unhang(3);
		});
	}

	/* Every CPU in cpus has opened its own block. */
	static bool blocks_opened(std::initializer_list<int> cpus)
	{
		for (int cpu : cpus)
			if (region(cpu_region(cpu))
				    .find(fmt("<cpu info cpu_id = %d>\n",
					      cpu)) == std::string::npos)
				return false;
		return true;
	}
};

/* A collector waits 1 ms before it scans, so a CPU that answers within
 * that time is not reported. CPU 3 is released while the collectors wait:
 * without the wait it would be claimed while still hung. */
TEST_F(deadcpu_scripted, a_cpu_that_answers_during_the_wait_is_not_reported)
{
	sim::set_current(3, sim::add_process(user_spec("late_app", 3)));
	load({"enable_dead_info=1"});
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	std::atomic<bool> released{false};
	std::atomic<bool> answered{true};
	/* The first collector to wait releases CPU 3; every CPU's wait,
	 * CPU 3's own included, then lasts until all have marked themselves
	 * (each marks before it opens its block), however slow the host. */
	sim::set_udelay_hook([&](int, unsigned long) {
		if (!released.exchange(true))
			sim::unhang(3);
		if (!wait_until([] { return blocks_opened({0, 1, 2, 3}); }))
			answered = false;
	});
	snapshot_on(0);
	EXPECT_TRUE(released.load()) << "no collector waited before its scan";
	EXPECT_TRUE(answered.load());
	EXPECT_TRUE(regions_holding("is collecting by").empty());
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(count_of(region(cpu_region(cpu)), "<cpu info cpu_id"),
			  1u)
			<< cpu;
}

/* The three collectors all reach the claim of CPU 3, which is held there
 * until all have; then they are let go one at a time in a chosen order.
 * Whatever the order, the first to go claims and reports CPU 3, and the
 * others find it claimed. */
TEST_F(deadcpu_scripted, collectors_at_the_claim_of_one_cpu_report_it_once)
{
	task_struct *t = sim::add_process(user_spec("stuck_app", 3));
	sim::set_current(3, t);
	const bool first_arrived_goes_first[] = {true, false};
	for (bool arrival_order : first_arrived_goes_first) {
		SCOPED_TRACE(arrival_order ? "in the order they arrived"
					   : "in the reverse order");
		load_answering({"enable_dead_info=1"}, 3);
		sim::hang(3);
		ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));

		std::mutex lock;
		std::vector<int> arrived;
		std::vector<std::pair<int, int>> found; /* (CPU, value) */
		std::atomic<int> turn{-1};
		int *const flag_3 =
			reinterpret_cast<int *>(&cpuinfo_collect_status.on(3));
		sim::set_cmpxchg_hook([&](const sim::cmpxchg_call &c) {
			if (c.p != flag_3 || c.cpu == 3)
				return;
			if (c.phase == sim::cmpxchg_phase::before) {
				{
					std::lock_guard<std::mutex> hold(lock);
					arrived.push_back(c.cpu);
				}
				wait_until(
					[&] { return turn.load() == c.cpu; });
				return;
			}
			std::lock_guard<std::mutex> hold(lock);
			found.emplace_back(c.cpu, c.found);
		});
		auto count = [&](const auto &v) {
			std::lock_guard<std::mutex> hold(lock);
			return v.size();
		};
		ASSERT_TRUE(sim::run_on_async(0, ksnapshot_info));
		const bool all_there =
			wait_until([&] { return count(arrived) == 3; },
				   std::chrono::milliseconds(5000));
		turn = -2; /* let any late arrival through */
		ASSERT_TRUE(all_there)
			<< count(arrived)
			<< " of 3 collectors reached the claim of CPU 3 "
			   "through the fully ordered compare-and-exchange";
		std::vector<int> order = arrived;
		if (!arrival_order)
			std::reverse(order.begin(), order.end());
		for (size_t i = 0; i < order.size(); i++) {
			turn = order[i];
			ASSERT_TRUE(wait_until(
				[&] { return count(found) == i + 1; }));
		}
		ASSERT_TRUE(sim::quiesce());
		sim::set_cmpxchg_hook(nullptr);

		ASSERT_EQ(found.size(), 3u);
		for (size_t i = 0; i < found.size(); i++) {
			EXPECT_EQ(found[i].first, order[i]);
			if (i == 0)
				EXPECT_EQ(found[i].second, 0) << "claimed";
			else
				EXPECT_NE(found[i].second, 0) << "found taken";
		}
		const std::string text = region("ks_3");
		EXPECT_EQ(text,
			  joined(report_records(3, order[0], t, 'S', 0, 128)));
		sim::unhang(3);
		ASSERT_TRUE(sim::quiesce());
		ASSERT_EQ(sim::unload_module(), 0);
	}
}

/* A fast interrupt during start-up, before the regions exist, runs a pass
 * that does not count; it must not mark its CPU either, or that CPU could
 * never be reported in this load. Nor may that pass scan: its claims and
 * reports would go to no region of this module's. */
TEST_F(deadcpu_scripted, a_fast_interrupt_during_start_up_hides_no_cpu)
{
	task_struct *t = sim::add_process(user_spec("stuck_app", 0));
	sim::set_current(0, t);
	sim::deliver_fiq_on_install(0);
	load({"enable_dead_info=1"});
	ASSERT_EQ(sim::fiq_count(0), 1u) << "taken in the middle of start-up";
	EXPECT_EQ(nmi_flag.on(0), 0) << "that pass does not count";
	EXPECT_EQ(region(sim::k_store_default_region_name), "");

	hold_passes_until(3);
	sim::hang(0);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(0); }));
	snapshot_on(1);
	const std::string text = region("ks_0");
	const int collector = collector_in(text, 0);
	EXPECT_TRUE(collector >= 1 && collector <= 3) << text;
	EXPECT_EQ(text, joined(report_records(0, collector, t, 'S', 0, 128)));
	EXPECT_EQ(region(sim::k_store_default_region_name), "");
	EXPECT_EQ(regions_holding("is collecting by"),
		  std::vector<std::string>{"ks_0"});
}

/* CPU 3's own block, whole: its opening line first, its closing line
 * last, and no line of anyone else's between. */
void expect_own_block_of_3(const std::string &block)
{
	EXPECT_EQ(block.rfind("<cpu info cpu_id = 3>\n", 0), 0u) << block;
	const std::string end = "</cpu info cpu_id = 3>\n";
	ASSERT_GE(block.size(), end.size()) << block;
	EXPECT_EQ(block.substr(block.size() - end.size()), end) << block;
	EXPECT_EQ(count_of(block, "<cpu info cpu_id"), 1u) << block;
	EXPECT_EQ(count_of(block, "is collecting by"), 0u) << block;
}

/* CPU 3 answers just as its report starts: released the moment a
 * collector has claimed it, and that collector goes on only once CPU 3 is
 * either writing its block or waiting. Both texts stay whole in its
 * region, the report first. */
TEST_F(deadcpu_scripted, a_late_cpu_writes_its_block_after_its_report)
{
	task_struct *t = sim::add_process(user_spec("late_app", 3));
	sim::set_current(3, t);
	load_answering({"enable_dead_info=1"}, 3);
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));

	std::atomic<int> collector{-1};
	std::atomic<bool> late_waits{false};
	int *const flag_3 =
		reinterpret_cast<int *>(&cpuinfo_collect_status.on(3));
	sim::set_cmpxchg_hook([&](const sim::cmpxchg_call &c) {
		if (c.p != flag_3 || c.cpu == 3 ||
		    c.phase != sim::cmpxchg_phase::after || c.found != 0)
			return;
		collector = c.cpu;
		sim::unhang(3);
		wait_until([&] {
			return late_waits.load() ||
			       region("ks_3").find("<cpu info cpu_id = 3>\n") !=
				       std::string::npos;
		});
	});
	/* While CPU 3 waits, it waits until the report is complete: however
	 * slow the host is, the wait's bound is not what ends it. */
	sim::set_udelay_hook([&](int cpu, unsigned long) {
		if (cpu != 3)
			return;
		late_waits = true;
		wait_until([&] {
			int by = collector.load();
			return by >= 0 &&
			       region("ks_3").find(close_line(3, by)) !=
				       std::string::npos;
		});
	});
	snapshot_on(0);
	ASSERT_TRUE(wait_until([] {
		return region("ks_3").find("</cpu info cpu_id = 3>\n") !=
		       std::string::npos;
	}));
	ASSERT_TRUE(sim::quiesce());

	const int by = collector.load();
	ASSERT_TRUE(by >= 0 && by <= 2) << by;
	const std::string report =
		joined(report_records(3, by, t, 'S', 0, 128));
	const std::string text = region("ks_3");
	ASSERT_GE(text.size(), report.size()) << text;
	EXPECT_EQ(text.substr(0, report.size()), report);
	expect_own_block_of_3(text.substr(report.size()));
}

/* The collector dies right after its claim. CPU 3 waits for the report no
 * longer than its bound, then writes its block: nothing is writing into
 * its region any more. Should the collector come back after all, its
 * report follows the block, whole. */
TEST_F(deadcpu_scripted, a_late_cpu_does_not_wait_for_ever_for_a_dead_collector)
{
	task_struct *t = sim::add_process(user_spec("late_app", 3));
	sim::set_current(3, t);
	load_answering({"enable_dead_info=1"}, 3);
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));

	std::atomic<int> collector{-1};
	stop_the_collector_of_3(&collector, true);
	ASSERT_TRUE(sim::run_on_async(0, ksnapshot_info));
	/* The wait is 10,000 steps of a 10 us udelay: about 100 ms, longer
	 * on a host so loaded that each step waits for a time slice, never
	 * near this time-out unless the wait has no bound. */
	ASSERT_TRUE(wait_until(
		[] {
			return region("ks_3").find(
				       "</cpu info cpu_id = 3>\n") !=
			       std::string::npos;
		},
		std::chrono::milliseconds(60000)))
		<< "CPU 3 waited for its dead collector without end";
	const int by = collector.load();
	ASSERT_TRUE(by >= 0 && by <= 2) << by;
	ASSERT_TRUE(wait_until([by] { return sim::is_spinning(by); }));
	const std::string block = region("ks_3");
	expect_own_block_of_3(block);

	sim::set_cmpxchg_hook(nullptr);
	sim::unhang(by);
	ASSERT_TRUE(sim::quiesce());
	const std::string text = region("ks_3");
	EXPECT_EQ(text, block + joined(report_records(3, by, t, 'S', 0, 128)));
}

/* The collector dies right after its claim, and CPU 3 then takes three
 * fast interrupts. Each pass marks CPU 3 again and finds it claimed, but
 * the wait for the report is spent once in the load: the first pass waits
 * its whole bound and writes the block, the next two neither wait nor
 * write. Counted in the wait's steps, not timed. */
TEST_F(deadcpu_scripted, a_dead_collector_costs_one_wait_per_load_not_per_pass)
{
	task_struct *t = sim::add_process(user_spec("late_app", 3));
	sim::set_current(3, t);
	load_answering({"enable_dead_info=1"}, 3);
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));

	std::atomic<int> collector{-1};
	stop_the_collector_of_3(&collector, false);
	std::atomic<unsigned> steps{0};
	std::atomic<unsigned> scans{0};
	sim::set_udelay_hook([&](int cpu, unsigned long usecs) {
		if (cpu == 3 && usecs == 10)
			steps++;
		else if (cpu == 3 && usecs == 1000)
			scans++;
	});
	ASSERT_TRUE(sim::run_on_async(0, ksnapshot_info));
	ASSERT_TRUE(wait_until([&] {
		int by = collector.load();
		return by >= 0 && sim::is_spinning(by);
	}));

	std::vector<unsigned> waited;
	for (unsigned long fiq = 1; fiq <= 3; fiq++) {
		const unsigned before = steps.load();
		sim::deliver_fiq(3);
		ASSERT_TRUE(wait_until([&] { return sim::fiq_count(3) == fiq; },
				       std::chrono::milliseconds(60000)));
		ASSERT_TRUE(sim::quiesce(std::chrono::milliseconds(60000)));
		waited.push_back(steps.load() - before);
	}
	EXPECT_EQ(waited, (std::vector<unsigned>{10000, 0, 0}));
	EXPECT_EQ(scans.load(), 1u) << "one full pass";
	expect_own_block_of_3(region("ks_3"));
	EXPECT_EQ(nmi_flag.on(3), 1);

	/* The call CPU 3 held runs once it answers, and waits no more. */
	sim::unhang(3);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(steps.load(), 10000u);
	sim::set_cmpxchg_hook(nullptr);
	const int by = collector.load();
	const std::string block = region("ks_3");
	sim::unhang(by);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(region("ks_3"),
		  block + joined(report_records(3, by, t, 'S', 0, 128)));
}

} // namespace
