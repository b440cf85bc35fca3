/* Unloading while a snapshot is still under way on other CPUs: a pass that
 * is inside a hook, a cross-CPU call still queued on a hung CPU, and a
 * reload with that call still queued. The module holds a reference on
 * itself for every call it sent until that CPU's pass is over, so the
 * unload is refused meanwhile (rmmod: "is in use") and nothing of the
 * module is freed under a CPU that still runs it; nothing waits for a CPU
 * that may never answer. */
#include <atomic>
#include <chrono>
#include <thread>

#include "core_fixture.h"

namespace
{

using namespace std::chrono_literals;

/* A per-CPU hook that holds the chosen CPU inside its pass until released,
 * for at most 10 s. */
struct pass_hold {
	static inline std::atomic<int> cpu{-1};
	static inline std::atomic<bool> arrived{false};
	static inline std::atomic<bool> released{false};
	static inline std::atomic<bool> timed_out{false};

	static void arm(int on)
	{
		arrived = false;
		released = false;
		timed_out = false;
		cpu = on;
	}

	static void hook(void *)
	{
		if (kern_smp_processor_id() != cpu.load())
			return;
		arrived = true;
		auto deadline = std::chrono::steady_clock::now() + 10s;
		while (!released.load()) {
			if (std::chrono::steady_clock::now() > deadline) {
				timed_out = true;
				return;
			}
			std::this_thread::yield();
		}
	}
};

class unload_test : public core_test
{
      protected:
	void TearDown() override
	{
		pass_hold::released = true;
		core_test::TearDown();
		EXPECT_FALSE(pass_hold::timed_out.load())
			<< "the held pass was never released";
	}
};

TEST_F(unload_test, is_refused_while_a_cpu_is_inside_its_pass)
{
	load();
	int r = -1;
	on_cpu(0, [&] { r = ks_reg_hook(pass_hold::hook, KS_HOOK_PER_CPU); });
	ASSERT_EQ(r, 0);
	pass_hold::arm(1);

	/* The trigger's own pass on CPU 2 is over when it returns; CPU 1 is
	 * still walking its per-CPU chain. */
	on_cpu(2, ksnapshot_info);
	ASSERT_TRUE(wait_until([] { return pass_hold::arrived.load(); }));
	const int refused = sim::unload_module();
	EXPECT_EQ(refused, sim::k_module_in_use);
	EXPECT_EQ(sim::unload_result_text(refused),
		  "Module vorn_snapshot is in use");
	EXPECT_TRUE(sim::module_loaded());
	EXPECT_GE(sim::module_refs(), 1);

	/* Once the pass is over, the module can go: no CPU runs it. */
	pass_hold::released = true;
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(sim::module_refs(), 0);
	EXPECT_EQ(count_of(region("ks_1"), "</cpu info cpu_id = 1>\n"), 1u);
	EXPECT_EQ(sim::unload_module(), 0);
}

TEST_F(unload_test, is_refused_while_a_hung_cpu_holds_its_call)
{
	load();
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	snapshot_on(0);
	ASSERT_EQ(sim::calls_queued(3), 1);
	EXPECT_EQ(sim::unload_module(), sim::k_module_in_use);
	EXPECT_EQ(sim::module_refs(), 1);
	EXPECT_TRUE(sim::module_loaded());

	/* The call outlived the unload attempt: CPU 3 runs it once it
	 * answers, in the module that is still there. */
	sim::unhang(3);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(count_of(region("ks_3"), "<cpu info cpu_id = 3>\n"), 1u);
	EXPECT_EQ(sim::module_refs(), 0);
	EXPECT_EQ(sim::unload_module(), 0);
}

/* Unload, load and trigger while CPU 3 still holds the first load's call:
 * the trigger must not spin for the call slot that CPU never gives back. */
TEST_F(unload_test, a_reload_with_a_call_still_queued_does_not_hang_a_trigger)
{
	load();
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	snapshot_on(0);

	const int unloaded = sim::unload_module();
	const int reloaded = sim::load_module({}, 0);
	const bool returned = sim::run_on(0, ksnapshot_info, 2s);
	EXPECT_TRUE(returned) << "the trigger waited for the hung CPU";
	EXPECT_EQ(unloaded, sim::k_module_in_use);
	EXPECT_EQ(reloaded, -KS_EEXIST);

	sim::unhang(3);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(count_of(region("ks_3"), "<cpu info cpu_id = 3>\n"), 1u);
	ASSERT_EQ(sim::unload_module(), 0);

	/* Now a reload starts afresh, and its snapshot reaches CPU 3. */
	load();
	ASSERT_TRUE(sim::run_on(0, ksnapshot_info, 2s));
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(count_of(region("ks_3"), "<cpu info cpu_id = 3>\n"), 1u);
	EXPECT_EQ(sim::module_refs(), 0);
}

} // namespace
