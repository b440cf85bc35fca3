/* vorn-sim's command line: values read as a user means them, refused
 * with a message that names the cause, and the checks around a run. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "alloc.h"
#include "checks.h"
#include "ks_kernel.h"
#include "options.h"
#include "stack_area.h"

namespace
{

// sec and usec are compared only for accepted texts, and why only for refused ones, so the unused
// side of each case is a filler.
struct time_case {
	const char *name;
	const char *text;
	bool ok;
	int64_t sec;
	int32_t usec;
	const char *why; /* a piece of the message when refused */
};

// googletest finds this by the argument's type and prints the case's name in a failure, where it
// would otherwise dump the struct's bytes.
void PrintTo(const time_case &c, std::ostream *os)
{
	*os << c.name;
}

// Empty because it only ties the parameter type to a suite name for TEST_P.
class time_of_day : public ::testing::TestWithParam<time_case>
{
};

TEST_P(time_of_day, reads_the_fraction_as_a_decimal)
{
	const time_case &c = GetParam();
	// No case expects -7, so an accepted text whose outputs were never written fails the
	// comparisons below.
	int64_t sec = -7;
	int32_t usec = -7;
	std::string why;
	ASSERT_EQ(parse_time_of_day(c.text, &sec, &usec, &why), c.ok) << why;
	if (c.ok) {
		EXPECT_EQ(sec, c.sec);
		EXPECT_EQ(usec, c.usec);
	} else {
		// Looks for a piece of the message only, so the rest of the wording can change without
		// touching the table.
		EXPECT_NE(why.find(c.why), std::string::npos) << why;
	}
}

// The cases sit on the edges of the parser. "1.000001" shows that leading zeros in the fraction
// count, giving 1 microsecond, and "12.25" that short fractions are padded, giving 250000. The
// last accepted second is paired with the one after it. "-0.5" must be refused for its sign
// although its whole part is zero.
INSTANTIATE_TEST_SUITE_P(
	values, time_of_day,
	::testing::Values(
		time_case{"one_and_a_half", "1.5", true, 1, 500000, ""},
		time_case{"quarter", "12.25", true, 12, 250000, ""},
		time_case{"one_microsecond", "1.000001", true, 1, 1, ""},
		time_case{"whole_seconds", "1797940800", true, 1797940800, 0,
			  ""},
		time_case{"zero", "0", true, 0, 0, ""},
		time_case{"last_second_the_kernel_converts", "92709131558399",
			  true, 92709131558399, 0, ""},
		time_case{"one_past_it", "92709131558400", false, 0, 0,
			  "after the last second rtc_time64_to_tm()"},
		time_case{"negative", "-1", false, 0, 0, "before 1970"},
		time_case{"negative_with_fraction", "-0.5", false, 0, 0,
			  "before 1970"},
		time_case{"seven_decimals", "1.1234567", false, 0, 0,
			  "more than 6 digits"},
		time_case{"point_without_digits", "1.", false, 0, 0,
			  "not a number"},
		time_case{"junk", "1.5s", false, 0, 0, "not a number"},
		time_case{"hex", "0x10", false, 0, 0, "not a number"}),
	[](const auto &param_info) {
		// googletest builds the test's name from this, so the names must be unique within the
		// table and use only letters, digits and underscores.
		return std::string(param_info.param.name);
	});

/* parse_options() on the words after "vorn-sim". */
std::optional<sim_options> parsed(std::vector<std::string> words,
				  std::string *error)
{
	// The words are taken by value because the program name is put in front and argv points into
	// the strings. The vector must not grow once the pointers are taken, or they would dangle.
	words.insert(words.begin(), "vorn-sim");
	std::vector<char *> argv;
	for (std::string &a : words)
		argv.push_back(a.data());
	return parse_options(int(argv.size()), argv.data(), error);
}

// Here error is the whole message, unlike the piece in time_case, so any change of wording in
// parse_options() has to be repeated in the table.
struct args_case {
	const char *name;
	std::vector<std::string> args;
	const char *error; /* nullptr: accepted */
};

void PrintTo(const args_case &c, std::ostream *os)
{
	*os << c.name;
}

class command_line : public ::testing::TestWithParam<args_case>
{
};

// An accepted case checks only that options came back. The values themselves are checked by the
// command_line_values tests.
TEST_P(command_line, refuses_what_the_run_cannot_do_and_names_it)
{
	const args_case &c = GetParam();
	std::string error;
	auto o = parsed(c.args, &error);
	if (!c.error) {
		EXPECT_TRUE(o) << error;
	} else {
		EXPECT_FALSE(o);
		EXPECT_EQ(error, c.error);
	}
}

// Several cases lean on the defaults. CPUs 0 to 3 are online unless told otherwise, so "--hang 2"
// alone names a valid CPU, and "--hang 0" alone hits the default trigger on CPU 0. Limits are
// tried on both sides where it matters: allocation 0 is refused and 1 accepted, and the clock
// 18446744073709551615 is accepted while one more is refused. The task count 131040 is one above
// the room that the machine_room test works out.
INSTANTIATE_TEST_SUITE_P(
	cases, command_line,
	::testing::Values(
		args_case{"fiq_on_an_offline_cpu_names_its_kind",
			  {"--online", "0-3", "--trigger", "fiq@4"},
			  "--trigger fiq@4: that CPU is not online"},
		args_case{"info_on_a_hung_cpu",
			  {"--hang", "2", "--trigger", "info@2"},
			  "--trigger info@2: CPU 2 is given to --hang and runs "
			  "nothing once hung; it still takes fiq@2"},
		args_case{"taskinfo_on_a_hung_cpu",
			  {"--hang", "1", "--trigger", "taskinfo@1"},
			  "--trigger taskinfo@1: CPU 1 is given to --hang and "
			  "runs nothing once hung; it still takes fiq@1"},
		args_case{"fiq_on_a_hung_cpu_is_what_fiq_is_for",
			  {"--hang", "2", "--trigger", "fiq@2"},
			  nullptr},
		args_case{
			"the_default_trigger_on_a_hung_cpu",
			{"--hang", "0"},
			"no --trigger given, and the default, info@0, is on a "
			"CPU given to --hang"},
		args_case{"a_time_with_a_fraction", {"--time", "1.5"}, nullptr},
		args_case{
			"a_negative_time",
			{"--time", "-5"},
			"--time -5: a time before 1970 (the time of day counts "
			"from 1970-01-01)"},
		args_case{"a_bad_trigger_kind",
			  {"--trigger", "nmi@0"},
			  "--trigger nmi@0: not KIND@CPU with KIND info, "
			  "taskinfo or fiq and CPU 0 to 31"},
		args_case{"cpus_and_online_both",
			  {"--cpus", "2", "--online", "0-1"},
			  "--cpus excludes --online"},
		/* Every number is refused with the value as given: not wrapped,
		 * not rounded, and with the range it may have. */
		args_case{"no_first_allocation_before_the_first",
			  {"--fail-alloc", "0"},
			  "--fail-alloc 0: not a whole number from 1 to "
			  "18446744073709551615"},
		args_case{
			"the_first_allocation", {"--fail-alloc", "1"}, nullptr},
		args_case{"a_negative_allocation",
			  {"--fail-alloc", "3", "--fail-alloc", "-1"},
			  "--fail-alloc -1: not a whole number from 1 to "
			  "18446744073709551615"},
		args_case{"a_negative_task_count",
			  {"--tasks", "-5"},
			  "--tasks -5: not a whole number from 0 to "
			  "18446744073709551615"},
		args_case{"more_threads_than_the_stacks_hold",
			  {"--tasks", "131040"},
			  "--tasks 131040: the simulated machine holds at most "
			  "131039 threads (one 8 KiB kernel stack each)"},
		args_case{"no_threads", {"--tasks", "0"}, nullptr},
		args_case{"a_task_count_in_floating_point",
			  {"--tasks", "1e3"},
			  "--tasks 1e3: not a whole number from 0 to "
			  "18446744073709551615"},
		args_case{"a_negative_scheduler_clock",
			  {"--sched-clock", "-1"},
			  "--sched-clock -1: not a whole number from 0 to "
			  "18446744073709551615"},
		args_case{"a_scheduler_clock_past_64_bits",
			  {"--sched-clock", "18446744073709551616"},
			  "--sched-clock 18446744073709551616: not a whole "
			  "number from 0 to 18446744073709551615"},
		args_case{"the_last_scheduler_clock",
			  {"--sched-clock", "18446744073709551615"},
			  nullptr},
		args_case{"a_negative_seed",
			  {"--seed", "-1"},
			  "--seed -1: not a whole number from 0 to "
			  "18446744073709551615"},
		args_case{"a_seed_past_64_bits",
			  {"--seed", "99999999999999999999"},
			  "--seed 99999999999999999999: not a whole number "
			  "from 0 to 18446744073709551615"},
		args_case{"an_empty_online_list",
			  {"--online", ""},
			  "--online \"\": not a list of CPU ids 0 to 31"},
		args_case{"an_empty_time",
			  {"--time", ""},
			  "--time \"\": not a number of seconds"},
		args_case{"an_empty_trigger",
			  {"--trigger", ""},
			  "--trigger \"\": not KIND@CPU with KIND info, "
			  "taskinfo or fiq and CPU 0 to 31"},
		args_case{"no_cpus",
			  {"--cpus", "0"},
			  "--cpus 0: not a whole number from 1 to 32"},
		args_case{"a_hung_cpu_past_the_masks",
			  {"--hang", "32"},
			  "--hang 32: not a whole number from 0 to 31"},
		args_case{"a_result_past_an_int",
			  {"--lsmod-result", "2147483648"},
			  "--lsmod-result 2147483648: not a whole number from "
			  "-2147483648 to 2147483647"},
		args_case{"the_least_int_result",
			  {"--request-fiq-result", "-2147483648"},
			  nullptr},
		args_case{"nr_cpu_ids_at_an_online_cpu",
			  {"--online", "0-3,9", "--nr-cpu-ids", "9"},
			  "--nr-cpu-ids 9: CPU 9 is online, and nr_cpu_ids is "
			  "one above the highest possible CPU (10 to 32)"},
		args_case{"nr_cpu_ids_past_the_masks",
			  {"--nr-cpu-ids", "33"},
			  "--nr-cpu-ids 33: not a whole number from 1 to 32"},
		args_case{"possible_cpus_beyond_the_online_ones",
			  {"--cpus", "4", "--nr-cpu-ids", "8"},
			  nullptr}),
	[](const auto &param_info) {
		return std::string(param_info.param.name);
	});

// Follows accepted values into sim_options: .25 must arrive as 250000 microseconds, and the two
// triggers must keep the order they were given in.
TEST(command_line_values, a_time_reaches_the_host_as_seconds_and_microseconds)
{
	std::string error;
	auto o = parsed({"--time", "1797940800.25", "--trigger", "info@1",
			 "--trigger", "fiq@3"},
			&error);
	ASSERT_TRUE(o) << error;
	EXPECT_EQ(*o->time_sec, 1797940800);
	EXPECT_EQ(o->time_usec, 250000);
	ASSERT_EQ(o->triggers.size(), 2u);
	EXPECT_EQ(o->triggers[0].what, trigger::info);
	EXPECT_EQ(o->triggers[1].what, trigger::fiq);
	EXPECT_EQ(o->triggers[1].cpu, 3);
	// CLI11 composes this text from the option's name and its type name, so finding it shows that
	// the help comes from the same definitions.
	EXPECT_NE(usage_text().find("--trigger KIND@CPU"), std::string::npos);
}

// The values are chosen to be at odds with the defaults or at the end of a range, so a dropped or
// narrowed one shows. The allocations 7 and 1 must stay in that order, unsorted. CPU 9 is hung and
// still accepted in the trigger because that trigger is a fiq.
TEST(command_line_values, numbers_reach_the_run_as_given)
{
	std::string error;
	auto o = parsed({"--online",	   "0-3,9",
			 "--nr-cpu-ids",   "16",
			 "--tasks",	   "0",
			 "--seed",	   "18446744073709551615",
			 "--sched-clock",  "42",
			 "--lsmod-result", "-2147483648",
			 "--fail-alloc",   "7",
			 "--fail-alloc",   "1",
			 "--hang",	   "9",
			 "--load-cpu",	   "3",
			 "--trigger",	   "fiq@9"},
			&error);
	ASSERT_TRUE(o) << error;
	EXPECT_EQ(o->cpus, (std::vector<int>{0, 1, 2, 3, 9}));
	EXPECT_EQ(o->nr_cpu_ids, 16);
	EXPECT_EQ(o->tasks, 0u);
	EXPECT_EQ(o->seed, UINT64_MAX);
	EXPECT_EQ(*o->sched_clock_ns, 42u);
	EXPECT_EQ(o->lsmod_result, INT32_MIN);
	EXPECT_EQ(o->fail_alloc, (std::vector<unsigned long>{7, 1}));
	EXPECT_EQ(o->hang, (std::vector<int>{9}));
	EXPECT_EQ(o->load_cpu, 3);
}

// Goes through the answers of store_path_problem(), where an empty string means no problem. The
// second argument is true for a store to be read and false for one to be run with.
TEST(store_path, a_path_that_cannot_be_a_store_file_says_why)
{
	// The process id in the name keeps test runs at the same time out of each other's directory.
	std::string dir = (std::filesystem::temp_directory_path() /
			   ("vorn-sim-cli." + std::to_string(getpid())))
				  .string();
	std::filesystem::create_directories(dir);
	EXPECT_EQ(store_path_problem(dir, false),
		  "is a directory, not a store file");
	EXPECT_EQ(store_path_problem(dir, true),
		  "is a directory, not a store file");
	EXPECT_EQ(store_path_problem(dir + "/no/store", false),
		  "its directory " + dir + "/no does not exist");
	// The same missing file is a problem for reading but not for a run, which creates it.
	EXPECT_EQ(store_path_problem(dir + "/store", true), "no such file");
	EXPECT_EQ(store_path_problem(dir + "/store", false), "");
	// One byte is no store, yet the path passes: this check judges the path and leaves the
	// contents alone.
	std::ofstream(dir + "/store") << "x";
	EXPECT_EQ(store_path_problem(dir + "/store", false), "");
	/* Neither is checked by opening it: a FIFO's open would wait. */
	ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
	// The FIFO has no process at its other end, so a check that opened it could block the test for
	// good.
	for (const std::string &p : {dir + "/fifo", std::string("/dev/null")})
		for (bool reading : {false, true})
			EXPECT_EQ(store_path_problem(p, reading),
				  "is not a regular file, so it cannot be a "
				  "store file")
				<< p;
	// Root may write a file whatever its permission bits say, so the refusal can only be seen as
	// another user.
	if (geteuid() != 0) {
		std::filesystem::permissions(
			dir + "/store", std::filesystem::perms::owner_read);
		EXPECT_EQ(store_path_problem(dir + "/store", false),
			  "cannot be written (Permission denied)");
	}
	std::filesystem::remove_all(dir);
}

// The allocator is reset first so that blocks left by earlier tests are not counted. The one block
// of 24 bytes must show up in both numbers of the message, and freeing it must bring back the
// empty answer.
TEST(after_unload, a_live_kernel_block_is_a_leak_with_its_count)
{
	sim::reset_allocator();
	EXPECT_EQ(leak_after_unload(), "");
	void *p = kern_alloc(24);
	ASSERT_TRUE(p);
	EXPECT_EQ(leak_after_unload(),
		  "1 kernel block(s) (24 bytes) are still allocated after the "
		  "module's unload: the module leaked them");
	kern_free(p);
	EXPECT_EQ(leak_after_unload(), "");
}

// 1 GiB / 8 KiB = 131072 stacks. Less the first block that is 131071, and less 32 idle tasks it is
// 131039, the number the --tasks message in the table above quotes. A change to the stack area has
// to be carried into both.
TEST(machine_room, the_stack_area_bounds_the_task_set)
{
	/* 1 GiB of 8 KiB stacks, the first block never handed out, one for
	 * each of the 32 possible CPUs' idle tasks. */
	EXPECT_EQ(threads_the_machine_holds(), size_t(131071 - 32));
}

} // namespace
