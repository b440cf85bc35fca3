/* Many snapshots in which CPU 3 answers at a varied moment around the
 * collectors' claims: released from a hang, taking its fast interrupt, or
 * starting a snapshot itself after a busy spell. Whatever the moment, a
 * CPU is reported at most once, never by itself, never after it marked
 * itself, and every task reference the collectors take is dropped. */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "tasks.h"

namespace
{

constexpr int k_cpus = 4;
constexpr int k_late = 3;

/* Order of the CPUs' first per-CPU hook in a round, from one counter.
 * A CPU marks itself before its CPU block, and a collector claims only
 * after its own CPU block: a CPU whose hook ran before a collector's was
 * marked before that collector's claim. */
std::atomic<int> hook_counter;
std::atomic<int> first_hook[k_cpus];

void order_probe(void *)
{
	int seq = hook_counter.fetch_add(1);
	int cpu = kern_smp_processor_id();
	if (cpu < 0 || cpu >= k_cpus)
		return;
	int unset = -1;
	first_hook[cpu].compare_exchange_strong(unset, seq);
}

std::string open_prefix(int cpu)
{
	return "<cpu info cpu_id = " + std::to_string(cpu) +
	       ", is collecting by cpu_id = ";
}

std::string close_line(int cpu, int collector)
{
	return "</cpu info cpu_id = " + std::to_string(cpu) +
	       ", is collecting by cpu_id = " + std::to_string(collector) +
	       ">\n";
}

int collector_in(const std::string &text, int cpu)
{
	size_t at = text.find(open_prefix(cpu));
	if (at == std::string::npos)
		return -1;
	return atoi(text.c_str() + at + open_prefix(cpu).size());
}

/* Spins without passing any interrupt point: the CPU takes no call. */
void busy_for(std::chrono::microseconds d)
{
	auto end = std::chrono::steady_clock::now() + d;
	while (std::chrono::steady_clock::now() < end) {
	}
}

enum class answer {
	unhang_after_delay,
	unhang_after_the_report,
	fast_interrupt_after_delay,
	own_trigger_after_busy_spell,
};

const char *name_of(answer a)
{
	switch (a) {
	case answer::unhang_after_delay:
		return "unhang after a delay";
	case answer::unhang_after_the_report:
		return "unhang after the report";
	case answer::fast_interrupt_after_delay:
		return "fast interrupt after a delay";
	case answer::own_trigger_after_busy_spell:
		return "own trigger after a busy spell";
	}
	return "?";
}

class deadcpu_stress : public core_test
{
      protected:
	/* Every region of CPU n holds at most one report for n, whole, by
	 * another CPU that had not seen n's mark before its claim. */
	void check_reports(int round, answer how)
	{
		for (int cpu = 0; cpu < k_cpus; cpu++) {
			SCOPED_TRACE("round " + std::to_string(round) + " (" +
				     name_of(how) + "), CPU " +
				     std::to_string(cpu));
			std::string text = region("ks_" + std::to_string(cpu));
			size_t reports = count_of(text, open_prefix(cpu));
			EXPECT_LE(reports, 1u);
			EXPECT_GE(count_of(text, "<cpu info cpu_id = " +
							 std::to_string(cpu) +
							 ">\n"),
				  1u)
				<< "every CPU answered in the end";
			if (how == answer::unhang_after_the_report &&
			    cpu == k_late) {
				EXPECT_EQ(reports, 1u);
			}
			if (reports != 1)
				continue;
			int collector = collector_in(text, cpu);
			ASSERT_TRUE(collector >= 0 && collector < k_cpus);
			EXPECT_NE(collector, cpu);
			EXPECT_EQ(count_of(text, close_line(cpu, collector)),
				  1u);
			EXPECT_EQ(count_of(text, "</cpu info cpu_id = " +
							 std::to_string(cpu) +
							 ", is collecting"),
				  1u);
			int reported_at = first_hook[cpu].load();
			int collector_at = first_hook[collector].load();
			EXPECT_GE(collector_at, 0);
			EXPECT_FALSE(reported_at >= 0 &&
				     reported_at < collector_at)
				<< "CPU " << cpu << " marked itself before CPU "
				<< collector << " claimed it";
		}
	}
};

TEST_F(deadcpu_stress,
       a_late_cpu_is_reported_at_most_once_and_never_after_its_mark)
{
	sim::task_spec spec;
	spec.comm = "late_app";
	spec.cpu = k_late;
	task_struct *t = sim::add_process(spec, 3);
	sim::set_current(k_late, t);
	const int usage = sim::task_usage(t);

	std::mt19937 rng(20261222);
	std::uniform_int_distribution<int> delay_us(0, 2500);
	const answer ways[] = {answer::unhang_after_delay,
			       answer::unhang_after_the_report,
			       answer::fast_interrupt_after_delay,
			       answer::own_trigger_after_busy_spell};
	constexpr int k_rounds = 96;
	for (int round = 0; round < k_rounds && !HasFailure(); round++) {
		const answer how = ways[round % 4];
		const auto delay = std::chrono::microseconds(delay_us(rng));
		load({"enable_dead_info=1"});
		int r = -1;
		on_cpu(0,
		       [&] { r = ks_reg_hook(order_probe, KS_HOOK_PER_CPU); });
		ASSERT_EQ(r, 0);
		hook_counter = 0;
		for (std::atomic<int> &f : first_hook)
			f = -1;

		switch (how) {
		case answer::unhang_after_delay:
			sim::hang(k_late);
			ASSERT_TRUE(sim::run_on_async(0, ksnapshot_info));
			std::this_thread::sleep_for(delay);
			sim::unhang(k_late);
			break;
		case answer::unhang_after_the_report:
			sim::hang(k_late);
			ASSERT_TRUE(sim::run_on_async(0, ksnapshot_info));
			ASSERT_TRUE(wait_until([] {
				std::string text = region("ks_3");
				int c = collector_in(text, k_late);
				return c >= 0 &&
				       text.find(close_line(k_late, c)) !=
					       std::string::npos;
			})) << "no report for the hung CPU";
			sim::unhang(k_late);
			break;
		case answer::fast_interrupt_after_delay:
			sim::hang(k_late);
			ASSERT_TRUE(sim::run_on_async(0, ksnapshot_info));
			std::this_thread::sleep_for(delay);
			sim::deliver_fiq(k_late);
			ASSERT_TRUE(sim::quiesce());
			sim::unhang(k_late);
			break;
		case answer::own_trigger_after_busy_spell:
			ASSERT_TRUE(sim::run_on_async(k_late, [delay] {
				busy_for(delay);
				ksnapshot_info();
			}));
			ASSERT_TRUE(sim::run_on_async(0, ksnapshot_info));
			break;
		}
		ASSERT_TRUE(sim::quiesce());
		check_reports(round, how);
		ASSERT_EQ(sim::unload_module(), 0);
		EXPECT_EQ(sim::task_usage(t), usage) << "round " << round;
		EXPECT_TRUE(sim::bugs().empty()) << "round " << round;
	}
}

} // namespace
