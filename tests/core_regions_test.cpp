/* Region creation: size validation, the main and per-CPU regions, the slot
 * table, compat_force, refused regions and CPUs without a slot. */
#include <string>

#include "core_fixture.h"

namespace
{

// Compared whole with the logged record, so wording, spacing and the order of the three numbers
// must all match what the module prints.
const char k_invalid_fmt[] =
	"register_ks_region : The input parameters do not meet requirements: "
	"log_size=%u per_cpu_size=%u cpu_num=%u\n";

// cpus is the number of online CPUs, not the highest id: the set "0-3" gives cpu_num=4.
std::string invalid_message(unsigned log, unsigned per_cpu, unsigned cpus)
{
	char buf[256];
	snprintf(buf, sizeof(buf), k_invalid_fmt, log, per_cpu, cpus);
	return buf;
}

// main_kib is what the CPU regions leave of log_size, all in KiB: 512 with four CPUs at 4 each
// gives 512 - 16 = 496. It stays 0 in refused cases, where it is not read.
struct size_case {
	const char *cpus;
	unsigned log_size;
	unsigned per_cpu;
	int result;
	unsigned main_kib; /* when accepted */
};

/* A readable name for each case, in test names and failure messages. */
std::string case_name(const size_case &c)
{
	std::string cpus = c.cpus;
	// Test names may hold only letters, digits and underscores, so "0-3" becomes "0_3".
	for (char &ch : cpus)
		if (ch == '-' || ch == ',')
			ch = '_';
	return "cpus_" + cpus + "_log_size_" + std::to_string(c.log_size) +
	       "_per_cpu_size_" + std::to_string(c.per_cpu);
}

// Must stay in the namespace of size_case, where the test library looks it up; otherwise a failure
// prints raw bytes.
void PrintTo(const size_case &c, std::ostream *os)
{
	*os << case_name(c);
}

class region_sizes : public core_test,
		     public ::testing::WithParamInterface<size_case>
{
      protected:
	// Done in the constructor because it runs before SetUp, so the CPU set is chosen before the
	// fixture is prepared.
	region_sizes()
	{
		use_cpus(GetParam().cpus);
	}
};

TEST_P(region_sizes, are_validated_before_anything_is_created)
{
	const size_case &c = GetParam();
	int r = 1;
	on_cpu(0,
	       [&] { r = register_ks_region(c.log_size, c.per_cpu, false); });
	EXPECT_EQ(r, c.result);
	unsigned n = (unsigned)sim::online_cpus().size();
	if (c.result == 0) {
		EXPECT_EQ(region_bytes("ks_main"), c.main_kib * 1024);
		EXPECT_EQ(region_size.load_acquire(), c.log_size);
		EXPECT_TRUE(log_lines().empty());
	} else {
		EXPECT_FALSE(has_region("ks_main"));
		EXPECT_EQ(region_size.load_acquire(), 0u);
		EXPECT_EQ(
			log_lines(),
			(std::vector<log_line>{
				{KS_LOGLEVEL_NONE,
				 invalid_message(c.log_size, c.per_cpu, n)}}));
		/* Nothing was touched: the table is as the load left it. */
		for (uint32_t slot = 0; slot < KS_REGION_SLOTS; slot++)
			EXPECT_EQ(get_ks_region_id(slot), 0);
	}
}

// Accepted and refused values sit side by side. Sizes of 5, 6 and 514 are no multiples of 4. 68 is
// refused although 512 - 4 * 68 = 240 is left, while 64 passes. On one CPU, 4100 leaves a main
// region of 4096 and passes, 4104 leaves 4100 and does not. With 16, four CPUs leave nothing, and
// eight need 32, where an unsigned subtraction would wrap to a huge size.
INSTANTIATE_TEST_SUITE_P(table, region_sizes,
			 ::testing::Values(size_case{"0-3", 512, 4, 0, 496},
					   size_case{"0-3", 512, 5, -22, 0},
					   size_case{"0-3", 512, 6, -22, 0},
					   size_case{"0-3", 512, 0, -22, 0},
					   size_case{"0-3", 512, 68, -22, 0},
					   size_case{"0-3", 512, 64, 0, 256},
					   size_case{"0", 4100, 4, 0, 4096},
					   size_case{"0", 4104, 4, -22, 0},
					   size_case{"0-3", 16, 4, -22, 0},
					   size_case{"0-7", 16, 4, -22, 0},
					   size_case{"0-3", 514, 4, -22, 0}),
			 [](const auto &param_info) {
				 return case_name(param_info.param);
			 });

TEST_F(core_test, default_sizes_on_four_cpus_fill_slots_one_to_four)
{
	int r = 1;
	on_cpu(0, [&] { r = register_ks_region(512, 4, false); });
	ASSERT_EQ(r, 0);
	sim::store_readback rb = sim::store_read();
	ASSERT_NE(rb.find("ks_main"), nullptr);
	EXPECT_EQ(rb.find("ks_main")->current.size, 507904u);
	EXPECT_EQ(get_ks_region_id(0), rb.find("ks_main")->id);
	for (int cpu = 0; cpu < 4; cpu++) {
		const std::string name = "ks_" + std::to_string(cpu);
		ASSERT_NE(rb.find(name), nullptr) << name;
		EXPECT_EQ(rb.find(name)->current.size, 4096u);
		EXPECT_EQ(get_ks_region_id(cpu + 1), rb.find(name)->id);
	}
	for (uint32_t slot = 5; slot < KS_REGION_SLOTS; slot++)
		EXPECT_EQ(get_ks_region_id(slot), -1);
	EXPECT_EQ(get_ks_region_id(9), -1);
	EXPECT_EQ(get_ks_region_id(0xffffffffu), -1);
	EXPECT_EQ(region_size.load_acquire(), 512u);
}

// main_bytes is the size ks_main has after registration. 1023 bytes is too small to keep and gives
// way to the usual 507904; 1024 is kept; 4608 comes down to 4096.
struct compat_case {
	uint32_t earlier_bytes;
	uint32_t main_bytes;
};

void PrintTo(const compat_case &c, std::ostream *os)
{
	*os << "earlier_main_region_of_" << c.earlier_bytes << "_bytes";
}

class compat_force_size : public core_test,
			  public ::testing::WithParamInterface<compat_case>
{
};

TEST_P(compat_force_size, keeps_an_earlier_main_region_of_a_kib_or_more)
{
	const compat_case &c = GetParam();
	int r = 1;
	on_cpu(0, [&] {
		zarn_region_desc desc = {};
		strcpy(desc.name, "ks_main");
		desc.size = c.earlier_bytes;
		ASSERT_GE(zarn_create_region(&desc), 0);
		r = register_ks_region(512, 4, true);
	});
	ASSERT_EQ(r, 0);
	EXPECT_EQ(region_bytes("ks_main"), c.main_bytes);
	EXPECT_EQ(region_size.load_acquire(), 512u);
}

INSTANTIATE_TEST_SUITE_P(
	table, compat_force_size,
	::testing::Values(compat_case{1048576, 1048576},
			  compat_case{1023, 507904}, compat_case{1024, 1024},
			  compat_case{4 * 1024 + 512, 4096}),
	[](const auto &param_info) {
		return "earlier_main_region_of_" +
		       std::to_string(param_info.param.earlier_bytes) +
		       "_bytes";
	});

TEST_F(core_test, a_refused_cpu_region_keeps_what_was_created_before)
{
	sim::store_fail_create("ks_2", 12);
	int r = 1;
	on_cpu(0, [&] { r = register_ks_region(512, 4, false); });
	EXPECT_EQ(r, -12);
	EXPECT_TRUE(has_region("ks_main"));
	EXPECT_TRUE(has_region("ks_0"));
	EXPECT_TRUE(has_region("ks_1"));
	EXPECT_FALSE(has_region("ks_3"));
	EXPECT_GE(get_ks_region_id(2), 0);
	EXPECT_EQ(get_ks_region_id(3), -1);
	EXPECT_EQ(get_ks_region_id(4), -1);
	EXPECT_EQ(region_size.load_acquire(), 0u);
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{
			  {KS_LOGLEVEL_ERR,
			   "register_ks_region_for_name : Register region ks_2 "
			   "failed! region size is 4k.\n"}}));
}

/* The bounds-checked formatting of a CPU region's name fails: creation
 * stops there with -12 and its message, and so does the load, which
 * unwinds; what was created before stays in the store. */
TEST_F(core_test, a_name_that_cannot_be_formatted_fails_the_load_with_enomem)
{
	struct name_case {
		unsigned int call; /* the snprintf_s() that fails */
		std::vector<const char *> created;
		std::vector<const char *> absent;
	};
	/* Each later case creates more: what an earlier one left is not
	 * what the next one's absent regions could be. */
	const name_case cases[] = {
		{1, {"ks_main"}, {"ks_0", "ks_1", "ks_2", "ks_3"}},
		{3, {"ks_main", "ks_0", "ks_1"}, {"ks_2", "ks_3"}},
		{4, {"ks_main", "ks_0", "ks_1", "ks_2"}, {"ks_3"}},
	};
	for (const name_case &c : cases) {
		SCOPED_TRACE("snprintf_s call " + std::to_string(c.call));
		sim::clear_log();
		sim::fail_snprintf_s(c.call);
		EXPECT_EQ(sim::load_module({}, 0), -12);
		EXPECT_EQ(log_lines(),
			  (std::vector<log_line>{{KS_LOGLEVEL_ERR,
						  "register_ks_region : ERROR! "
						  "snprintf_s failed\n"}}));
		for (const char *name : c.created)
			EXPECT_TRUE(has_region(name)) << name;
		for (const char *name : c.absent)
			EXPECT_FALSE(has_region(name)) << name;
		EXPECT_FALSE(sim::module_loaded());
		EXPECT_EQ(sim::installed_fiq_handler(), nullptr);
		EXPECT_EQ(sim::allocator_stats().live_count, 0u);
	}
	/* With nothing failing, the same load succeeds. */
	sim::clear_log();
	load();
	EXPECT_TRUE(has_region("ks_3"));
	EXPECT_TRUE(log_lines().empty());
}

class cpu_beyond_the_table : public core_test
{
      protected:
	cpu_beyond_the_table()
	{
		// Five CPUs are online but the highest id is 9, so code that takes the count for the range
		// of ids shows up here.
		use_cpus("0-3,9");
	}
};

TEST_F(cpu_beyond_the_table, gets_no_region_and_a_log_line)
{
	int r = 1;
	on_cpu(0, [&] { r = register_ks_region(512, 4, false); });
	ASSERT_EQ(r, 0);
	/* The main region still pays for every online CPU. */
	EXPECT_EQ(region_bytes("ks_main"), (512u - 5 * 4) * 1024);
	EXPECT_FALSE(has_region("ks_9"));
	for (uint32_t slot = 5; slot < KS_REGION_SLOTS; slot++)
		EXPECT_EQ(get_ks_region_id(slot), -1);
	/* What follows the table in memory was not written over. */
	EXPECT_EQ(region_size.load_acquire(), 512u);
	/* The load carries on: a warning, as the module's other carry-on
	 * messages are. */
	EXPECT_EQ(log_lines(),
		  (std::vector<log_line>{
			  {KS_LOGLEVEL_WARNING,
			   "register_ks_region : cpu 9 has no region slot, its "
			   "snapshot text is not kept.\n"}}));
}

} // namespace
