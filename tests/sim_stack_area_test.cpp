/* Reads of simulated kernel stacks take no lock: a stack being read is
 * pinned, and freeing it waits for the reader before its memory goes, so
 * a read racing with a free finishes on mapped memory or is refused. The
 * race is driven: the free is started while a reader holds the pin. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ks_kernel.h"
#include "sim_fixture.h"
#include "stack_area.h"

namespace
{

using namespace std::chrono_literals;

TEST(sim_stack_area, a_free_waits_for_the_reader_that_pinned_the_stack)
{
	uint32_t base = sim::alloc_stack();
	ASSERT_NE(base, 0u);
	const uint32_t at = base + 0x100;
	ASSERT_TRUE(sim::stack_write_word(at, 0x5eed1234u));

	std::atomic<bool> freed{false};
	std::thread freer;
	{
		sim::stack_pin pin(at);
		ASSERT_TRUE(pin.pinned());
		freer = std::thread([&] {
			sim::free_stack(base);
			freed = true;
		});
		/* The free has begun once a new reader is turned away. */
		ASSERT_TRUE(wait_until([&] {
			return !sim::stack_pin(at).pinned();
		})) << "the free never began";
		uint32_t w = 0;
		EXPECT_FALSE(sim::stack_read(at, &w, sizeof(w)));
		EXPECT_EQ(kern_copy_from_kernel_nofault(&w, at, 4), -KS_EFAULT);
		/* Were the free not waiting, it would be done (and the page
		 * gone) long before this. */
		EXPECT_FALSE(wait_until([&] { return freed.load(); }, 200ms))
			<< "the stack was freed under its reader";
		ASSERT_TRUE(pin.read(at, &w, sizeof(w)));
		EXPECT_EQ(w, 0x5eed1234u);
		EXPECT_FALSE(pin.read(base + 8192 - 2, &w, sizeof(w)))
			<< "a read past the pinned stack";
	}
	EXPECT_TRUE(wait_until([&] { return freed.load(); }))
		<< "the free never ended after the reader let go";
	freer.join();
	uint32_t w = 0;
	EXPECT_FALSE(sim::stack_read(at, &w, sizeof(w)));
	EXPECT_FALSE(sim::stack_pin(at).pinned());
}

} // namespace
