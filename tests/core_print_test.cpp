/* The record writer: one formatted record per call into the region the
 * calling CPU has selected, cut at 439 characters. */
#include <string>

#include "core_fixture.h"

namespace
{

class record_writer : public core_test
{
      protected:
	int region_id = -1;

	void SetUp() override
	{
		core_test::SetUp();
		if (!HasFatalFailure())
			region_id = create_test_region(4096);
	}

	void print_on_region(const std::function<void()> &fn)
	{
		written_into(region_id, fn);
	}

	static uint64_t records(const std::string &name)
	{
		sim::store_readback rb = sim::store_read();
		return rb.find(name)->current.records;
	}
};

TEST_F(record_writer, stores_up_to_439_characters_and_cuts_the_rest)
{
	const std::string exact(439, 'a');
	const std::string longer(500, 'b');
	print_on_region([&] {
		ks_print("%s", exact.c_str());
		ks_print("%s", longer.c_str());
	});
	EXPECT_EQ(region("ks_test"), exact + std::string(439, 'b'));
	EXPECT_EQ(records("ks_test"), 2u);
}

TEST_F(record_writer, a_record_with_line_breaks_is_one_record)
{
	print_on_region([] {
		ks_print("[%04d.%02d.%02d]\nsched_clock : %lluns\n", 1970, 1, 1,
			 42ull);
	});
	EXPECT_EQ(region("ks_test"), "[1970.01.01]\nsched_clock : 42ns\n");
	EXPECT_EQ(records("ks_test"), 1u);
}

TEST_F(record_writer, an_empty_text_writes_nothing_and_logs_nothing)
{
	print_on_region([] { ks_print("%s", ""); });
	EXPECT_EQ(records("ks_test"), 0u);
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(record_writer, goes_to_the_selection_of_the_calling_cpu_only)
{
	/* CPU 2 writes while CPU 1 has the test region selected: CPU 2's
	 * text lands in what it has selected, the store's default region. */
	on_cpu(1, [this] { set_zarn_region(region_id); });
	on_cpu(2, [] { ks_print("from cpu %d\n", 2); });
	on_cpu(1, [] { ks_print("from cpu %d\n", 1); });
	EXPECT_EQ(region("ks_test"), "from cpu 1\n");
	EXPECT_EQ(region(sim::k_store_default_region_name), "from cpu 2\n");
}

} // namespace
