/* vorn_trigger's decisions, built from the module's own trigger_logic.c:
 * who watches whom around the ring (the highest CPU wraps to the lowest,
 * gaps, a CPU alone or on its way out), when a watched CPU counts as
 * hung (exactly at hang_ms, a snapshot's touch, a changed neighbour), and
 * the order in which a panic asks the CPUs for their blocks. */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

extern "C" {
#include "trigger_logic.h"
}

unsigned int nr_cpu_ids = 4;

namespace
{

constexpr u64 k_ms = 1000000;
constexpr u64 k_hang = 100 * k_ms;

struct cpumask mask(std::initializer_list<unsigned int> cpus)
{
	struct cpumask m = {0};
	for (unsigned int cpu : cpus)
		m.bits |= uint64_t(1) << cpu;
	return m;
}

class TriggerLogic : public ::testing::Test
{
      protected:
	void SetUp() override { nr_cpu_ids = 4; }
	void TearDown() override { nr_cpu_ids = 4; }
};

TEST_F(TriggerLogic, RingWatchesTheNextCpuAndWrapsFromTheHighest)
{
	struct {
		unsigned int ids;
		std::initializer_list<unsigned int> ring;
		unsigned int cpu, want;
	} cases[] = {
		{4, {0, 1, 2, 3}, 0, 1},
		{4, {0, 1, 2, 3}, 2, 3},
		{4, {0, 1, 2, 3}, 3, 0},
		{10, {0, 1, 3, 9}, 1, 3},
		{10, {0, 1, 3, 9}, 3, 9},
		{10, {0, 1, 3, 9}, 9, 0},
		{10, {2, 5}, 5, 2},
		{32, {0, 31}, 31, 0},
		{32, {0, 31}, 0, 31},
		{64, {7, 63}, 63, 7},
	};
	for (const auto &c : cases) {
		nr_cpu_ids = c.ids;
		struct cpumask ring = mask(c.ring);
		EXPECT_EQ(ring_next(&ring, c.cpu), c.want)
			<< "cpu " << c.cpu << " of " << c.ids;
	}
}

TEST_F(TriggerLogic, RingHasNobodyToWatchAloneOrOnTheWayOut)
{
	struct cpumask alone = mask({2});
	EXPECT_EQ(ring_next(&alone, 2), nr_cpu_ids);
	struct cpumask empty = mask({});
	EXPECT_EQ(ring_next(&empty, 0), nr_cpu_ids);
	/* A CPU that left the ring (going offline) watches nobody, though
	 * others remain. */
	struct cpumask without1 = mask({0, 2, 3});
	EXPECT_EQ(ring_next(&without1, 1), nr_cpu_ids);
	EXPECT_EQ(ring_next(&without1, 0), 2u);
	EXPECT_EQ(ring_next(&without1, nr_cpu_ids), nr_cpu_ids);
}

TEST_F(TriggerLogic, WatchedCpuIsHungExactlyWhenSilentForHangMs)
{
	struct buddy_watch w;
	buddy_watch_init(&w);
	const u64 t0 = 5000 * k_ms;

	EXPECT_EQ(buddy_look(&w, 1, 7, 0, t0, k_hang), BUDDY_NEW);
	EXPECT_EQ(buddy_look(&w, 1, 7, 0, t0 + k_hang - 1, k_hang),
		  BUDDY_ALIVE);
	EXPECT_EQ(buddy_silent_ns(&w, 0, t0 + k_hang - 1), k_hang - 1);
	EXPECT_EQ(buddy_look(&w, 1, 7, 0, t0 + k_hang, k_hang), BUDDY_HUNG);
	EXPECT_EQ(buddy_silent_ns(&w, 0, t0 + k_hang), k_hang);

	/* Its count moves: the silence starts again from that look. */
	EXPECT_EQ(buddy_look(&w, 1, 8, 0, t0 + 2 * k_hang, k_hang),
		  BUDDY_MOVED);
	EXPECT_EQ(buddy_look(&w, 1, 8, 0, t0 + 3 * k_hang - 1, k_hang),
		  BUDDY_ALIVE);
	EXPECT_EQ(buddy_look(&w, 1, 8, 0, t0 + 3 * k_hang, k_hang),
		  BUDDY_HUNG);
}

TEST_F(TriggerLogic, CountThatWrapsIsAMove)
{
	struct buddy_watch w;
	buddy_watch_init(&w);
	EXPECT_EQ(buddy_look(&w, 2, ~0ul, 0, k_ms, k_hang), BUDDY_NEW);
	EXPECT_EQ(buddy_look(&w, 2, 0, 0, k_ms + 2 * k_hang, k_hang),
		  BUDDY_MOVED);
}

TEST_F(TriggerLogic, SnapshotTouchKeepsAStillCpuAlive)
{
	struct buddy_watch w;
	buddy_watch_init(&w);
	const u64 t0 = 1000 * k_ms;

	ASSERT_EQ(buddy_look(&w, 0, 3, 0, t0, k_hang), BUDDY_NEW);
	/* CPU 0 walks every thread with interrupts off for 8 hang_ms,
	 * touching as it goes: never hung. */
	for (u64 t = t0 + k_ms; t < t0 + 8 * k_hang; t += 7 * k_ms)
		EXPECT_EQ(buddy_look(&w, 0, 3, t - 3 * k_ms, t, k_hang),
			  BUDDY_ALIVE)
			<< "at " << (t - t0) / k_ms << " ms";
	/* The walk's last touch, then silence: hung hang_ms after it. */
	const u64 last = t0 + 8 * k_hang;
	EXPECT_EQ(buddy_look(&w, 0, 3, last, last + k_hang - 1, k_hang),
		  BUDDY_ALIVE);
	EXPECT_EQ(buddy_look(&w, 0, 3, last, last + k_hang, k_hang),
		  BUDDY_HUNG);
	EXPECT_EQ(buddy_silent_ns(&w, last, last + k_hang), k_hang);
	/* A touch older than the last change counts for nothing. */
	EXPECT_EQ(buddy_silent_ns(&w, t0 - k_hang, t0 + 5 * k_ms), 5 * k_ms);
}

TEST_F(TriggerLogic, TouchStampedAfterTheLookIsALiveSign)
{
	struct buddy_watch w;
	buddy_watch_init(&w);
	const u64 t0 = 1000 * k_ms;

	ASSERT_EQ(buddy_look(&w, 3, 1, 0, t0, k_hang), BUDDY_NEW);
	/* The other CPU stamped its touch just after this one read its
	 * clock: no wrap-around to a huge silence. */
	EXPECT_EQ(buddy_look(&w, 3, 1, t0 + 5 * k_hang + 1, t0 + 5 * k_hang,
			     k_hang),
		  BUDDY_ALIVE);
	EXPECT_EQ(buddy_silent_ns(&w, t0 + 5 * k_hang + 1, t0 + 5 * k_hang),
		  0u);
}

TEST_F(TriggerLogic, ChangedNeighbourIsWatchedAfresh)
{
	struct buddy_watch w;
	buddy_watch_init(&w);
	const u64 t0 = 1000 * k_ms;

	ASSERT_EQ(buddy_look(&w, 1, 5, 0, t0, k_hang), BUDDY_NEW);
	/* CPU 1 went offline; CPU 2, whose count is by chance the same,
	 * is now the one watched: it gets its own hang_ms. */
	EXPECT_EQ(buddy_look(&w, 2, 5, 0, t0 + 3 * k_hang, k_hang),
		  BUDDY_NEW);
	EXPECT_EQ(buddy_look(&w, 2, 5, 0, t0 + 4 * k_hang - 1, k_hang),
		  BUDDY_ALIVE);
	EXPECT_EQ(buddy_look(&w, 2, 5, 0, t0 + 4 * k_hang, k_hang),
		  BUDDY_HUNG);
	/* A CPU that comes online with a count of 0, before its first tick,
	 * is not hung either. */
	buddy_watch_init(&w);
	EXPECT_EQ(buddy_look(&w, 1, 0, 0, t0, k_hang), BUDDY_NEW);
	EXPECT_EQ(buddy_look(&w, 1, 0, 0, t0 + k_hang / 2, k_hang),
		  BUDDY_ALIVE);
}

TEST_F(TriggerLogic, AnOopsExplainsASilenceThatBeganBeforeIt)
{
	struct buddy_watch w;
	buddy_watch_init(&w);
	const u64 t0 = 1000 * k_ms, grace = k_hang + 30000 * k_ms;

	ASSERT_EQ(buddy_look(&w, 1, 4, 0, t0, k_hang), BUDDY_NEW);
	/* CPU 1 oopses after its last tick; the watcher sees the taint
	 * 50 ms later. Silent past hang_ms, it is taken to be in the oops,
	 * which panics or lets it run on, until the grace ends. */
	const u64 oops = t0 + 50 * k_ms;
	ASSERT_EQ(buddy_look(&w, 1, 4, 0, t0 + 3 * k_hang, k_hang),
		  BUDDY_HUNG);
	EXPECT_TRUE(buddy_oops_explains(&w, oops, t0 + 3 * k_hang, grace));
	EXPECT_TRUE(buddy_oops_explains(&w, oops, oops + grace - 1, grace));
	EXPECT_FALSE(buddy_oops_explains(&w, oops, oops + grace, grace));
	/* No oops seen: nothing explained. */
	EXPECT_FALSE(buddy_oops_explains(&w, 0, t0 + 3 * k_hang, grace));
	/* It ran on after the oops and hung later: a hang of its own. */
	ASSERT_EQ(buddy_look(&w, 1, 5, 0, oops + k_ms, k_hang), BUDDY_MOVED);
	ASSERT_EQ(buddy_look(&w, 1, 5, 0, oops + k_ms + k_hang, k_hang),
		  BUDDY_HUNG);
	EXPECT_FALSE(
		buddy_oops_explains(&w, oops, oops + k_ms + k_hang, grace));
}

std::string order(std::initializer_list<unsigned int> known,
		  std::initializer_list<unsigned int> online, unsigned int self)
{
	struct cpumask k = mask(known), o = mask(online);
	std::vector<panic_step> steps(nr_cpu_ids + 1);
	unsigned int n = panic_order(&k, &o, self, steps.data());
	static const char *const names[] = {"cpu0", "stopped", "own-call",
					    "own-fiq", "suspect"};
	std::string s;
	for (unsigned int i = 0; i < n; i++) {
		if (i)
			s += " ";
		s += std::to_string(steps[i].cpu) + ":" +
		     names[steps[i].kind];
	}
	return s;
}

TEST_F(TriggerLogic, PanicAsksCpu0FirstThenTheStoppedThenItself)
{
	/* All others stopped: CPU 0 (holding its scan back), the rest
	 * ascending, then the panicking CPU's own call. */
	EXPECT_EQ(order({0, 1, 2, 3}, {1}, 1),
		  "0:cpu0 2:stopped 3:stopped 1:own-call");
	EXPECT_EQ(order({0, 1, 2, 3}, {3}, 3),
		  "0:cpu0 1:stopped 2:stopped 3:own-call");
	/* The panicking CPU is CPU 0: its own pass, which writes the main
	 * block and scans after it, comes first, and asks the stopped CPUs
	 * from inside. */
	EXPECT_EQ(order({0, 1, 2, 3}, {0}, 0),
		  "0:own-call 1:stopped 2:stopped 3:stopped");
	EXPECT_EQ(order({0}, {0}, 0), "0:own-call");
	nr_cpu_ids = 1;
	EXPECT_EQ(order({0}, {0}, 0), "0:own-call");
}

TEST_F(TriggerLogic, PanicAsksACpuThatDidNotStopLastAndWritesItsOwnByFiq)
{
	/* CPU 2 hung with interrupts off and never took the stop call. */
	EXPECT_EQ(order({0, 1, 2, 3}, {2, 3}, 3),
		  "0:cpu0 1:stopped 3:own-fiq 2:suspect");
	/* CPU 0 hung: still first, since it holds the main block. */
	EXPECT_EQ(order({0, 1, 2, 3}, {0, 2}, 2),
		  "0:cpu0 1:stopped 3:stopped 2:own-fiq");
	EXPECT_EQ(order({0, 1, 2, 3}, {0, 1, 2, 3}, 0),
		  "0:own-fiq 1:suspect 2:suspect 3:suspect");
	EXPECT_EQ(order({0, 1, 2, 3}, {0, 2}, 0),
		  "0:own-fiq 1:stopped 3:stopped 2:suspect");
}

TEST_F(TriggerLogic, PanicOrderFollowsTheCpusThatWereThere)
{
	nr_cpu_ids = 10;
	/* Gaps in the mask; CPU 5 offline before the panic is not asked. */
	EXPECT_EQ(order({0, 1, 3, 9}, {9}, 9),
		  "0:cpu0 1:stopped 3:stopped 9:own-call");
	/* No CPU 0 at all: no main block to hold back. */
	EXPECT_EQ(order({1, 3, 9}, {3}, 3), "1:stopped 9:stopped 3:own-call");
	/* A CPU that came online after the ring last changed, and did not
	 * stop, is still asked. */
	EXPECT_EQ(order({0, 1}, {1, 4}, 1), "0:cpu0 1:own-fiq 4:suspect");
	nr_cpu_ids = 32;
	EXPECT_EQ(order({0, 30, 31}, {30}, 30),
		  "0:cpu0 31:stopped 30:own-call");
}

} // namespace
