/* The module frame: identity and parameters as modinfo shows them,
 * start-up order and its unwinding, the fast-interrupt installation
 * warnings, and state that starts again with each load. */
#include <string>

#include "core_fixture.h"
#include "ks_params.h"

namespace
{

// Takes r because the warning carries the request's own result: -19 gives "not support -19!", and
// a positive 1 is reported the same way.
const log_line k_request_warning(int r)
{
	return {KS_LOGLEVEL_WARNING, "arch_register_hook_for_kernel : request "
				     "fiq hook not support " +
					     std::to_string(r) + "!\n"};
}
const log_line k_register_warning{KS_LOGLEVEL_WARNING,
				  "register hook not support\n"};
const log_line k_free_warning(int r)
{
	return {KS_LOGLEVEL_WARNING,
		"arch_unregister_hook_for_kernel : free fiq hook not support " +
			std::to_string(r) + "!\n"};
}
const log_line k_unregister_warning{
	KS_LOGLEVEL_WARNING,
	"unregister hook not support, it's ok if fiq not support\n"};

TEST_F(core_test, defaults_load_with_three_full_chains_and_all_regions)
{
	load();
	EXPECT_EQ(log_size, 512u);
	EXPECT_EQ(per_cpu_size, 4u);
	EXPECT_FALSE(compat_force);
	EXPECT_FALSE(enable_dead_info);
	EXPECT_EQ(kdump_offset_start, 0ul);
	EXPECT_EQ(kdump_offset_end, 128ul);
	// chain() follows the list from its head, so these comparisons pin the call order as well as
	// the membership.
	EXPECT_EQ(
		chain(KS_HOOK_ONCE),
		(std::vector<ks_hook_fn>{hook_set_printk_lv, hook_current_time,
					 hook_module_list}));
	EXPECT_EQ(
		chain(KS_HOOK_PER_TASK),
		(std::vector<ks_hook_fn>{hook_softlockup_info,
					 hook_hungtask_info, hook_task_info}));
	EXPECT_EQ(
		chain(KS_HOOK_PER_CPU),
		(std::vector<ks_hook_fn>{hook_set_printk_lv, hook_current_time,
					 hook_on_cpu_task}));
	for (const char *name : {"ks_main", "ks_0", "ks_1", "ks_2", "ks_3"})
		EXPECT_TRUE(has_region(name)) << name;
	EXPECT_TRUE(log_lines().empty());
	EXPECT_NE(sim::installed_fiq_handler(), nullptr);
	EXPECT_EQ(sim::unload_module(), 0);
	EXPECT_EQ(sim::installed_fiq_handler(), nullptr);
	// Checked after the unload: whatever the load allocated, hook nodes included, has to be freed
	// by then.
	EXPECT_EQ(sim::allocator_stats().live_count, 0u);
}

class eight_cpus : public core_test
{
      protected:
	// gtest constructs the fixture before it calls SetUp, so the CPU set is chosen before
	// sim_machine_test::SetUp runs.
	eight_cpus()
	{
		use_cpus("0-7");
	}
};

TEST_F(eight_cpus, defaults_load_with_a_region_in_every_slot)
{
	load();
	// The main region gets what the per-CPU regions leave: 512 - 8 * 4 = 480 KiB, or 491520 bytes.
	EXPECT_EQ(region_bytes("ks_main"), (512u - 8 * 4) * 1024);
	for (uint32_t slot = 0; slot < KS_REGION_SLOTS; slot++)
		EXPECT_GE(get_ks_region_id(slot), 0) << slot;
	snapshot_on(5);
	// rfind with position 0 can match only at the start, so each region must begin with its own
	// CPU's opening tag.
	for (int cpu = 0; cpu < 8; cpu++)
		EXPECT_EQ(region("ks_" + std::to_string(cpu))
				  .rfind("<cpu info cpu_id = " +
						 std::to_string(cpu) + ">\n",
					 0),
			  0u)
			<< cpu;
	/* Eight CPUs fit the table: no CPU is left without a region. */
	EXPECT_EQ(sim::log_count(KS_LOGLEVEL_ERR, ""), 0u);
}

TEST_F(core_test, a_refused_size_fails_the_load_and_leaves_no_node)
{
	EXPECT_EQ(sim::load_module({"per_cpu_size=5"}, 0), -22);
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{
			  {KS_LOGLEVEL_NONE,
			   "register_ks_region : The input parameters do not "
			   "meet requirements: log_size=512 per_cpu_size=5 "
			   "cpu_num=4\n"}}));
	EXPECT_EQ(sim::allocator_stats().live_count, 0u);
	for (uint32_t type = 0; type < KS_HOOK_TYPES; type++)
		EXPECT_TRUE(chain(type).empty());
	// The handler is installed before the regions are sized, as the order of the log lines in the
	// all-four test shows, so a null here means the failed load took it out again.
	EXPECT_EQ(sim::installed_fiq_handler(), nullptr);
	EXPECT_FALSE(sim::module_loaded());
}

TEST_F(core_test, an_offset_out_of_range_is_clamped_through_the_record_writer)
{
	// Both values lie just or far above their limits: 129 becomes 128 and 4096 becomes 1024. The
	// start message comes first in the region although the end is given first here.
	load({"kdump_offset_end=4096 kdump_offset_start=129"});
	EXPECT_EQ(kdump_offset_start, 128ul);
	EXPECT_EQ(kdump_offset_end, 1024ul);
	/* Written before the module's regions exist: into what the store had
	 * selected for the loading CPU. */
	EXPECT_EQ(region(sim::k_store_default_region_name),
		  "kdump_offset_start invalid , set to 128\n"
		  "kdump_offset_end invalid, set to 1024\n");
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(core_test, a_host_without_the_fast_interrupt_still_loads)
{
	// A request fails on any nonzero result, so -19 and 1 both leave no handler and log the same
	// two warnings, yet the load succeeds.
	for (int r : {-19, 1}) {
		sim::clear_log();
		sim::set_request_fiq_result(r);
		// Only the negative round makes the free fail too. With r = 1 the free returns 0, and the
		// unload must log nothing.
		sim::set_free_fiq_result(r < 0 ? r : 0);
		load();
		EXPECT_EQ(sim::installed_fiq_handler(), nullptr);
		EXPECT_EQ(log_lines(),
			  (std::vector<log_line>{k_request_warning(r),
						 k_register_warning}));
		// log_lines() returns everything since the last clear, so the load's warnings must go
		// before the unload's are compared.
		sim::clear_log();
		EXPECT_EQ(sim::unload_module(), 0);
		if (r < 0)
			EXPECT_EQ(log_lines(), (std::vector<log_line>{
						       k_free_warning(r),
						       k_unregister_warning}));
		else
			EXPECT_TRUE(log_lines().empty());
	}
	sim::set_request_fiq_result(0);
	sim::set_free_fiq_result(0);
}

TEST_F(core_test, a_positive_free_result_counts_as_success)
{
	// Unlike a request, a free fails only when negative: 3 gives no warning, where -19 gives two.
	sim::set_free_fiq_result(3);
	load();
	EXPECT_EQ(sim::unload_module(), 0);
	EXPECT_TRUE(log_lines().empty());
	sim::set_free_fiq_result(0);
}

TEST_F(core_test, a_failed_install_and_a_failed_later_step_log_all_four)
{
	sim::set_request_fiq_result(-19);
	sim::set_free_fiq_result(-19);
	// Four CPUs at 4 KiB need 16 KiB, more than the 8 given, so the region step fails. The earlier
	// install failure does not stop start-up, and the unwinding still calls the free, which adds
	// its own two warnings.
	EXPECT_EQ(sim::load_module({"log_size=8"}, 0), -22);
	std::vector<log_line> lines = log_lines();
	// An assertion that ends the test, since the indexing below needs all five lines.
	ASSERT_EQ(lines.size(), 5u);
	EXPECT_EQ(lines[0], k_request_warning(-19));
	EXPECT_EQ(lines[1], k_register_warning);
	EXPECT_EQ(lines[2].first, KS_LOGLEVEL_NONE);
	EXPECT_EQ(lines[3], k_free_warning(-19));
	EXPECT_EQ(lines[4], k_unregister_warning);
	sim::set_request_fiq_result(0);
	sim::set_free_fiq_result(0);
}

TEST_F(core_test, parameters_the_kernel_would_refuse_fail_the_load)
{
	// The value fails while it is parsed, so the parser's message is the only record and start-up
	// never reaches the regions.
	EXPECT_EQ(sim::load_module({"log_size=abc"}, 0), -22);
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{{KS_LOGLEVEL_ERR,
					  "vorn_snapshot: `abc' invalid for "
					  "parameter `log_size'\n"}}));
	EXPECT_FALSE(sim::module_loaded());
	EXPECT_FALSE(has_region("ks_main"));
}

} // namespace
