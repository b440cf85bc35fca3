/* The built-in hook set: what start-up puts on each chain, and for an
 * allocation failing at each step the messages in order, the result, what
 * stands on the chains and that the unwinding leaves no node behind. */
#include <string>

#include "core_fixture.h"

namespace
{

// Failures are logged from the inside out, so this line, from the allocation itself, opens the log
// of each case. Step 2, for instance, expects this line, the one naming hook_current_time, then
// once_group and shared_failed.
const log_line kmalloc_failed{KS_LOGLEVEL_ERR,
			      "ks_reg_hook : kmalloc failed!\n"};

log_line err(const std::string &text)
{
	return {KS_LOGLEVEL_ERR, text};
}

const log_line once_group =
	err("shared_register_hook_for_ks_core : register_hook_once failed.\n");
const log_line per_task_group =
	err("shared_register_hook_for_ks_core : register_hook_per_task "
	    "failed.\n");
const log_line per_cpu_group = err(
	"shared_register_hook_for_ks_core : register_hook_per_cpu failed.\n");
// Closes the log for steps 1 to 8. Step 10 fails after the shared hooks are in place, so its log
// ends with a line naming register_hook_per_task instead.
const log_line shared_failed =
	err("register_hook_for_ks_core : "
	    "shared_register_hook_for_ks_core failed.\n");

// The three lists give what stands on the chains, in order, right after the failure: registration
// itself takes nothing back, so hooks of earlier steps stay until ks_destroy().
struct step_case {
	int step;
	std::vector<log_line> log;
	std::vector<ks_hook_fn> once, per_task, per_cpu;
};

// Shared hooks go on in the order once, per task, per CPU, so a case's lists are what the earlier
// steps added. Step 7 fails on the second per-CPU hook and keeps the three once hooks, both shared
// per-task hooks and hook_set_printk_lv alone on the per-CPU chain.
std::vector<step_case> step_cases()
{
	const std::vector<ks_hook_fn> once_all = {
		hook_set_printk_lv, hook_current_time, hook_module_list};
	// hook_task_info is absent because step 10 adds it, and the case for that step fails just
	// there.
	const std::vector<ks_hook_fn> per_task_shared = {hook_softlockup_info,
							 hook_hungtask_info};
	const std::vector<ks_hook_fn> per_cpu_all = {
		hook_set_printk_lv, hook_current_time, hook_on_cpu_task};
	return {
		{1,
		 {kmalloc_failed,
		  err("shared_register_hook_once : Reg hook "
		      "failed:hook_set_printk_lv.\n"),
		  once_group, shared_failed},
		 {},
		 {},
		 {}},
		{2,
		 {kmalloc_failed,
		  err("shared_register_hook_once : Reg hook "
		      "failed:hook_current_time.\n"),
		  once_group, shared_failed},
		 {hook_set_printk_lv},
		 {},
		 {}},
		{3,
		 {kmalloc_failed,
		  err("shared_register_hook_once : Reg hook "
		      "failed:hook_module_list.\n"),
		  once_group, shared_failed},
		 {hook_set_printk_lv, hook_current_time},
		 {},
		 {}},
		{4,
		 {kmalloc_failed,
		  err("shared_register_hook_per_task : Reg hook "
		      "failed:hook_softlockup_info.\n"),
		  per_task_group, shared_failed},
		 once_all,
		 {},
		 {}},
		{5,
		 {kmalloc_failed,
		  err("shared_register_hook_per_task : Reg hook "
		      "failed:hook_hungtask_info.\n"),
		  per_task_group, shared_failed},
		 once_all,
		 {hook_softlockup_info},
		 {}},
		{6,
		 {kmalloc_failed,
		  err("shared_register_hook_per_cpu : Reg hook "
		      "failed:hook_set_printk_lv.\n"),
		  per_cpu_group, shared_failed},
		 once_all,
		 per_task_shared,
		 {}},
		{7,
		 {kmalloc_failed,
		  err("shared_register_hook_per_cpu : Reg hook "
		      "failed:hook_current_time.\n"),
		  per_cpu_group, shared_failed},
		 once_all,
		 per_task_shared,
		 {hook_set_printk_lv}},
		{8,
		 {kmalloc_failed,
		  err("shared_register_hook_per_cpu : Reg hook "
		      "failed:hook_cpu_stack.\n"),
		  per_cpu_group, shared_failed},
		 once_all,
		 per_task_shared,
		 {hook_set_printk_lv, hook_current_time}},
		/* Steps 9 and 11 are the architecture's defaults, which
		 * allocate nothing; the tenth step is the ninth allocation. */
		{10,
		 {kmalloc_failed,
		  err("arch_register_hook_per_task : Reg hook "
		      "failed:hook_task_info.\n"),
		  err("register_hook_for_ks_core : Reg hook failed: "
		      "register_hook_per_task.\n")},
		 once_all,
		 per_task_shared,
		 per_cpu_all},
	};
}

/* The allocation a step makes: steps 1 to 8 make the first eight, step 10
 * the ninth. */
unsigned long allocation_of(int step)
{
	return step <= 8 ? (unsigned long)step : 9ul;
}

TEST_F(core_test, a_failed_allocation_at_each_step)
{
	for (const step_case &c : step_cases()) {
		SCOPED_TRACE("step " + std::to_string(c.step));
		sim::restore_module_state();
		sim::clear_log();
		// Neither success nor -ENOMEM (-12), so a registration that did not run cannot pass.
		int32_t r = 1;
		on_cpu(0, [&] {
			ks_chains_init();
			sim::fail_nth_allocation(allocation_of(c.step));
			r = register_hook_for_ks_core();
		});
		EXPECT_EQ(r, -12);
		EXPECT_EQ(log_lines(), c.log);
		// The chains are compared before ks_destroy() empties them; the live count afterwards
		// shows that it freed the nodes of the partly built set.
		EXPECT_EQ(chain(KS_HOOK_ONCE), c.once);
		EXPECT_EQ(chain(KS_HOOK_PER_TASK), c.per_task);
		EXPECT_EQ(chain(KS_HOOK_PER_CPU), c.per_cpu);
		on_cpu(0, [] { ks_destroy(); });
		EXPECT_EQ(sim::allocator_stats().live_count, 0u);
	}
}

TEST_F(core_test, a_failed_step_fails_the_load_and_the_unwinding_frees_all)
{
	for (const step_case &c : step_cases()) {
		SCOPED_TRACE("step " + std::to_string(c.step));
		sim::clear_log();
		// The same allocation numbers as in the test above, though here the whole load runs under
		// the fault: they hold only as long as loading makes no counted allocation before the hook
		// nodes.
		sim::fail_nth_allocation(allocation_of(c.step));
		EXPECT_EQ(sim::load_module({}, 0), -12);
		EXPECT_EQ(log_lines(), c.log);
		for (uint32_t type = 0; type < KS_HOOK_TYPES; type++)
			EXPECT_TRUE(chain(type).empty());
		EXPECT_EQ(sim::allocator_stats().live_count, 0u);
		EXPECT_EQ(sim::installed_fiq_handler(), nullptr);
		EXPECT_FALSE(has_region("ks_main"));
	}
	// A load with no fault set, after nine failed ones, checks that they left nothing in its way.
	sim::clear_allocation_faults();
	load();
}

} // namespace
