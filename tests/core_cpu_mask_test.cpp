/* The edges of every walk of the online-CPU mask, on machines shaped as
 * boards are: all 32 CPUs with the last one hung, CPU 31 beside CPUs 0 to
 * 3, a 4-CPU board whose nr_cpu_ids is 4 with its last CPU hung, CPU 0
 * offline, and gaps with possible CPUs that never came up. Each walk is
 * seen through what depends on it: the per-CPU counts start-up clears, the
 * CPUs the unresponsive-CPU scan covers, the regions created, and the
 * references a snapshot takes for its cross-CPU calls (the module must not
 * unload while any CPU still holds one). */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "ks_params.h"

namespace
{

struct mask_case {
	const char *name;
	const char *online;
	int nr_cpu_ids; /* 0: one above the highest online CPU */
	int hung;
	int trigger;
};

void PrintTo(const mask_case &c, std::ostream *os)
{
	*os << c.name;
}

class cpu_mask : public core_test,
		 public ::testing::WithParamInterface<mask_case>
{
      protected:
	cpu_mask()
	{
		use_cpus(GetParam().online);
		use_nr_cpu_ids(GetParam().nr_cpu_ids);
	}

	void SetUp() override
	{
		core_test::SetUp();
		cpus = sim::online_cpus();
	}

	void TearDown() override
	{
		sim::clear_act_hooks();
		core_test::TearDown();
	}

	std::vector<int> cpus;

	int lowest() const
	{
		return cpus.front();
	}

	static std::string own_open(int cpu)
	{
		return "<cpu info cpu_id = " + std::to_string(cpu) + ">\n";
	}
};

TEST_P(cpu_mask, start_up_covers_every_online_cpu_and_no_other)
{
	const mask_case &c = GetParam();
	EXPECT_EQ(kern_nr_cpu_ids(),
		  c.nr_cpu_ids ? c.nr_cpu_ids : cpus.back() + 1);

	/* Start-up clears the pass count and the dying depth of every online
	 * CPU, the last one included. */
	on_cpu(lowest(), [&] {
		for (int cpu : cpus) {
			nmi_flag.on(cpu) = 5;
			ks_dying_flag.on(cpu) = 5;
		}
		ASSERT_EQ(vorn_snapshot_init(), 0);
		for (int cpu : cpus) {
			EXPECT_EQ(nmi_flag.on(cpu), 0) << cpu;
			EXPECT_EQ(ks_dying_flag.on(cpu), 0) << cpu;
		}
		vorn_snapshot_exit();
	});
	sim::restore_module_state();

	sim::clear_log();
	load({"enable_dead_info=1"}, lowest());
	EXPECT_EQ(cpu_register_num, (int32_t)cpus.size());
	std::vector<log_line> warnings;
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++) {
		bool online =
			std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
		EXPECT_EQ(has_region("ks_" + std::to_string(cpu)),
			  online && cpu < 8)
			<< cpu;
		if (online && cpu >= 8)
			warnings.push_back(
				{KS_LOGLEVEL_WARNING,
				 "register_ks_region : cpu " +
					 std::to_string(cpu) +
					 " has no region slot, its snapshot "
					 "text is not kept.\n"});
	}
	EXPECT_EQ(log_lines(), warnings);
	/* The main region has what every online CPU's share leaves of
	 * log_size, a CPU without a slot counted too. */
	EXPECT_EQ(region_bytes("ks_main"), (512u - 4u * cpus.size()) << 10);
}

TEST_P(cpu_mask, a_hung_cpu_holds_its_call_and_is_reported_once)
{
	const mask_case &c = GetParam();
	load({"enable_dead_info=1"}, lowest());
	hold_passes_until((int)cpus.size() - 1, lowest());
	/* The CPUs some collector claimed: a compare-and-exchange of
	 * another CPU's flag that found it unseen. */
	std::mutex lock;
	std::vector<int> claimed;
	sim::set_cmpxchg_hook([&](const sim::cmpxchg_call &call) {
		if (call.phase != sim::cmpxchg_phase::after || call.found != 0)
			return;
		for (int cpu = 0; cpu < KS_NR_CPUS; cpu++)
			if (cpu != call.cpu &&
			    call.p ==
				    reinterpret_cast<int *>(
					    &cpuinfo_collect_status.on(cpu))) {
				std::lock_guard<std::mutex> hold(lock);
				claimed.push_back(cpu);
			}
	});
	sim::hang(c.hung);
	ASSERT_TRUE(wait_until([&] { return sim::is_spinning(c.hung); }));
	const sim::store_readback before = sim::store_read();
	snapshot_on(c.trigger);
	const sim::store_readback after = sim::store_read();

	/* One reference per CPU the call went to; all but the hung CPU's
	 * are back. */
	EXPECT_EQ(sim::calls_queued(c.hung), 1);
	EXPECT_EQ(sim::module_refs(), 1);
	EXPECT_EQ(sim::unload_module(), sim::k_module_in_use);

	size_t reports = 0;
	for (int cpu : cpus) {
		if (cpu >= 8)
			continue;
		const std::string text = region("ks_" + std::to_string(cpu));
		reports += count_of(
			text, "<cpu info cpu_id = " + std::to_string(cpu) +
				      ", is collecting by");
		if (cpu == c.hung) {
			EXPECT_EQ(
				text.rfind("<cpu info cpu_id = " +
						   std::to_string(cpu) +
						   ", is collecting by cpu_id "
						   "= ",
					   0),
				0u)
				<< text;
			EXPECT_EQ(count_of(text, "<cpu info cpu_id"), 1u);
		} else {
			EXPECT_EQ(text.rfind(own_open(cpu), 0), 0u) << cpu;
			EXPECT_EQ(count_of(text, "<cpu info cpu_id"), 1u)
				<< cpu;
		}
	}
	/* Exactly the hung CPU is claimed and reported: into its region,
	 * or, numbered 8 or more, into none. */
	sim::set_cmpxchg_hook(nullptr);
	EXPECT_EQ(claimed, std::vector<int>{c.hung});
	EXPECT_EQ(reports, c.hung < 8 ? 1u : 0u);
	if (c.hung >= 8) {
		EXPECT_GT(after.unplaced_records, before.unplaced_records);
	}
	const bool main_block = cpus.front() == 0 && c.hung != 0;
	EXPECT_EQ(region("ks_main").rfind("<vorn_snapshot log_size=512>\n", 0),
		  main_block ? 0u : std::string::npos);

	sim::unhang(c.hung);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(sim::module_refs(), 0);
	if (c.hung < 8) {
		EXPECT_EQ(count_of(region("ks_" + std::to_string(c.hung)),
				   own_open(c.hung)),
			  1u);
	}
	for (int cpu : cpus)
		EXPECT_EQ(nmi_flag.on(cpu), 1) << cpu;
	EXPECT_EQ(sim::unload_module(), 0);
}

INSTANTIATE_TEST_SUITE_P(
	shapes, cpu_mask,
	::testing::Values(
		mask_case{"thirty_two_cpus_the_last_hung", "0-31", 0, 31, 0},
		mask_case{"cpu_31_beside_0_to_3_hung", "0-3,31", 0, 31, 2},
		mask_case{"a_four_cpu_board_its_last_hung", "0-3", 4, 3, 0},
		mask_case{"cpu_0_offline_the_last_hung", "1-3", 4, 3, 1},
		mask_case{"cpu_0_offline_the_first_hung", "1-3", 4, 1, 3},
		mask_case{"gaps_and_possible_cpus_that_never_came_up", "0,2,5",
			  8, 5, 2},
		mask_case{"cpu_0_hung_on_a_board_with_a_gap", "0-3,9", 0, 0,
			  9}),
	[](const auto &param_info) {
		return std::string(param_info.param.name);
	});

} // namespace
