/* The cross-CPU flags of the core admit ordered accesses only: a flag can
 * neither be assigned nor read as a plain value, so a relaxed access to
 * one does not compile (the flags of the unresponsive-CPU collection, the
 * pending cross-CPU calls and the regions' readiness are all of the type).
 * What the type's operations give is the host's: on the simulated host
 * ThreadSanitizer checks it (a weaker order is a race on what the flag
 * publishes), on the board check_module.py finds the kernel's barriers in
 * the built glue, and scripts/core_flags_ordered.sh checks that the core's
 * objects reach the host for each. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "ks_core.h"
#include "ks_ordered.h"

namespace
{

template <typename F>
concept assignable_from_a_value = requires(F &f)
{
	f = 1;
};
template <typename F>
concept readable_as_a_value = requires(const F &f)
{
	static_cast<int>(f);
};
template <typename F>
concept copyable = requires(F &f, const F &g)
{
	f = g;
};
template <typename F>
concept has_a_visible_value = requires(F &f)
{
	f.value_;
};

static_assert(!assignable_from_a_value<ks_ordered<int32_t>>);
static_assert(!readable_as_a_value<ks_ordered<int32_t>>);
static_assert(!copyable<ks_ordered<int32_t>>);
static_assert(!has_a_visible_value<ks_ordered<int32_t>>);
static_assert(!std::is_convertible_v<ks_ordered<uint32_t>, uint32_t>);
static_assert(sizeof(ks_ordered<int32_t>) == sizeof(int32_t));

/* The flags the other files of the core see are of the type. */
static_assert(std::is_same_v<decltype(region_size), ks_ordered<uint32_t>>);
static_assert(std::is_same_v<decltype(cpuinfo_collect_status.on(0)),
			     ks_ordered<int32_t> &>);

/* Zero in a new load's state without a constructor to run. */
constinit ks_ordered<int32_t> g_flag;
int g_payload;

TEST(ordered_flag, a_release_publishes_what_came_before_it)
{
	g_flag.store_release(0);
	g_payload = 0;
	std::thread writer([] {
		g_payload = 42;
		g_flag.store_release(1);
	});
	while (g_flag.load_acquire() != 1)
		std::this_thread::yield();
	EXPECT_EQ(g_payload, 42);
	writer.join();
}

TEST(ordered_flag, a_successful_exchange_is_fully_ordered)
{
	g_flag.store_release(0);
	g_payload = 0;
	std::thread claimer([] {
		g_payload = 7;
		EXPECT_EQ(g_flag.cmpxchg(0, 1), 0);
	});
	/* A failed exchange orders nothing; the one that finds 1 does. */
	while (g_flag.cmpxchg(1, 2) != 1)
		std::this_thread::yield();
	EXPECT_EQ(g_payload, 7);
	claimer.join();
	EXPECT_EQ(g_flag.load_acquire(), 2);
}

} // namespace
