/* The simulated machine itself: CPUs as threads, cross-CPU calls, hung
 * CPUs, the fast interrupt, preemption and the kernel's context checks,
 * spin locks, the allocator, the log. Every later test trusts these. */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ks_frame.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "region_store.h"
#include "sim_fixture.h"
#include "sim_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

using std::chrono::milliseconds;

/* Spins in simulated code (passing interrupt points) until flag is set;
 * false after 10 s. */
bool udelay_until(const std::atomic<bool> &flag)
{
	// The time limit turns a flag that is not set into a return value instead of a stuck CPU
	// thread. The callers here drop that result, so a timeout shows up in what they check
	// afterwards. The flag is tested before the clock, so one that is already set returns true
	// without any delay.
	auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
	while (!flag.load()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		// The delay is an interrupt point: calls and fast interrupts raised for this CPU meanwhile
		// can be taken here. A plain sleep would not exercise that.
		kern_udelay(20);
	}
	return true;
}

/* ---- CPU lists ---------------------------------------------------------- */

TEST(sim_cpu_list, parses_the_kernel_cpulist_form)
{
	struct row {
		const char *text;
		std::vector<int> cpus; /* empty: refused */
	};
	const row rows[] = {
		{"0", {0}},
		{"0-3,9", {0, 1, 2, 3, 9}},
		{"9,0-1", {0, 1, 9}},
		{"2-2", {2}},
		{"0-31", {}},
		{"1,1,0-1", {0, 1}},
		{"31", {31}},
		{"", {}},
		{"32", {}},
		{"3-1", {}},
		{"a", {}},
		{"0,", {}},
		{"-1", {}},
		{"1--2", {}},
		{" 1", {}},
	};
	for (const row &r : rows) {
		// The list comes back sorted and without duplicates, whatever the order of the text:
		// "9,0-1" gives {0, 1, 9} and "1,1,0-1" gives {0, 1}.
		auto got = sim::parse_cpu_list(r.text);
		std::vector<int> want = r.cpus;
		// The row for "0-31" leaves its CPUs empty, which otherwise means refused. They are filled
		// in here, so this has to stay ahead of the emptiness check below.
		if (std::string(r.text) == "0-31")
			for (int cpu = 0; cpu < 32; cpu++)
				want.push_back(cpu);
		if (want.empty()) {
			EXPECT_FALSE(got.has_value()) << r.text;
			continue;
		}
		ASSERT_TRUE(got.has_value()) << r.text;
		EXPECT_EQ(*got, want) << r.text;
	}
	// Formatting sorts its input and joins neighbours, even a run of just two: {0, 2, 4, 5}
	// becomes "0,2,4-5".
	EXPECT_EQ(sim::format_cpu_list({9, 0, 1, 2, 3}), "0-3,9");
	EXPECT_EQ(sim::format_cpu_list({5}), "5");
	EXPECT_EQ(sim::format_cpu_list({0, 2, 4, 5}), "0,2,4-5");
}

/* ---- machine lifecycle -------------------------------------------------- */

TEST(sim_machine_lifecycle, refuses_bad_configs_and_a_second_machine)
{
	std::string error;
	sim::machine_config none;
	none.cpus = {};
	EXPECT_FALSE(sim::create_machine(none, &error));
	sim::machine_config too_high;
	too_high.cpus = {0, 32};
	EXPECT_FALSE(sim::create_machine(too_high, &error));
	sim::machine_config twice;
	twice.cpus = {1, 1};
	EXPECT_FALSE(sim::create_machine(twice, &error));
	/* nr_cpu_ids is one above the highest possible CPU: never at or
	 * below an online one, never past the masks. */
	for (int bad : {3, 33}) {
		// With CPU 3 the highest one online, the valid range is 4 to 32. The loop tries the value
		// just outside each end, and the message has to name both bounds.
		sim::machine_config ids;
		ids.cpus = {0, 3};
		ids.nr_cpu_ids = bad;
		EXPECT_FALSE(sim::create_machine(ids, &error)) << bad;
		EXPECT_EQ(error, "nr_cpu_ids " + std::to_string(bad) +
					 ": CPUs up to 3 are online, so it is "
					 "4 to 32");
	}
	// A refused configuration must leave nothing behind, or the good one below would be turned
	// away as a second machine.
	EXPECT_FALSE(sim::machine_active());

	sim::machine_config ok;
	ASSERT_TRUE(sim::create_machine(ok, &error)) << error;
	EXPECT_FALSE(sim::create_machine(ok, &error));
	EXPECT_NE(error.find("active already"), std::string::npos) << error;
	EXPECT_TRUE(sim::destroy_machine());
	EXPECT_FALSE(sim::machine_active());
}

// This uses plain TEST rather than the fixture, because the machine's creation and destruction are
// themselves under test and the test has to do both by hand.
TEST(sim_machine_lifecycle, destroy_releases_a_hung_cpu_and_drops_its_work)
{
	sim::machine_config config;
	ASSERT_TRUE(sim::create_machine(config));
	sim::hang(2);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(2); }));

	std::atomic<int> ran{0};
	// The calling thread is no CPU, so the call is queued on all four CPUs. CPUs 0, 1 and 3 run it
	// and CPU 2 keeps it queued, which gives the one queued call and the count of 3 below. The
	// count still being 3 after destruction shows that the queued call was dropped, not run late.
	kern_smp_call_function(
		[](void *p) {
			static_cast<std::atomic<int> *>(p)->fetch_add(1);
		},
		&ran, 0);
	std::atomic<bool> waiter_done{false};
	// It starts out true so that the false expected below can only come from run_on(). It is a
	// plain bool, so it may be read only after join() has ordered the waiter's write before the
	// read.
	bool waiter_ok = true;
	std::thread waiter([&] {
		waiter_ok = sim::run_on(2, [] {});
		waiter_done = true;
	});
	ASSERT_TRUE(wait_until([] { return sim::quiesce(milliseconds(50)); }));
	EXPECT_EQ(sim::calls_queued(2), 1);

	EXPECT_TRUE(sim::destroy_machine(milliseconds(10000)));
	waiter.join();
	EXPECT_TRUE(waiter_done);
	EXPECT_FALSE(waiter_ok) << "dropped work must not count as done";
	EXPECT_EQ(ran.load(), 3);
	EXPECT_EQ(sim::bug_count(), 0u);
}

/* ---- CPUs as threads ---------------------------------------------------- */

class gappy_machine : public sim_machine_test
{
      protected:
	gappy_machine()
	{
		// The gap makes three numbers differ that are easily confused: 5 CPUs are online, the
		// highest is 9 and nr_cpu_ids is 10. Code that loops up to the online count would miss CPU
		// 9.
		use_cpus("0-3,9");
	}
};

TEST_F(gappy_machine, work_runs_on_the_thread_of_the_cpu_asked_for)
{
	const std::vector<int> cpus = {0, 1, 2, 3, 9};
	ASSERT_EQ(sim::online_cpus(), cpus);
	EXPECT_EQ(sim_this_cpu(), -1);
	std::set<std::thread::id> threads;
	for (int cpu : cpus) {
		int seen = -1;
		int id = -1;
		std::thread::id tid;
		on_cpu(cpu, [&] {
			seen = sim_this_cpu();
			// Asking for the processor id in preemptible code is reported as a bug, so preemption
			// is held off around the call.
			kern_preempt_disable();
			id = kern_smp_processor_id();
			kern_preempt_enable();
			tid = std::this_thread::get_id();
		});
		EXPECT_EQ(seen, cpu);
		EXPECT_EQ(id, cpu);
		EXPECT_NE(tid, std::this_thread::get_id());
		threads.insert(tid);
	}
	EXPECT_EQ(threads.size(), cpus.size()) << "each CPU is its own thread";
	EXPECT_FALSE(sim::run_on(4, [] {})) << "CPU 4 is offline";
	EXPECT_FALSE(sim::run_on(32, [] {}));
}

TEST_F(gappy_machine, online_mask_has_the_gap)
{
	EXPECT_EQ(kern_num_online_cpus(), 5u);
	/* One above the highest possible CPU, not the masks' width. */
	EXPECT_EQ(kern_nr_cpu_ids(), 10);
	const int online[] = {0, 1, 2, 3, 9};
	std::vector<int> walked;
	// Starting from -1 makes CPU 0 a candidate. The walk goes 0, 1, 2, 3, 9 and then gets 32,
	// which is past the bound of 10 and ends the loop.
	for (int cpu = kern_next_online_cpu(-1); cpu < kern_nr_cpu_ids();
	     cpu = kern_next_online_cpu(cpu))
		walked.push_back(cpu);
	EXPECT_EQ(walked,
		  std::vector<int>(std::begin(online), std::end(online)));
	/* Past the last online CPU the walk gets the masks' width, as 5.10
	 * gives it: only a loop bounded by nr_cpu_ids ends there. */
	EXPECT_EQ(kern_next_online_cpu(9), KS_NR_CPUS);
	// The range runs one past the masks at both ends: -1 and 32 must read as offline, not index
	// outside the mask.
	for (int cpu = -1; cpu <= 32; cpu++) {
		bool want = std::find(std::begin(online), std::end(online),
				      cpu) != std::end(online);
		EXPECT_EQ(kern_cpu_online(cpu), want ? 1 : 0) << cpu;
	}
}

/* A 4-CPU board with 8 possible CPUs: nr_cpu_ids is 8, the masks are 32
 * wide. */
class board_with_offline_cpus : public sim_machine_test
{
      protected:
	board_with_offline_cpus()
	{
		use_cpus("0-3");
		use_nr_cpu_ids(8);
	}
};

TEST_F(board_with_offline_cpus, nr_cpu_ids_is_the_possible_cpus_not_the_masks)
{
	EXPECT_EQ(kern_nr_cpu_ids(), 8);
	EXPECT_EQ(sim::nr_cpu_ids(), 8);
	EXPECT_EQ(kern_num_online_cpus(), 4u);
	EXPECT_EQ(kern_next_online_cpu(3), KS_NR_CPUS);
	// CPUs 4 to 7 are possible but not online, so they lie below nr_cpu_ids and still have to read
	// as 0.
	for (int cpu = 4; cpu < 8; cpu++)
		EXPECT_EQ(kern_cpu_online(cpu), 0) << cpu;
	/* Asking for the CPU after one that cannot exist is what a kernel
	 * with DEBUG_PER_CPU_MAPS warns of. */
	EXPECT_EQ(kern_next_online_cpu(8), KS_NR_CPUS);
	expect_bugs("WARNING: cpumask_next: cpu 8 is not below nr_cpu_ids 8");
}

/* ---- cross-CPU calls ---------------------------------------------------- */

struct call_record {
	int cpu;
	std::thread::id tid;
	bool in_irq;
	bool irqs_off;
	unsigned int preempt_count;
};

// Shared by the CPU threads that run record_call(). The lock guards the records, and the tests
// read them without it only once the calls are over, after a waiting call or quiesce(). Clearing
// release before sending holds the calls inside the handler.
struct call_log {
	std::mutex lock;
	std::vector<call_record> records;
	std::atomic<int> count{0};
	std::atomic<bool> release{true};

	// A set hides duplicates, so a CPU that ran a call twice does not show here. Tests that care
	// also compare the number of records or the count.
	std::set<int> cpus()
	{
		std::lock_guard<std::mutex> g(lock);
		std::set<int> s;
		for (const call_record &r : records)
			s.insert(r.cpu);
		return s;
	}
};

void record_call(void *info)
{
	auto *log = static_cast<call_log *>(info);
	int cpu = sim_this_cpu();
	{
		// The lock is confined to this block. If it were still held during the wait for release
		// below, the other CPUs would block on it and could not record their own run.
		std::lock_guard<std::mutex> g(log->lock);
		log->records.push_back(call_record{
			cpu, std::this_thread::get_id(), sim::in_irq(cpu),
			sim::irqs_disabled(cpu), sim::preempt_count(cpu)});
	}
	wait_until([log] { return log->release.load(); });
	// Counted last, so a count of n means that n calls have finished, not merely started. The
	// tests of waiting and not waiting depend on that.
	log->count.fetch_add(1);
}

TEST_F(gappy_machine, cross_cpu_calls_run_on_every_other_cpu_in_irq_context)
{
	call_log log;
	std::thread::id caller;
	int done_at_return = -1;
	// CPU 1 is the caller and is left out of its own call, so 4 of the 5 online CPUs run it. The
	// count is read on the caller right after the return, before any quiesce() could hide a call
	// that was still running.
	on_cpu(1, [&] {
		caller = std::this_thread::get_id();
		kern_smp_call_function(record_call, &log, 1);
		done_at_return = log.count.load();
	});
	EXPECT_EQ(done_at_return, 4) << "wait != 0 returns after all ran";
	EXPECT_EQ(log.cpus(), (std::set<int>{0, 2, 3, 9}));
	std::set<std::thread::id> threads;
	for (const call_record &r : log.records) {
		EXPECT_NE(r.tid, caller) << "CPU " << r.cpu;
		threads.insert(r.tid);
		EXPECT_TRUE(r.in_irq) << "CPU " << r.cpu;
		EXPECT_TRUE(r.irqs_off) << "CPU " << r.cpu;
		// The count is exactly what interrupt context adds, with no preemption depth on top. The
		// might-sleep report prints the same value as 10000.
		EXPECT_EQ(r.preempt_count, 0x10000u) << "CPU " << r.cpu;
	}
	EXPECT_EQ(threads.size(), 4u);
	EXPECT_EQ(log.records.size(), 4u) << "each CPU runs the call once";
}

TEST_F(sim_machine_test, a_call_without_wait_returns_before_it_ran)
{
	call_log log;
	// With release cleared, no call can get as far as counting itself, so the 0 read at return
	// does not depend on which thread is faster. It must be set again before quiesce(), which
	// would otherwise wait for CPUs stuck in the handler.
	log.release = false;
	int done_at_return = -1;
	on_cpu(0, [&] {
		kern_smp_call_function(record_call, &log, 0);
		done_at_return = log.count.load();
	});
	EXPECT_EQ(done_at_return, 0);
	log.release = true;
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(log.count.load(), 3);
	EXPECT_EQ(log.cpus(), (std::set<int>{1, 2, 3}));
}

TEST_F(sim_machine_test, a_hung_cpu_keeps_its_calls_queued_until_released)
{
	sim::hang(2);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(2); }));
	call_log log;
	// Sent from CPU 0, so the targets are 1, 2 and 3. The two running CPUs finish theirs, while
	// the hung one holds a single queued call until unhang() lets it run.
	on_cpu(0, [&] { kern_smp_call_function(record_call, &log, 0); });
	ASSERT_TRUE(sim::quiesce()) << "a hung CPU does not keep quiesce()";
	EXPECT_EQ(log.cpus(), (std::set<int>{1, 3}));
	EXPECT_EQ(sim::calls_queued(2), 1);
	EXPECT_TRUE(sim::is_hung(2));

	sim::unhang(2);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(log.cpus(), (std::set<int>{1, 2, 3}));
	EXPECT_EQ(log.count.load(), 3);
	EXPECT_EQ(sim::calls_queued(2), 0);
}

TEST_F(sim_machine_test, a_cpu_hung_in_the_middle_of_work_stops_there)
{
	std::atomic<unsigned long> progress{0};
	std::atomic<bool> stop{false};
	ASSERT_TRUE(sim::run_on_async(3, [&] {
		while (!stop.load()) {
			// The loop needs an interrupt point, since that is where a hang takes hold of work
			// already running.
			kern_udelay(50);
			progress.fetch_add(1);
		}
	}));
	ASSERT_TRUE(wait_until([&] { return progress.load() > 0; }));
	sim::hang(3);
	// hang() is only a request, and the CPU may go round the loop again before it stops. The
	// progress is sampled after the CPU is seen spinning; sampled earlier, it could still move and
	// fail the test.
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	unsigned long frozen = progress.load();
	std::this_thread::sleep_for(milliseconds(20));
	EXPECT_EQ(progress.load(), frozen) << "a hung CPU runs nothing";
	EXPECT_TRUE(sim::irqs_disabled(3));

	sim::unhang(3);
	ASSERT_TRUE(wait_until([&] { return progress.load() > frozen; }));
	// The work uses progress and stop by reference from this stack frame, so it has to be stopped
	// and waited for before the test returns.
	stop = true;
	ASSERT_TRUE(sim::quiesce());
}

TEST_F(sim_machine_test, calls_wait_while_interrupts_are_disabled)
{
	struct kern_rwlock lock;
	kern_rwlock_init(&lock);
	std::atomic<bool> locked{false};
	std::atomic<bool> queued{false};
	std::atomic<int> ran_on_1{0};
	int before_unlock = -1;
	int after_unlock = -1;
	ASSERT_TRUE(sim::run_on_async(1, [&] {
		// The lock protects nothing here: it is taken because the irqsave form disables interrupts
		// on CPU 1.
		unsigned long flags = kern_write_lock_irqsave(&lock);
		locked = true;
		udelay_until(queued);
		// The call is already queued by now, so these 2 ms offer it plenty of interrupt points
		// while interrupts are off. The count must still be 0 afterwards.
		kern_udelay(2000);
		before_unlock = ran_on_1.load();
		kern_write_unlock_irqrestore(&lock, flags);
		// This gives CPU 1 an interrupt point after interrupts are back on, so the waiting call
		// has been taken by the time the count is read again.
		kern_udelay(1);
		after_unlock = ran_on_1.load();
	}));
	ASSERT_TRUE(wait_until([&] { return locked.load(); }));
	on_cpu(0, [&] {
		kern_smp_call_function(
			[](void *p) {
				// The call goes to CPUs 1, 2 and 3. CPUs 2 and 3 run it at once, so only CPU 1's
				// run is counted.
				if (sim_this_cpu() == 1)
					static_cast<std::atomic<int> *>(p)
						->fetch_add(1);
			},
			&ran_on_1, 0);
	});
	queued = true;
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(before_unlock, 0);
	EXPECT_EQ(after_unlock, 1);
}

struct nesting_probe {
	std::atomic<bool> outer_running{false};
	std::atomic<bool> inner_sent{false};
	std::atomic<bool> inner_ran_on_1{false};
	// Starts as true, the failing value, so the test also fails if the outer call does not reach
	// the line that writes it.
	bool inner_seen_inside_outer = true;
};
// Lets the two handlers reach the probe without captures, which they cannot have because they are
// passed as plain function pointers. It points into the test's stack frame, so the calls must be
// over before the test returns.
nesting_probe *nesting;

TEST_F(sim_machine_test, a_call_does_not_nest_inside_another)
{
	nesting_probe probe;
	nesting = &probe;
	auto outer = [](void *) {
		if (sim_this_cpu() != 1)
			return;
		nesting->outer_running = true;
		udelay_until(nesting->inner_sent);
		kern_udelay(2000);
		nesting->inner_seen_inside_outer =
			nesting->inner_ran_on_1.load();
	};
	auto inner = [](void *) {
		if (sim_this_cpu() == 1)
			nesting->inner_ran_on_1 = true;
	};
	on_cpu(0, [&] { kern_smp_call_function(outer, nullptr, 0); });
	ASSERT_TRUE(wait_until([&] { return probe.outer_running.load(); }));
	// The inner call is sent while CPU 1 is known to be inside the outer one, and inner_sent is
	// raised only after it is queued. The outer call therefore passes its interrupt points with a
	// second call waiting, the one situation in which nesting could happen.
	on_cpu(2, [&] { kern_smp_call_function(inner, nullptr, 0); });
	probe.inner_sent = true;
	ASSERT_TRUE(sim::quiesce());
	EXPECT_FALSE(probe.inner_seen_inside_outer);
	EXPECT_TRUE(probe.inner_ran_on_1.load());
}

TEST_F(sim_machine_test, quiesce_times_out_on_a_busy_cpu)
{
	std::atomic<bool> release{false};
	ASSERT_TRUE(sim::run_on_async(2, [&] { udelay_until(release); }));
	// A busy CPU counts against quiesce(), unlike a hung one, which it leaves out. The work has to
	// be released before the second call can succeed.
	EXPECT_FALSE(sim::quiesce(milliseconds(50)));
	release = true;
	EXPECT_TRUE(sim::quiesce());
}

/* ---- preemption and the kernel's context checks ------------------------- */

TEST_F(sim_machine_test, preemption_depth_counts_and_underflow_is_a_bug)
{
	on_cpu(2, [] {
		kern_preempt_disable();
		kern_preempt_disable();
		kern_preempt_disable();
		EXPECT_EQ(sim::preempt_depth(2), 3);
		EXPECT_EQ(sim::preempt_count(2), 3u);
		kern_preempt_enable();
		kern_preempt_enable();
		kern_preempt_enable();
		EXPECT_EQ(sim::preempt_depth(2), 0);
		// One enable more than there were disables. The depth must stay at 0 and not go negative,
		// and the underflow is reported once.
		kern_preempt_enable();
		EXPECT_EQ(sim::preempt_depth(2), 0);
	});
	auto b = expect_bugs("BUG: preempt count underflow on CPU 2");
	EXPECT_EQ(sim::bug_count(), 0u);
}

TEST_F(sim_machine_test, work_that_leaves_preemption_disabled_is_a_bug)
{
	// The work ends with a depth of 1. That is reported when the work is over, and the depth is
	// reset so that the leak is not charged to whatever runs next on the CPU.
	on_cpu(1, [] { kern_preempt_disable(); });
	expect_bugs("BUG: workqueue leaked lock or atomic: ");
	int depth = -1;
	on_cpu(1, [&] { depth = sim::preempt_depth(1); });
	EXPECT_EQ(depth, 0) << "the next work starts clean";
}

TEST_F(sim_machine_test, smp_processor_id_in_preemptible_code_is_a_bug)
{
	int id = -1;
	// The check reports and carries on: the id returned is still right.
	on_cpu(3, [&] { id = kern_smp_processor_id(); });
	EXPECT_EQ(id, 3);
	auto b = expect_bugs("BUG: using smp_processor_id() in preemptible "
			     "[00000000] code: ");
	EXPECT_EQ(sim::log_count(KS_LOGLEVEL_ERR,
				 "BUG: using smp_processor_id()"),
		  1u);

	kern_smp_processor_id();
	expect_bugs("BUG: using smp_processor_id() in preemptible [00000000] "
		    "code: (no cpu)/0");

	on_cpu(3, [] {
		kern_preempt_disable();
		kern_smp_processor_id();
		kern_preempt_enable();
	});
	on_cpu(0, [] {
		kern_smp_call_function([](void *) { kern_smp_processor_id(); },
				       nullptr, 1);
	});
	EXPECT_EQ(sim::bug_count(), 0u)
		<< "preemption disabled or interrupt context is fine";
}

class two_cpus : public sim_machine_test
{
      protected:
	two_cpus()
	{
		// With two CPUs, a call sent from CPU 0 has CPU 1 as its single target, so every atomic
		// context in the table below yields exactly one report.
		use_cpus("0-1");
	}
};

void alloc_probe(void *)
{
	kern_free(kern_alloc(16));
}

void alloc_probe_fiq(void)
{
	alloc_probe(nullptr);
}

TEST_F(two_cpus, allocation_in_atomic_context_is_a_might_sleep_bug)
{
	struct kern_rwlock lock;
	kern_rwlock_init(&lock);
	struct row {
		const char *context;
		// Null for the two contexts that CPU 1 cannot enter through ordinary work. The loop below
		// picks those out and raises them from CPU 0 or with deliver_fiq().
		std::function<void()> run_on_cpu_1;
		const char *state; /* "" when no BUG is due */
		const char *count;
	};
	const row rows[] = {
		{"process context", [] { alloc_probe(nullptr); }, "", ""},
		{"preemption disabled",
		 [] {
			 kern_preempt_disable();
			 alloc_probe(nullptr);
			 kern_preempt_enable();
		 },
		 "in_atomic(): 1, irqs_disabled(): 0", "preempt_count: 1,"},
		{"read lock held",
		 [&] {
			 // A read lock raises the preemption count but leaves interrupts on, so this row
			 // expects irqs_disabled() 0 where the write lock's row expects 1.
			 ASSERT_EQ(kern_read_trylock(&lock), 1);
			 alloc_probe(nullptr);
			 kern_read_unlock(&lock);
		 },
		 "in_atomic(): 1, irqs_disabled(): 0", "preempt_count: 1,"},
		{"write lock held, interrupts off",
		 [&] {
			 unsigned long f = kern_write_lock_irqsave(&lock);
			 alloc_probe(nullptr);
			 kern_write_unlock_irqrestore(&lock, f);
		 },
		 "in_atomic(): 1, irqs_disabled(): 1", "preempt_count: 1,"},
		{"cross-CPU call", nullptr,
		 "in_atomic(): 1, irqs_disabled(): 1", "preempt_count: 10000,"},
		{"fast interrupt", nullptr,
		 "in_atomic(): 1, irqs_disabled(): 1",
		 "preempt_count: 110000,"},
	};
	ASSERT_EQ(request_fiq(alloc_probe_fiq, 0), 0);
	for (const row &r : rows) {
		SCOPED_TRACE(r.context);
		if (r.run_on_cpu_1)
			on_cpu(1, r.run_on_cpu_1);
		else if (std::string(r.context) == "cross-CPU call")
			on_cpu(0, [] {
				kern_smp_call_function(alloc_probe, nullptr, 1);
			});
		else
			sim::deliver_fiq(1);
		// deliver_fiq() only raises the interrupt, so the report may not exist yet. Waiting here
		// keeps one row's report from being taken as the next row's.
		ASSERT_TRUE(sim::quiesce());
		// Taking the reports removes them, so each row starts from none. The log keeps its copies,
		// which is why the total after the loop is 5: the six rows less process context.
		auto taken = sim::take_bugs("BUG: sleeping function called "
					    "from invalid context at "
					    "include/linux/sched/mm.h:274\n");
		if (!*r.state) {
			EXPECT_TRUE(taken.empty());
			continue;
		}
		ASSERT_EQ(taken.size(), 1u);
		EXPECT_NE(taken[0].find(r.state), std::string::npos)
			<< taken[0];
		EXPECT_NE(taken[0].find(r.count), std::string::npos)
			<< taken[0];
		EXPECT_NE(taken[0].find("expected: 0\n"), std::string::npos)
			<< taken[0];
	}
	EXPECT_EQ(sim::log_count(KS_LOGLEVEL_ERR, "BUG: sleeping function"),
		  5u);
	EXPECT_EQ(free_fiq(alloc_probe_fiq, 0), 0);
}

/* ---- the fast interrupt ------------------------------------------------- */

struct fiq_run {
	int cpu;
	std::thread::id tid;
	int depth;
	struct pt_regs *regs;
	bool irqs_off;
	bool in_irq;
	int phase;
	bool frame_matches;
};

// Links a test with the handler, which runs on a CPU's thread. A test sets the options before it
// raises the interrupt and reads the runs once the CPU is quiet; count and phase are atomic
// because they are polled while work is running.
struct fiq_probe {
	std::mutex lock;
	std::vector<fiq_run> runs;
	std::atomic<int> count{0};
	std::atomic<int> phase{0};
	/* Raised by the first run on its own CPU, to nest a second. */
	bool nest = false;
	const char *region_text = nullptr;
	struct kern_rwlock *try_lock = nullptr;
	int try_result = -1;
};
// The handler takes no argument, so it finds its probe through this pointer.
fiq_probe *probe;

bool frame_is_interrupted_frame(int cpu, const struct pt_regs *regs)
{
	// The frames are compared by content, not by address, and a null on either side counts as a
	// mismatch. It has to be called from inside the handler, while the interrupted frame is the
	// current one.
	const struct pt_regs *want = sim_interrupted_frame(cpu);
	return regs && want &&
	       memcmp(ks_frame_of(regs), ks_frame_of(want), sizeof(ks_frame)) ==
		       0;
}

void fiq_handler(void)
{
	int cpu = sim_this_cpu();
	fiq_run run{cpu,
		    std::this_thread::get_id(),
		    sim::fiq_depth(cpu),
		    fiq_get_regs(),
		    sim::irqs_disabled(cpu),
		    sim::in_irq(cpu),
		    probe->phase.load(),
		    false};
	run.frame_matches = frame_is_interrupted_frame(cpu, run.regs);
	bool nest = false;
	{
		// The lock must be dropped before a second interrupt is raised: that one runs on this same
		// thread and would block for good on a mutex its own thread holds. Checking for a size of
		// 1 under the lock lets the first run nest and stops the second from raising a third.
		std::lock_guard<std::mutex> g(probe->lock);
		probe->runs.push_back(run);
		nest = probe->nest && probe->runs.size() == 1;
	}
	if (nest) {
		sim::deliver_fiq(cpu);
		// The interrupt raised above is taken at this interrupt point, so the nested handler has
		// run to its end before the next line looks at the outer frame again.
		kern_udelay(1);
		EXPECT_EQ(fiq_get_regs(), run.regs)
			<< "the outer frame is back once the inner returned";
	}
	if (probe->region_text)
		zarn_write(0, probe->region_text,
			   static_cast<unsigned>(strlen(probe->region_text)));
	if (probe->try_lock)
		probe->try_result = kern_read_trylock(probe->try_lock);
	// Counted last, so wait_runs(n) returns once n handlers have done all their work. In the
	// nested case the inner run counts first and the outer one second.
	probe->count.fetch_add(1);
}

class fiq_test : public sim_machine_test
{
      protected:
	fiq_probe state;

	void SetUp() override
	{
		sim_machine_test::SetUp();
		// Set before the handler is installed, because the handler follows this pointer without
		// checking it.
		probe = &state;
		ASSERT_EQ(request_fiq(fiq_handler, 0), 0);
		ASSERT_EQ(sim::installed_fiq_handler(), fiq_handler);
	}

	void TearDown() override
	{
		// The order matters: first no handler may still be running, since it writes to this
		// fixture's state, then the handler is removed, and the machine goes last. A test that
		// removes the handler itself has to put it back for the removal here.
		EXPECT_TRUE(sim::quiesce());
		EXPECT_EQ(free_fiq(fiq_handler, 0), 0);
		sim_machine_test::TearDown();
	}

	bool wait_runs(int n)
	{
		return wait_until([&] { return state.count.load() >= n; });
	}
};

TEST_F(fiq_test, nests_inside_running_work_on_the_same_thread)
{
	std::thread::id work_tid;
	// A value that is neither null nor a real frame, so the null expected at the end must have
	// come from fiq_get_regs().
	struct pt_regs *outside = reinterpret_cast<struct pt_regs *>(1);
	std::atomic<bool> taken{false};
	ASSERT_TRUE(sim::run_on_async(2, [&] {
		work_tid = std::this_thread::get_id();
		state.phase = 1;
		// The condition itself calls kern_udelay(), so each poll passes an interrupt point at
		// which the fast interrupt can be taken. The phase moves to 2 only after the handler has
		// counted itself, so a recorded phase of 1 proves it ran in the middle of this work.
		wait_until([&] {
			kern_udelay(20);
			return state.count.load() > 0;
		});
		state.phase = 2;
		outside = fiq_get_regs();
		taken = true;
	}));
	ASSERT_TRUE(wait_until([&] { return state.phase.load() == 1; }));
	sim::deliver_fiq(2);
	ASSERT_TRUE(wait_until([&] { return taken.load(); }));
	ASSERT_TRUE(sim::quiesce());

	ASSERT_EQ(state.runs.size(), 1u);
	const fiq_run &r = state.runs[0];
	EXPECT_EQ(r.cpu, 2);
	EXPECT_EQ(r.tid, work_tid);
	EXPECT_EQ(r.phase, 1) << "taken in the middle of the work";
	EXPECT_EQ(r.depth, 1);
	EXPECT_NE(r.regs, nullptr);
	EXPECT_TRUE(r.frame_matches)
		<< "the saved frame is the interrupted one";
	EXPECT_TRUE(r.irqs_off);
	EXPECT_TRUE(r.in_irq);
	EXPECT_EQ(outside, nullptr) << "no frame outside the handler";
	EXPECT_EQ(sim::fiq_count(2), 1u);
	EXPECT_EQ(sim::fiq_count(1), 0u);
	EXPECT_EQ(sim::fiq_depth(2), 0);
}

TEST_F(fiq_test, a_second_fast_interrupt_nests_inside_the_first)
{
	state.nest = true;
	sim::deliver_fiq(1);
	ASSERT_TRUE(wait_runs(2));
	ASSERT_TRUE(sim::quiesce());
	ASSERT_EQ(state.runs.size(), 2u);
	EXPECT_EQ(state.runs[0].depth, 1);
	EXPECT_EQ(state.runs[1].depth, 2);
	EXPECT_EQ(state.runs[0].tid, state.runs[1].tid);
	EXPECT_NE(state.runs[0].regs, state.runs[1].regs)
		<< "each depth has its own saved frame";
	EXPECT_EQ(sim::fiq_count(1), 2u);
}

TEST_F(fiq_test, a_hung_cpu_still_takes_it_and_stays_hung)
{
	sim::hang(1);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(1); }));
	call_log calls;
	// Sent from a thread that is no CPU, so all four CPUs get it. CPU 1's copy must still be
	// queued after the fast interrupt and runs only on unhang(), which brings the count to 4.
	kern_smp_call_function(record_call, &calls, 0);
	sim::deliver_fiq(1);
	ASSERT_TRUE(wait_runs(1));
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(state.runs[0].cpu, 1);
	EXPECT_TRUE(state.runs[0].frame_matches);
	EXPECT_TRUE(sim::is_hung(1));
	EXPECT_TRUE(sim::is_spinning(1));
	EXPECT_EQ(sim::calls_queued(1), 1) << "the fast interrupt is no call";
	sim::unhang(1);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(calls.count.load(), 4);
}

TEST_F(fiq_test,
       interrupts_disabled_do_not_hold_it_off_and_locks_do_not_deadlock)
{
	struct kern_rwlock lock;
	kern_rwlock_init(&lock);
	state.try_lock = &lock;
	int phase_in_handler = -1;
	ASSERT_TRUE(sim::run_on_async(3, [&] {
		// The handler interrupts CPU 3 while that CPU owns the write lock with interrupts off. A
		// handler that waited for the lock would never return, since the owner cannot go on until
		// it does; a try must simply fail.
		unsigned long flags = kern_write_lock_irqsave(&lock);
		state.phase = 1;
		wait_until([&] {
			kern_udelay(20);
			return state.count.load() > 0;
		});
		state.phase = 2;
		kern_write_unlock_irqrestore(&lock, flags);
	}));
	ASSERT_TRUE(wait_until([&] { return state.phase.load() == 1; }));
	sim::deliver_fiq(3);
	ASSERT_TRUE(wait_runs(1));
	ASSERT_TRUE(sim::quiesce());
	phase_in_handler = state.runs[0].phase;
	EXPECT_EQ(phase_in_handler, 1);
	EXPECT_EQ(state.try_result, 0)
		<< "a read try under the CPU's own write lock fails, no hang";
}

TEST_F(fiq_test, armed_at_the_kth_region_write_lands_before_its_bytes)
{
	state.region_text = "<fiq>";
	on_cpu(3, [] {
		// Armed for the third region write. "w1|" and "w2|" are stored, then the handler runs
		// ahead of the third write's bytes and stores "<fiq>", so the text goes on with
		// "<fiq>w3|". The handler's own write does not fire it again.
		sim::arm_fiq(3, SIM_POINT_REGION_WRITE, 3);
		const char *words[] = {"w1|", "w2|", "w3|", "w4|", "w5|"};
		for (const char *w : words)
			zarn_write(0, w, 3);
	});
	ASSERT_EQ(state.count.load(), 1);
	sim::store_readback store = sim::store_read();
	const sim::region_readback *def =
		store.find(sim::k_store_default_region_name);
	ASSERT_NE(def, nullptr);
	EXPECT_EQ(def->current.text, "w1|w2|<fiq>w3|w4|w5|");
	EXPECT_EQ(sim::fiq_count(3), 1u);
}

TEST_F(fiq_test, armed_at_the_next_interrupt_point_of_any_kind)
{
	int count_after_point = -1;
	on_cpu(0, [&] {
		sim::arm_fiq(0, SIM_POINT_CALL, 1);
		// Reading the counter is not an interrupt point, so kern_preempt_disable() is the first
		// one passed after arming, and the interrupt has to land there.
		int before = state.count.load();
		kern_preempt_disable();
		count_after_point = state.count.load() - before;
		kern_preempt_enable();
	});
	EXPECT_EQ(count_after_point, 1);
	EXPECT_EQ(state.runs[0].cpu, 0);
}

TEST_F(fiq_test, request_and_free_results_are_the_tests_to_choose)
{
	ASSERT_EQ(free_fiq(fiq_handler, 0), 0);
	EXPECT_EQ(sim::installed_fiq_handler(), nullptr);

	sim::set_request_fiq_result(-19);
	EXPECT_EQ(request_fiq(fiq_handler, 0), -19);
	EXPECT_EQ(sim::installed_fiq_handler(), nullptr);
	sim::deliver_fiq(1);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(sim::fiq_count(1), 1u) << "taken without a handler";
	EXPECT_EQ(state.count.load(), 0);

	// Installing and removing treat a positive result differently. Here 5 means not installed,
	// just as -19 does, while further down a removal that returns 3 does take the handler away and
	// only a negative result leaves it.
	sim::set_request_fiq_result(5);
	EXPECT_EQ(request_fiq(fiq_handler, 0), 5);
	EXPECT_EQ(sim::installed_fiq_handler(), nullptr);

	sim::set_request_fiq_result(0);
	ASSERT_EQ(request_fiq(fiq_handler, 0), 0);
	sim::set_free_fiq_result(-22);
	EXPECT_EQ(free_fiq(fiq_handler, 0), -22);
	EXPECT_EQ(sim::installed_fiq_handler(), fiq_handler)
		<< "a failed removal leaves the handler";
	sim::set_free_fiq_result(3);
	EXPECT_EQ(free_fiq(fiq_handler, 0), 3);
	EXPECT_EQ(sim::installed_fiq_handler(), nullptr)
		<< "a positive result is a removal";
	EXPECT_EQ(free_fiq(fiq_handler, 0), 3) << "nothing left to remove";
	sim::set_free_fiq_result(0);
	sim::deliver_fiq(2);
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(state.count.load(), 0);
	// Puts the handler back, because TearDown() removes it and expects that to succeed.
	ASSERT_EQ(request_fiq(fiq_handler, 0), 0);
}

/* ---- spin locks -----------------------------------------------------------
 */

TEST_F(sim_machine_test, read_try_fails_while_a_writer_holds_or_waits)
{
	struct kern_rwlock lock;
	kern_rwlock_init(&lock);
	auto try_read_on = [&](int cpu) {
		int got = -1;
		on_cpu(cpu, [&] {
			// A lock that was obtained is given back at once, so the helper can be called
			// repeatedly without changing what the next try sees.
			got = kern_read_trylock(&lock);
			if (got)
				kern_read_unlock(&lock);
		});
		return got;
	};

	std::atomic<bool> held{false};
	std::atomic<bool> release{false};
	ASSERT_TRUE(sim::run_on_async(1, [&] {
		unsigned long f = kern_write_lock_irqsave(&lock);
		held = true;
		udelay_until(release);
		kern_write_unlock_irqrestore(&lock, f);
	}));
	ASSERT_TRUE(wait_until([&] { return held.load(); }));
	EXPECT_EQ(try_read_on(2), 0) << "a writer holds it";
	release = true;
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(try_read_on(2), 1);

	std::atomic<bool> read_held{false};
	std::atomic<bool> read_release{false};
	std::atomic<bool> write_got{false};
	ASSERT_TRUE(sim::run_on_async(2, [&] {
		ASSERT_EQ(kern_read_trylock(&lock), 1);
		read_held = true;
		udelay_until(read_release);
		kern_read_unlock(&lock);
	}));
	ASSERT_TRUE(wait_until([&] { return read_held.load(); }));
	ASSERT_TRUE(sim::run_on_async(1, [&] {
		unsigned long f = kern_write_lock_irqsave(&lock);
		write_got = true;
		kern_write_unlock_irqrestore(&lock, f);
	}));
	// The writer reaches its wait at some moment after it was started, and until then a try
	// succeeds. Polling covers that interval. Three CPUs take part: 2 reads, 1 waits to write and
	// 3 tries.
	ASSERT_TRUE(wait_until([&] { return try_read_on(3) == 0; }))
		<< "a waiting writer keeps new readers out";
	EXPECT_FALSE(write_got.load()) << "the reader still holds it";
	read_release = true;
	ASSERT_TRUE(wait_until([&] { return write_got.load(); }));
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(try_read_on(3), 1);
}

TEST_F(sim_machine_test, writers_exclude_each_other_and_readers)
{
	struct kern_rwlock lock;
	kern_rwlock_init(&lock);
	/* Plain data: only the lock orders the accesses, so a broken lock
	 * shows as a lost update here and as a race under TSan. */
	long counter = 0;
	std::atomic<int> torn_reads{0};
	constexpr int rounds = 500;
	for (int cpu = 0; cpu < 4; cpu++)
		ASSERT_TRUE(sim::run_on_async(cpu, [&] {
			for (int i = 0; i < rounds; i++) {
				unsigned long f =
					kern_write_lock_irqsave(&lock);
				// Reading, pausing and writing back leaves a wide gap in which a second writer
				// would overwrite this update. With the lock working, the total is 4 * 500 = 2000.
				long v = counter;
				kern_udelay(1);
				counter = v + 1;
				kern_write_unlock_irqrestore(&lock, f);
				// The try may fail when another CPU holds the lock or waits to write, and the
				// round then goes without its read check. The pause between the two reads gives a
				// wrongly admitted writer time to change the counter.
				if (kern_read_trylock(&lock)) {
					long first = counter;
					kern_udelay(1);
					if (counter != first)
						torn_reads.fetch_add(1);
					kern_read_unlock(&lock);
				}
			}
		}));
	ASSERT_TRUE(sim::quiesce(milliseconds(60000)));
	EXPECT_EQ(counter, 4 * rounds) << "no update lost";
	EXPECT_EQ(torn_reads.load(), 0) << "no write inside a read hold";
}

TEST_F(sim_machine_test, irqsave_nests_and_locks_hold_preemption_off)
{
	struct kern_rwlock a;
	struct kern_rwlock b;
	kern_rwlock_init(&a);
	kern_rwlock_init(&b);
	on_cpu(1, [&] {
		unsigned long fa = kern_write_lock_irqsave(&a);
		// The flags say what the interrupt state was before the lock: 0 for on, nonzero for off.
		// Releasing b with fb therefore keeps interrupts off, and only releasing a with fa turns
		// them back on.
		EXPECT_EQ(fa, 0u);
		EXPECT_TRUE(sim::irqs_disabled(1));
		unsigned long fb = kern_write_lock_irqsave(&b);
		EXPECT_NE(fb, 0u);
		EXPECT_EQ(sim::preempt_depth(1), 2);
		kern_write_unlock_irqrestore(&b, fb);
		EXPECT_TRUE(sim::irqs_disabled(1)) << "restored to disabled";
		kern_write_unlock_irqrestore(&a, fa);
		EXPECT_FALSE(sim::irqs_disabled(1));
		EXPECT_EQ(sim::preempt_depth(1), 0);
		ASSERT_EQ(kern_read_trylock(&a), 1);
		EXPECT_EQ(sim::preempt_depth(1), 1);
		kern_read_unlock(&a);
		EXPECT_EQ(sim::preempt_depth(1), 0);
	});
}

TEST_F(sim_machine_test, unlocking_a_lock_not_held_is_a_bug)
{
	struct kern_rwlock lock;
	kern_rwlock_init(&lock);
	on_cpu(1, [&] {
		kern_read_unlock(&lock);
		kern_write_unlock_irqrestore(&lock, 0);
	});
	expect_bugs("BUG: read_unlock of a rwlock CPU 1 does not hold");
	expect_bugs("BUG: write_unlock of a rwlock CPU 1 does not hold");
}

using sim_machine_death_test = sim_machine_test;

TEST_F(sim_machine_death_test, a_cpu_spinning_for_its_own_write_lock_aborts)
{
	// The fixture has already started the CPU threads, and a fork copies only the calling thread.
	// The threadsafe style runs the test again from the start in the child, which then has a
	// machine of its own.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct kern_rwlock lock;
	kern_rwlock_init(&lock);
	EXPECT_DEATH(sim::run_on(1,
				 [&] {
					 kern_write_lock_irqsave(&lock);
					 kern_write_lock_irqsave(&lock);
				 }),
		     "<3>BUG: rwlock recursion on CPU 1");
	// The first death happened in a child process, so the lock is still free here. This covers the
	// other recursion: a CPU that waits to write while it holds the lock for reading.
	EXPECT_DEATH(sim::run_on(2,
				 [&] {
					 kern_read_trylock(&lock);
					 kern_write_lock_irqsave(&lock);
				 }),
		     "<3>BUG: rwlock recursion on CPU 2");
}

TEST_F(sim_machine_test, cmpxchg_returns_what_it_found)
{
	struct row {
		int value, old_value, new_value, returned, after;
	};
	const row rows[] = {
		{5, 5, 7, 5, 7},
		{5, 4, 7, 5, 5},
		{0, 0, 1, 0, 1},
		{-1, -1, 0, -1, 0},
	};
	for (const row &r : rows) {
		int v = r.value;
		EXPECT_EQ(kern_atomic_cmpxchg(&v, r.old_value, r.new_value),
			  r.returned);
		EXPECT_EQ(v, r.after);
	}

	int shared = 0;
	constexpr int rounds = 1000;
	for (int cpu = 0; cpu < 4; cpu++)
		ASSERT_TRUE(sim::run_on_async(cpu, [&] {
			for (int i = 0; i < rounds; i++) {
				// Each CPU reads the word, tries to swap in one more, and rereads if the value
				// found is not the one it expected. A swap that reported success without storing,
				// or stored over another CPU's value, would leave less than 4 * 1000 = 4000.
				int seen = __atomic_load_n(&shared,
							   __ATOMIC_RELAXED);
				while (kern_atomic_cmpxchg(&shared, seen,
							   seen + 1) != seen)
					seen = __atomic_load_n(
						&shared, __ATOMIC_RELAXED);
			}
		}));
	ASSERT_TRUE(sim::quiesce(milliseconds(60000)));
	EXPECT_EQ(shared, 4 * rounds);
}

/* ---- busy wait ------------------------------------------------------------
 */

TEST_F(fiq_test, udelay_waits_and_takes_interrupts_meanwhile)
{
	long elapsed_us = 0;
	int taken_during = -1;
	on_cpu(1, [&] {
		// Raised from the CPU's own work, so it is still pending when the delay starts and has to
		// be taken within it.
		sim::deliver_fiq(1);
		auto start = std::chrono::steady_clock::now();
		kern_udelay(1000);
		elapsed_us =
			std::chrono::duration_cast<std::chrono::microseconds>(
				std::chrono::steady_clock::now() - start)
				.count();
		taken_during = state.count.load();
	});
	// Only a lower bound is checked, since a busy host can stretch the delay by any amount.
	EXPECT_GE(elapsed_us, 1000);
	EXPECT_EQ(taken_during, 1);
}

/* ---- allocator ------------------------------------------------------------
 */

TEST_F(sim_machine_test, allocation_faults_hit_the_ordinals_asked_for)
{
	struct row {
		unsigned long nth;
		std::set<unsigned long> ordinals;
		const char *pattern; /* per call: o ok, x failed */
	};
	const row rows[] = {
		{0, {}, "oooooo"},     {3, {}, "ooxooo"},  {1, {}, "xooooo"},
		{0, {2, 5}, "oxooxo"}, {2, {4}, "oxoxoo"}, {2, {2}, "oxoooo"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.pattern);
		// Restarts the ordinals, so each row counts its calls from 1. The single ordinal and the
		// set work together: 2 with {4} gives "oxoxoo", and naming 2 in both still fails just that
		// one call. An nth of 0 fails nothing.
		sim::reset_allocator();
		sim::fail_nth_allocation(r.nth);
		sim::fail_allocations(r.ordinals);
		std::string got;
		on_cpu(1, [&] {
			std::vector<void *> blocks;
			for (int i = 0; i < 6; i++) {
				void *p = kern_alloc(8);
				got += p ? 'o' : 'x';
				blocks.push_back(p);
			}
			// Failed calls left null pointers in the list. Freeing those is allowed and does not
			// disturb the account.
			for (void *p : blocks)
				kern_free(p);
		});
		EXPECT_EQ(got, r.pattern);
		sim::alloc_stats a = sim::allocator_stats();
		EXPECT_EQ(a.calls, 6u);
		EXPECT_EQ(a.failed, static_cast<unsigned long>(std::count(
					    got.begin(), got.end(), 'x')));
		EXPECT_EQ(a.live_count, 0u);
	}
	sim::reset_allocator();
	sim::fail_allocations({1});
	// Without this, the next allocation would be ordinal 1 and would fail.
	sim::clear_allocation_faults();
	void *p = kern_alloc(1);
	EXPECT_NE(p, nullptr) << "faults cleared";
	kern_free(p);
}

TEST_F(sim_machine_test, live_blocks_are_accounted_and_poisoned)
{
	void *a = kern_alloc(10);
	void *b = kern_alloc(20);
	void *c = kern_alloc(30);
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(sim::allocator_stats().live_count, 3u);
	// The account uses the sizes asked for: 10 + 20 + 30 = 60, and 40 once b is freed. Frees do
	// not count as calls, so the total at the end stays 3.
	EXPECT_EQ(sim::allocator_stats().live_bytes, 60u);
	const unsigned char *bytes = static_cast<const unsigned char *>(b);
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(bytes[i], 0x5a) << "byte " << i;
	kern_free(b);
	EXPECT_EQ(sim::allocator_stats().live_count, 2u);
	EXPECT_EQ(sim::allocator_stats().live_bytes, 40u);
	kern_free(nullptr);
	kern_free(a);
	kern_free(c);
	sim::alloc_stats s = sim::allocator_stats();
	EXPECT_EQ(s.live_count, 0u);
	EXPECT_EQ(s.live_bytes, 0u);
	EXPECT_EQ(s.calls, 3u);
	EXPECT_EQ(sim::bug_count(), 0u);
}

/* The points where a test acts: each udelay and each compare-and-exchange
 * a CPU makes, on that CPU's own thread, with what it was asked. */
TEST_F(sim_machine_test, act_points_run_on_the_cpu_that_reaches_them)
{
	std::mutex lock;
	std::vector<std::pair<int, unsigned long>> delays;
	std::vector<sim::cmpxchg_call> exchanges;
	sim::set_udelay_hook([&](int cpu, unsigned long usecs) {
		std::lock_guard<std::mutex> hold(lock);
		delays.emplace_back(cpu, usecs);
	});
	sim::set_cmpxchg_hook([&](const sim::cmpxchg_call &call) {
		std::lock_guard<std::mutex> hold(lock);
		exchanges.push_back(call);
	});
	int word = 5;
	int found_first = -1, found_second = -1;
	on_cpu(2, [&] {
		kern_udelay(3);
		found_first = kern_atomic_cmpxchg(&word, 5, 7);
	});
	on_cpu(1, [&] { found_second = kern_atomic_cmpxchg(&word, 5, 9); });
	kern_udelay(1); /* a thread that is no CPU: no hook */
	// The hooks refer to this test's locals. Clearing them before CPU 3's delay also shows that a
	// cleared hook sees nothing: the delays hold just the pair {2, 3}.
	sim::clear_act_hooks();
	on_cpu(3, [&] { kern_udelay(1); });

	EXPECT_EQ(found_first, 5);
	EXPECT_EQ(found_second, 7);
	EXPECT_EQ(word, 7);
	EXPECT_EQ(delays, (std::vector<std::pair<int, unsigned long>>{{2, 3}}));
	ASSERT_EQ(exchanges.size(), 4u);
	// Every exchange is reported twice. Before it runs, found is still 0; afterwards it is the
	// value seen. The second exchange expects 5 and finds 7, so 9 is not stored and the word stays
	// 7.
	const struct {
		int cpu;
		sim::cmpxchg_phase phase;
		int new_value, found;
	} want[] = {{2, sim::cmpxchg_phase::before, 7, 0},
		    {2, sim::cmpxchg_phase::after, 7, 5},
		    {1, sim::cmpxchg_phase::before, 9, 0},
		    {1, sim::cmpxchg_phase::after, 9, 7}};
	for (size_t i = 0; i < exchanges.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(exchanges[i].cpu, want[i].cpu);
		EXPECT_EQ(exchanges[i].phase, want[i].phase);
		EXPECT_EQ(exchanges[i].p, &word);
		EXPECT_EQ(exchanges[i].old_value, 5);
		EXPECT_EQ(exchanges[i].new_value, want[i].new_value);
		EXPECT_EQ(exchanges[i].found, want[i].found);
	}
}

/* The allocator's account must not be what keeps a block reachable, or
 * LeakSanitizer could never see a block the module forgot. */
TEST_F(sim_machine_test, a_block_nobody_frees_is_a_leak_to_leak_sanitizer)
{
#if !defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "LeakSanitizer runs in the asan build";
#else
	/* Allocated on a CPU thread whose frame is gone afterwards; four,
	 * so that a stale register cannot keep them all reachable. */
	on_cpu(1, [] {
		for (int i = 0; i < 4; i++)
			(void)kern_alloc(24);
	});
	EXPECT_NE(__lsan_do_recoverable_leak_check(), 0)
		<< "LeakSanitizer found no leak";
	// Read after the leak check, so that this copy of the addresses plays no part in what the
	// check finds reachable.
	std::vector<sim::live_block> left = sim::live_blocks();
	ASSERT_EQ(left.size(), 4u);
	for (size_t i = 0; i < left.size(); i++) {
		EXPECT_EQ(left[i].size, 24u);
		EXPECT_EQ(left[i].ordinal, i + 1);
	}
	// The blocks are freed through the recorded addresses, or the leak check made at exit would
	// report them as well.
	on_cpu(1, [&] {
		for (const sim::live_block &b : left)
			kern_free(reinterpret_cast<void *>(b.address));
	});
	EXPECT_TRUE(sim::live_blocks().empty());
#endif
}

TEST_F(sim_machine_test, freeing_what_was_not_allocated_is_a_bug)
{
	int local = 0;
	kern_free(&local);
	expect_bugs("BUG: kern_free() of a pointer that is not allocated");
	void *p = kern_alloc(4);
	kern_free(p);
	// The second free of the same block must get the same report as a pointer that was never
	// allocated, and must not lower the live count below 0.
	kern_free(p);
	expect_bugs("BUG: kern_free() of a pointer that is not allocated");
	EXPECT_EQ(sim::allocator_stats().live_count, 0u);
}

/* ---- log ------------------------------------------------------------------
 */

TEST_F(sim_machine_test, log_records_level_text_and_cpu)
{
	on_cpu(2, [] {
		kern_log(KS_LOGLEVEL_WARNING, "%s : warn %d!\n", "f", 7);
	});
	kern_log(KS_LOGLEVEL_NONE, "no level");
	// A record takes 1,024 bytes with the terminator, so 1,023 of the 2,000 characters are kept.
	// log_text() ends a record with a newline if it has none, as with this one, and does not
	// double the one in the first record.
	kern_log(KS_LOGLEVEL_ERR, "%s", std::string(2000, 'x').c_str());
	std::vector<sim::log_record> r = sim::log_records();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].level, KS_LOGLEVEL_WARNING);
	EXPECT_EQ(r[0].text, "f : warn 7!\n");
	EXPECT_EQ(r[0].cpu, 2);
	EXPECT_EQ(r[1].level, KS_LOGLEVEL_NONE);
	EXPECT_EQ(r[1].cpu, -1);
	EXPECT_EQ(r[2].text, std::string(1023, 'x')) << "1024-byte records";
	EXPECT_EQ(sim::log_text(), "<4>f : warn 7!\n<d>no level\n<3>" +
					   std::string(1023, 'x') + "\n");
	sim::clear_log();
	EXPECT_TRUE(sim::log_records().empty());
}

TEST_F(sim_machine_test, host_print_goes_to_the_log_and_the_selected_region)
{
	// 1,000 bytes fit one log record but not one region record, so the log has the text in one
	// piece while the region stores it in three, which join up to the same text.
	const std::string text = std::string(500, 'a') + std::string(500, 'b');
	on_cpu(1, [&] { sim_host_print("%s", text.c_str()); });
	on_cpu(2, [] {
		// The selection belongs to the CPU and would outlast this work, so the previous one is put
		// back.
		int prev = set_zarn_region(-1);
		sim_host_print("to no region\n");
		restore_zarn_region(prev);
	});
	// This line reaches the log alone. It is not in the default region's text and is not counted
	// as unplaced, so the one unplaced record below is CPU 2's.
	sim_host_print("from a thread that is no CPU\n");

	std::vector<sim::log_record> r = sim::log_records();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].level, KS_LOGLEVEL_NONE);
	EXPECT_EQ(r[0].text, text);
	EXPECT_EQ(r[0].cpu, 1);
	sim::store_readback store = sim::store_read();
	const sim::region_readback *def =
		store.find(sim::k_store_default_region_name);
	ASSERT_NE(def, nullptr);
	EXPECT_EQ(def->current.text, text);
	EXPECT_EQ(def->current.records, 3u) << "439 + 439 + 122 bytes";
	/* CPU 2's line went to no region: counted, kept nowhere. */
	EXPECT_EQ(store.unplaced_records, 1u);
	EXPECT_EQ(store.unplaced_bytes, strlen("to no region\n"));
}

} // namespace
