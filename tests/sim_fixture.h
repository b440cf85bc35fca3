/* The fixture every test on the simulated machine starts from: a machine
 * with the CPUs the test asks for and a fresh in-memory region store, an
 * empty log, no BUGs, a clean allocator. At teardown it releases hung
 * CPUs, unloads the module if the test left it loaded, waits for the
 * machine to go quiet, and fails the test on any BUG it did not take with
 * take_bugs(), on any block kern_alloc() handed out and nobody freed, and
 * when the kernel log's ring overwrote records the test may have read.
 *
 * A test that needs other CPUs sets them in its fixture's constructor:
 *
 *	class wide_machine : public sim_machine_test {
 *	protected:
 *		wide_machine() { use_cpus("0-3,9"); }
 *	};
 */
#ifndef TESTS_SIM_FIXTURE_H
#define TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc.h"
#include "klog.h"
#include "loader.h"
#include "machine.h"

class sim_machine_test : public ::testing::Test
{
      protected:
	void use_cpus(const std::string &list)
	{
		auto cpus = sim::parse_cpu_list(list);
		cpus_valid_ = cpus.has_value();
		if (cpus)
			config_.cpus = *cpus;
	}

	/* The machine's nr_cpu_ids (default: one above the highest online
	 * CPU, machine_config). */
	void use_nr_cpu_ids(int n)
	{
		config_.nr_cpu_ids = n;
	}

	void use_store(sim::store_kind kind, const std::string &path = "")
	{
		config_.store = kind;
		config_.store_path = path;
	}

	/* Leaks are not failures for this test (it provokes them). */
	void allow_leaks()
	{
		check_leaks_ = false;
	}

	/* The test fills the kernel log past its ring on purpose. */
	void allow_log_wrap()
	{
		check_log_wrap_ = false;
	}

	void SetUp() override
	{
		ASSERT_TRUE(cpus_valid_) << "bad CPU list for the fixture";
		std::string error;
		ASSERT_TRUE(sim::create_machine(config_, &error)) << error;
		sim::clear_log();
		sim::clear_bugs();
		sim::reset_allocator();
	}

	void TearDown() override
	{
		if (!sim::machine_active())
			return;
		for (int cpu : sim::online_cpus())
			sim::unhang(cpu);
		EXPECT_TRUE(sim::quiesce()) << "the machine did not go quiet";
		if (sim::module_loaded()) {
			EXPECT_EQ(sim::unload_module(), 0);
		}
		EXPECT_TRUE(sim::quiesce()) << "the machine did not go quiet";

		std::vector<std::string> left = sim::bugs();
		for (const std::string &b : left)
			ADD_FAILURE() << "unexpected BUG: " << b;
		/* What a test read from a wrapped log lacked its oldest
		 * records: whatever it found or missed there says nothing. */
		if (check_log_wrap_) {
			EXPECT_EQ(sim::log_dropped(), 0u)
				<< "the kernel log ring wrapped; its oldest "
				   "records were overwritten";
		}
		if (check_leaks_) {
			sim::alloc_stats a = sim::allocator_stats();
			EXPECT_EQ(a.live_count, 0u)
				<< a.live_bytes << " bytes of kern_alloc() "
				<< "memory were not freed";
		}
		if (HasFailure())
			dump_log();
		EXPECT_TRUE(sim::destroy_machine());
	}

	/* Takes the BUGs whose text holds part and checks how many there
	 * were; returns them for closer checks. */
	std::vector<std::string> expect_bugs(std::string_view part,
					     size_t count = 1)
	{
		std::vector<std::string> taken = sim::take_bugs(part);
		EXPECT_EQ(taken.size(), count)
			<< "BUGs containing \"" << part << "\"";
		return taken;
	}

	/* Runs fn on cpu and fails the test when it does not finish. */
	void on_cpu(int cpu, std::function<void()> fn)
	{
		ASSERT_TRUE(sim::run_on(cpu, std::move(fn)))
			<< "work on CPU " << cpu << " did not finish";
	}

	static void dump_log()
	{
		fprintf(stderr, "---- simulated kernel log ----\n");
		sim::print_log(stderr);
		fprintf(stderr, "---- end of log ----\n");
	}

      private:
	sim::machine_config config_;
	bool cpus_valid_ = true;
	bool check_leaks_ = true;
	bool check_log_wrap_ = true;
};

/* Waits at most timeout for pred to hold. */
inline bool
wait_until(const std::function<bool()> &pred,
	   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

#endif /* TESTS_SIM_FIXTURE_H */
