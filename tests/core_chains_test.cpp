/* The hook chains: registration results and messages, call order, races
 * between registration, removal and running chains, a pass that meets a
 * chain lock it cannot have, and a damaged list. */
#include <atomic>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace
{

// Has no lock: f, g and h run on one CPU at a time while the test thread waits for it. Tests that
// run a hook on several CPUs at once use counting_hook and its atomic counter instead.
std::vector<char> g_calls;
std::atomic<unsigned long> g_hook_runs{0};

void f(void *)
{
	g_calls.push_back('f');
}
void g(void *)
{
	g_calls.push_back('g');
}
void h(void *)
{
	g_calls.push_back('h');
}
void counting_hook(void *)
{
	g_hook_runs.fetch_add(1);
}

class chains : public core_test
{
      protected:
	void SetUp() override
	{
		core_test::SetUp();
		g_calls.clear();
		g_hook_runs = 0;
		// A fatal failure in the base SetUp() only returns from that function, so it has to be
		// tested for here before any work is given to a CPU.
		if (!HasFatalFailure())
			on_cpu(0, [] { ks_chains_init(); });
	}
	void TearDown() override
	{
		// Frees what a test left linked, such as the two f nodes of the duplicate test. Tests that
		// have already destroyed their chains lose nothing, as ks_destroy() does nothing on empty
		// ones.
		on_cpu(0, [] { ks_destroy(); });
		core_test::TearDown();
	}

	// Makes one pass over the once chain on CPU 1, with preemption off around the call, and
	// returns the letters of the hooks in the order they ran. Clearing g_calls first keeps earlier
	// passes out of the answer.
	static std::vector<char> run_once_chain()
	{
		g_calls.clear();
		std::vector<char> calls;
		EXPECT_TRUE(sim::run_on(1, [] {
			kern_preempt_disable();
			ksnapshot_call_chain(
				ksnapshot_handler_list[KS_HOOK_ONCE], nullptr);
			kern_preempt_enable();
		}));
		return g_calls;
	}

	static int32_t on0(const std::function<int32_t()> &fn)
	{
		// Stays 1 if fn never ran; no test here expects 1, so that cannot be taken for a result.
		int32_t r = 1;
		EXPECT_TRUE(sim::run_on(0, [&] { r = fn(); }));
		return r;
	}
};

// The log is compared as a whole, so an empty one demands that the call says nothing.
struct result_case {
	const char *what;
	std::function<int32_t()> call;
	int32_t result;
	std::vector<log_line> log;
};

TEST_F(chains, results_and_messages)
{
	// -22 is -EINVAL and -19 is -ENODEV. A null hook is reported by ks_reg_hook() but refused
	// silently by ks_main_register_hook(). Type 3 is the first value past the valid ones, and
	// (uint32_t)-1, which is 4294967295, the largest.
	const std::vector<result_case> cases = {
		{"ks_reg_hook null",
		 [] { return ks_reg_hook(nullptr, 2); },
		 -22,
		 {{KS_LOGLEVEL_ERR, "ks_reg_hook : Invalid argument fn!"}}},
		{"ks_reg_hook type 3",
		 [] { return ks_reg_hook(f, 3); },
		 -22,
		 {{KS_LOGLEVEL_ERR, "ks_reg_hook : Invalid argument type!"}}},
		{"ks_reg_hook type -1",
		 [] { return ks_reg_hook(f, (uint32_t)-1); },
		 -22,
		 {{KS_LOGLEVEL_ERR, "ks_reg_hook : Invalid argument type!"}}},
		{"register null",
		 [] { return ks_main_register_hook(nullptr); },
		 -22,
		 {}},
		{"unregister null",
		 [] { return ks_main_unregister_hook(nullptr); },
		 -22,
		 {}},
		{"unregister absent",
		 [] { return ks_main_unregister_hook(f); },
		 -19,
		 {}},
	};
	for (const result_case &c : cases) {
		sim::clear_log();
		EXPECT_EQ(on0(c.call), c.result) << c.what;
		EXPECT_EQ(log_lines(), c.log) << c.what;
		for (uint32_t type = 0; type < KS_HOOK_TYPES; type++)
			EXPECT_TRUE(chain(type).empty()) << c.what;
	}
	/* Every node allocated for a refused call was freed. */
	EXPECT_EQ(sim::allocator_stats().live_count, 0u);
}

TEST_F(chains, allocation_comes_before_the_type_test)
{
	sim::fail_nth_allocation(1);
	// Both faults are present, a failing allocation and the bad type 3. Getting -12 (-ENOMEM)
	// rather than -22 shows which one is met first.
	EXPECT_EQ(on0([] { return ks_reg_hook(f, 3); }), -12);
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{{KS_LOGLEVEL_ERR,
					  "ks_reg_hook : kmalloc failed!\n"}}));
}

TEST_F(chains, a_duplicate_once_hook_is_refused)
{
	EXPECT_EQ(on0([] { return ks_main_register_hook(f); }), 0);
	// -17 is -EEXIST.
	EXPECT_EQ(on0([] { return ks_main_register_hook(f); }), -17);
	EXPECT_EQ(chain(KS_HOOK_ONCE), (std::vector<ks_hook_fn>{f}));
	/* ks_reg_hook itself takes duplicates: each run calls both. */
	EXPECT_EQ(on0([] { return ks_reg_hook(f, KS_HOOK_ONCE); }), 0);
	// One f came from ks_main_register_hook() and one from ks_reg_hook(), each with a node of its
	// own.
	EXPECT_EQ(run_once_chain(), (std::vector<char>{'f', 'f'}));
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(chains, a_failed_allocation_leaves_the_chain_unchanged)
{
	sim::fail_nth_allocation(1);
	EXPECT_EQ(on0([] { return ks_main_register_hook(f); }), -12);
	EXPECT_TRUE(chain(KS_HOOK_ONCE).empty());
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{{KS_LOGLEVEL_ERR,
					  "ks_reg_hook : kmalloc failed!\n"}}));
}

TEST_F(chains, unregister_searches_the_once_chain_only)
{
	EXPECT_EQ(on0([] { return ks_reg_hook(f, KS_HOOK_PER_CPU); }), 0);
	EXPECT_EQ(on0([] { return ks_reg_hook(f, KS_HOOK_PER_TASK); }), 0);
	// f stands on two chains, yet the answer is -ENODEV and both entries stay: a hook put there by
	// ks_reg_hook() cannot be removed by this call.
	EXPECT_EQ(on0([] { return ks_main_unregister_hook(f); }), -19);
	EXPECT_EQ(chain(KS_HOOK_PER_CPU), (std::vector<ks_hook_fn>{f}));
	EXPECT_EQ(chain(KS_HOOK_PER_TASK), (std::vector<ks_hook_fn>{f}));
}

TEST_F(chains, call_in_registration_order_and_again_after_re_registration)
{
	for (ks_hook_fn fn : {f, g, h})
		EXPECT_EQ(on0([fn] { return ks_main_register_hook(fn); }), 0);
	EXPECT_EQ(run_once_chain(), (std::vector<char>{'f', 'g', 'h'}));
	EXPECT_EQ(on0([] { return ks_main_unregister_hook(f); }), 0);
	EXPECT_EQ(run_once_chain(), (std::vector<char>{'g', 'h'}));
	// A hook registered again gets a new node at the tail and does not regain its old place, so f,
	// g, h becomes g, h and then g, h, f.
	EXPECT_EQ(on0([] { return ks_main_register_hook(f); }), 0);
	EXPECT_EQ(run_once_chain(), (std::vector<char>{'g', 'h', 'f'}));
}

TEST_F(chains, destroy_frees_every_node_without_calling_it)
{
	on_cpu(0, [] {
		ks_destroy(); /* on empty chains: nothing */
		ks_reg_hook(f, KS_HOOK_PER_TASK);
		ks_reg_hook(g, KS_HOOK_PER_CPU);
		ks_main_register_hook(h);
		ks_destroy();
	});
	EXPECT_TRUE(g_calls.empty());
	for (uint32_t type = 0; type < KS_HOOK_TYPES; type++)
		EXPECT_TRUE(chain(type).empty());
	EXPECT_EQ(sim::allocator_stats().live_count, 0u);
	// The emptied chain can still be run without another ks_chains_init(), so ks_destroy() must
	// leave its head and lock usable.
	EXPECT_TRUE(run_once_chain().empty());
}

TEST_F(chains, racing_registrations_of_one_function_succeed_once)
{
	for (int round = 0; round < 50; round++) {
		std::atomic<int> ok{0}, dup{0}, go{0};
		for (int cpu = 0; cpu < 4; cpu++)
			ASSERT_TRUE(sim::run_on_async(cpu, [&] {
				// The CPUs spin here until go is set, so that the four calls start as close
				// together as possible. Otherwise the first could finish before the last was
				// handed out, and nothing would race.
				while (!go.load())
					;
				int32_t r =
					ks_main_register_hook(counting_hook);
				(r == 0 ? ok : dup).fetch_add(1);
			}));
		go = 1;
		// The work refers to ok, dup and go on this stack frame, so it must have ended before the
		// counts are read and the round's variables go away.
		ASSERT_TRUE(sim::quiesce());
		EXPECT_EQ(ok.load(), 1) << "round " << round;
		EXPECT_EQ(dup.load(), 3) << "round " << round;
		EXPECT_EQ(chain(KS_HOOK_ONCE).size(), 1u);
		// The next round needs an empty chain; with the hook left on it, all four calls would be
		// refused.
		on_cpu(0, [] { ks_main_unregister_hook(counting_hook); });
	}
}

TEST_F(chains, no_call_after_unregister_returned)
{
	ASSERT_EQ(on0([] { return ks_main_register_hook(counting_hook); }), 0);
	std::atomic<bool> stop{false};
	for (int cpu = 1; cpu < 4; cpu++)
		ASSERT_TRUE(sim::run_on_async(cpu, [&stop] {
			while (!stop.load()) {
				kern_preempt_disable();
				ksnapshot_call_chain(
					ksnapshot_handler_list[KS_HOOK_ONCE],
					nullptr);
				kern_preempt_enable();
			}
		}));
	// Waits until the passes on CPUs 1 to 3 are well under way, so that the removal meets running
	// chains.
	ASSERT_TRUE(wait_until([] { return g_hook_runs.load() > 100; }));
	unsigned long at_return = 0;
	on_cpu(0, [&] {
		EXPECT_EQ(ks_main_unregister_hook(counting_hook), 0);
		// Read as soon as the removal returns. For the count to stay at this value,
		// ks_main_unregister_hook() may not return while another CPU can still call the hook.
		at_return = g_hook_runs.load();
	});
	// The three CPUs go on running the chain during this time, so a late call would show up as a
	// higher count.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	stop = true;
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(g_hook_runs.load(), at_return);
	EXPECT_EQ(sim::allocator_stats().live_count, 0u);
}

TEST_F(chains, a_chain_whose_lock_cannot_be_had_is_skipped_with_a_line)
{
	ASSERT_EQ(on0([] { return ks_main_register_hook(f); }), 0);
	int region_id = -1;
	on_cpu(3, [&] {
		zarn_region_desc desc = {};
		strcpy(desc.name, "ks_test");
		desc.size = 4096;
		region_id = zarn_create_region(&desc);
	});
	/* CPU 3 takes the once chain's write lock and stops there, as a CPU
	 * that died holding it. */
	std::atomic<bool> holding{false}, release{false};
	ASSERT_TRUE(sim::run_on_async(3, [&] {
		// The same lock that ksnapshot_call_chain() needs for this chain, so the pass on CPU 1
		// meets it held.
		kern_rwlock *lock = ksnapshot_handler_list[KS_HOOK_ONCE].lock;
		unsigned long flags = kern_write_lock_irqsave(lock);
		holding = true;
		while (!release.load())
			kern_udelay(10);
		kern_write_unlock_irqrestore(lock, flags);
	}));
	ASSERT_TRUE(wait_until([&] { return holding.load(); }));
	int32_t r = 0;
	on_cpu(1, [&] {
		// Makes the test's region the current one on CPU 1 for the pass, so that the line about
		// the skipped chain lands there and can be read back whole.
		int prev = set_zarn_region(region_id);
		kern_preempt_disable();
		r = ksnapshot_call_chain(ksnapshot_handler_list[KS_HOOK_ONCE],
					 nullptr);
		kern_preempt_enable();
		restore_zarn_region(prev);
	});
	EXPECT_EQ(r, -KS_EBUSY);
	EXPECT_TRUE(g_calls.empty());
	EXPECT_EQ(region("ks_test"),
		  "ksnapshot_call_chain : hook chain once is "
		  "held by someone else, skipped.\n");
	// CPU 3 must let go before quiesce(), which would otherwise wait for it, and before
	// TearDown(), whose ks_destroy() works on the same chain.
	release = true;
	ASSERT_TRUE(sim::quiesce());
}

TEST_F(chains, a_damaged_list_neither_crashes_nor_leaks_silently)
{
	ASSERT_EQ(on0([] { return ks_main_register_hook(f); }), 0);
	ASSERT_EQ(on0([] { return ks_main_register_hook(g); }), 0);
	ks_list_head *head = ksnapshot_handler_list[KS_HOOK_ONCE].head;
	// Both nodes are remembered now: once ks_destroy() has emptied the damaged chain, these
	// pointers are the only way left to free them.
	ks_list_head *node_f = head->next;
	ks_list_head *node_g = head->next->next;
	// The list runs head, f, g and back to head. With g's prev set to head, the neighbours no
	// longer agree, since head's next is f and not g, and unlinking g is reported as corruption.
	node_g->prev = head; /* f no longer leads to g backwards */

	// The removal still counts as done and returns 0, though g's node is kept and not freed.
	EXPECT_EQ(on0([] { return ks_main_unregister_hook(g); }), 0);
	EXPECT_FALSE(sim::take_bugs("corruption").empty());
	EXPECT_EQ(sim::log_count(KS_LOGLEVEL_ERR,
				 "ks_main_unregister_hook : hook list is "
				 "damaged, "),
		  1u);
	/* g is never called again, f still is. */
	EXPECT_EQ(run_once_chain(), (std::vector<char>{'f'}));

	on_cpu(0, [] { ks_destroy(); });
	EXPECT_FALSE(sim::take_bugs("corruption").empty());
	EXPECT_EQ(sim::log_count(KS_LOGLEVEL_ERR,
				 "ks_destroy : once hook list is damaged, its "
				 "remaining nodes are not freed.\n"),
		  1u);
	EXPECT_TRUE(chain(KS_HOOK_ONCE).empty());
	/* The two nodes were kept, not freed: exactly what the allocator
	 * still holds. The test frees them itself. */
	EXPECT_EQ(sim::allocator_stats().live_count, 2u);
	on_cpu(0, [&] {
		kern_free(node_f);
		kern_free(node_g);
	});
}

/* A walk goes at most 4,096 nodes (further is taken for a list running in
 * a circle); each walk says so when it stops there. */
TEST_F(chains, a_walk_stopped_by_its_bound_says_so)
{
	constexpr int k_bound = 4096;
	ASSERT_EQ(on0([] {
			  // Uses ks_reg_hook() because it takes duplicates; ks_main_register_hook() would
			  // refuse the second counting_hook. The loop fills the 4,096 places a walk covers,
			  // and g becomes node 4,097.
			  for (int i = 0; i < k_bound; i++)
				  if (ks_reg_hook(counting_hook, KS_HOOK_ONCE))
					  return -1;
			  return ks_reg_hook(g, KS_HOOK_ONCE);
		  }),
		  0);
	ASSERT_EQ(chain(KS_HOOK_ONCE).size(), size_t(k_bound) + 1);
	ASSERT_TRUE(log_lines().empty());

	/* g stands beyond the bound: a run does not reach it. */
	EXPECT_TRUE(run_once_chain().empty());
	EXPECT_EQ(g_hook_runs.load(), (unsigned long)k_bound);
	/* Nor do the searches of the once chain. */
	EXPECT_EQ(on0([] { return ks_main_unregister_hook(g); }), -19);
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{
			  {KS_LOGLEVEL_ERR,
			   "ksnapshot_call_chain : once hook list is longer "
			   "than 4096 nodes, the hooks after them are not "
			   "called.\n"},
			  {KS_LOGLEVEL_ERR,
			   "ks_main_unregister_hook : once hook list is longer "
			   "than 4096 nodes, not searched beyond them.\n"}}));
	sim::clear_log();
	// The search for a duplicate stops at the bound, but the registration still succeeds and h is
	// linked at the tail behind g, as node 4,098.
	EXPECT_EQ(on0([] { return ks_main_register_hook(h); }), 0);
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{
			  {KS_LOGLEVEL_ERR,
			   "ks_main_register_hook : once hook list is longer "
			   "than 4096 nodes, not searched beyond them.\n"}}));

	sim::clear_log();
	// Frees the first 4,096 nodes and stops, leaving g and h. They are now well within the bound,
	// so the second ks_destroy() below gets them.
	on_cpu(0, [] { ks_destroy(); });
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{
			  {KS_LOGLEVEL_ERR,
			   "ks_destroy : once hook list is longer than 4096 "
			   "nodes, the nodes after them are not freed.\n"}}));
	/* What was not freed is still on the chain, whole. */
	EXPECT_EQ(chain(KS_HOOK_ONCE), (std::vector<ks_hook_fn>{g, h}));
	EXPECT_EQ(sim::allocator_stats().live_count, 2u);
	on_cpu(0, [] { ks_destroy(); });
	EXPECT_TRUE(chain(KS_HOOK_ONCE).empty());
}

TEST_F(chains, nothing_is_linked_into_a_damaged_list)
{
	ASSERT_EQ(on0([] { return ks_reg_hook(f, KS_HOOK_PER_CPU); }), 0);
	ks_list_head *head = ksnapshot_handler_list[KS_HOOK_PER_CPU].head;
	ks_list_head *node_f = head->next;
	/* The tail link points at an entry that does not lead back. */
	ks_list_head stray = {&stray, &stray};
	// Adding at the tail goes through head's prev. stray's next is stray itself and not head, so
	// the check before linking fails and g is refused with -EINVAL.
	head->prev = &stray;

	EXPECT_EQ(on0([] { return ks_reg_hook(g, KS_HOOK_PER_CPU); }), -22);
	EXPECT_FALSE(sim::take_bugs("corruption").empty());
	EXPECT_EQ(sim::log_count(KS_LOGLEVEL_ERR,
				 "ks_reg_hook : hook list is damaged, "),
		  1u);
	// The forward links are as before the refused call: head leads to f and f back to head.
	EXPECT_EQ(head->next, node_f);
	EXPECT_EQ(node_f->next, head);
	/* The refused node went back to the allocator; f's stays. */
	EXPECT_EQ(sim::allocator_stats().live_count, 1u);
	// stray ends with this function, while TearDown() still runs ks_destroy() on the chain, so the
	// true tail has to be put back first.
	head->prev = node_f;
}

} // namespace
