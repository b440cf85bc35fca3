/* The simulated host's services: symbols as "%pS" prints them, the
 * calendar conversion, the clocks, the module list, the lock-up
 * diagnostics, the task-list lock, the list integrity checks and the
 * small string services. */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "klog.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_list.h"
#include "services.h"
#include "sim_internal.h"
#include "symbols.h"
#include "tasks.h"
#include "timeofday.h"

namespace
{

// Checks the simulated host by putting it in a known state through sim:: calls, calling the
// kernel-style function under test, and then comparing its result with the log, the recorded BUG
// messages and the call counters. That state outlives a test, so the fixture resets it before and
// after each one. Counter checks therefore count from the start of their own test. A test that
// provokes a BUG on purpose has to take or clear the message before it ends, because teardown
// reports leftovers as failures.
class sim_services : public ::testing::Test
{
      protected:
	// The log and the BUG list are cleared last, so nothing the resets might emit is counted
	// against the test. Resetting the tasks also lets a test rely on pids, as the lock-up test
	// does when it expects 1 and 2.
	void SetUp() override
	{
		sim::reset_tasks();
		sim::reset_services();
		sim::reset_time();
		sim::clear_log();
		sim::clear_bugs();
	}

	// The leftover messages are read before the resets. ADD_FAILURE does not return, so each
	// message is reported and the clocks are still put back.
	void TearDown() override
	{
		for (const std::string &b : sim::bugs())
			ADD_FAILURE() << "unexpected BUG: " << b;
		sim::reset_services();
		sim::reset_time();
	}
};

std::vector<std::string> log_texts()
{
	std::vector<std::string> texts;
	for (const sim::log_record &r : sim::log_records())
		texts.push_back(r.text);
	return texts;
}

// The returned length equals strlen only while the text fits the 128 bytes; truncation is tested
// separately with a smaller buffer. A negative result would become a huge size_t and fail the
// comparison.
std::string format_symbol(unsigned long addr)
{
	char buf[128];
	int n = sim_format_symbol(buf, sizeof(buf), addr);
	EXPECT_EQ((size_t)n, strlen(buf));
	return buf;
}

// Gives the low 32 bits of a pointer as eight digits, the form the list checks print. On a 64-bit
// host 0x7ffd12345678 becomes "12345678".
std::string hex32(const void *p)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%08lx",
		 (unsigned long)((uintptr_t)p & 0xffffffffu));
	return buf;
}

/* ---- symbols ---------------------------------------------------------- */

TEST_F(sim_services, symbols_tile_kernel_text_without_overlap)
{
	std::vector<sim::symbol> all = sim::all_symbols();
	// Fatal on failure, since all[0] is read next.
	ASSERT_GT(all.size(), 50u);
	EXPECT_EQ(all[0].address, sim::k_text_start);
	for (size_t i = 0; i < all.size(); i++) {
		SCOPED_TRACE(all[i].name);
		EXPECT_EQ(all[i].address % 4, 0u);
		EXPECT_GE(all[i].address, 0xc0000000u);
		EXPECT_LT(all[i].call_offset, all[i].size);
		// The last symbol has no successor to compare with. Ranges are half-open, so an end equal
		// to the next start is no overlap, and gaps between symbols are allowed.
		if (i + 1 < all.size()) {
			EXPECT_LE(all[i].address + all[i].size,
				  all[i + 1].address);
		}
		// Pointers are compared, so lookup by address and lookup by name must reach the same
		// record; two symbols sharing a name would fail here.
		EXPECT_EQ(sim::symbol_at(all[i].address),
			  sim::find_symbol(all[i].name));
		// The last byte still belongs to the symbol: with size 0x170 that is offset 0x16f.
		EXPECT_EQ(sim::symbol_at(all[i].address + all[i].size - 1)
				  ->address,
			  all[i].address);
		const sim::symbol *inside =
			sim::symbol_at(sim::pc_inside(all[i].name));
		ASSERT_NE(inside, nullptr);
		EXPECT_STREQ(inside->name, all[i].name);
	}
}

TEST_F(sim_services, format_symbol_prints_as_the_kernel_does)
{
	const sim::symbol *s = sim::find_symbol("schedule_timeout");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->size, 0x170u);
	EXPECT_EQ(format_symbol(s->address), "schedule_timeout+0x0/0x170");
	EXPECT_EQ(format_symbol(s->address + 0x5c),
		  "schedule_timeout+0x5c/0x170");
	EXPECT_EQ(format_symbol(s->address + 0x16f),
		  "schedule_timeout+0x16f/0x170");
	// An address that no symbol covers prints as bare hex without padding. 0xc0000000 is such an
	// address, so the first symbol starts above it.
	EXPECT_EQ(format_symbol(0x1234), "0x1234");
	EXPECT_EQ(format_symbol(0xc0000000ul), "0xc0000000");
	EXPECT_EQ(format_symbol(0xfffffffful), "0xffffffff");
	EXPECT_EQ(format_symbol(0), "0x0");

	/* snprintf's contract: the full length, whatever fits. */
	char small[8];
	// The full text is 16 characters of name plus 10 for "+0x0/0x170", hence 26. The 8-byte buffer
	// keeps 7 of them and the terminator.
	EXPECT_EQ(sim_format_symbol(small, sizeof(small), s->address), 26);
	EXPECT_STREQ(small, "schedul");

	/* The kernel's formatter prints "%pS" through it. */
	char buf[64];
	// kern_vscnprintf takes a va_list, so a variadic wrapper is needed to build one.
	auto vs = [&buf](const char *fmt, ...) {
		va_list args;
		va_start(args, fmt);
		kern_vscnprintf(buf, sizeof(buf), fmt, args);
		va_end(args);
	};
	vs("%pS", reinterpret_cast<void *>((uintptr_t)s->address + 8));
	EXPECT_STREQ(buf, "schedule_timeout+0x8/0x170");
}

/* ---- calendar and clocks ---------------------------------------------- */

struct calendar_case {
	int64_t seconds;
	// Years count from 1900, months from 0, weekdays from Sunday as 0, but yday counts from 1.
	// Second 0 is thus 70, 0, 1 with wday 4 and yday 1: Thursday, 1 January 1970.
	int year, mon, mday, hour, min, sec, wday, yday;
};

TEST_F(sim_services, rtc_conversion_matches_the_calendar)
{
	// Negative times must round towards the earlier day: -1 is day -1 with 86399 seconds left,
	// while -86400 is day -1 with none left. 2000 is a leap year and 2100 is not, so one day after
	// 2100-02-28 is 1 March with yday 60. Other rows sit at the ends of the signed and unsigned
	// 32-bit ranges.
	const calendar_case cases[] = {
		{0, 70, 0, 1, 0, 0, 0, 4, 1},
		{-1, 69, 11, 31, 23, 59, 59, 3, 365},
		{-86400, 69, 11, 31, 0, 0, 0, 3, 365},
		{68169600, 72, 1, 29, 0, 0, 0, 2, 60},	   /* 1972-02-29 */
		{951782400, 100, 1, 29, 0, 0, 0, 2, 60},   /* 2000-02-29 */
		{951868800, 100, 2, 1, 0, 0, 0, 3, 61},	   /* 2000-03-01 */
		{978220800, 100, 11, 31, 0, 0, 0, 0, 366}, /* 2000-12-31 */
		{2147483647, 138, 0, 19, 3, 14, 7, 2, 19}, /* 2038, 31 bits */
		{2147483648, 138, 0, 19, 3, 14, 8, 2, 19},
		{4107456000, 200, 1, 28, 0, 0, 0, 0, 59},  /* 2100-02-28 */
		{4107542400, 200, 2, 1, 0, 0, 0, 1, 60},   /* 2100: no leap */
		{4294967295, 206, 1, 7, 6, 28, 15, 0, 38}, /* 2106, 32 bits */
		{253402300799, 8099, 11, 31, 23, 59, 59, 5, 365},
		{-2208988800, 0, 0, 1, 0, 0, 0, 1, 1}, /* 1900-01-01 */
		{sim::k_default_time_sec, 126, 11, 22, 12, 0, 0, 2, 356},
	};
	for (const calendar_case &c : cases) {
		SCOPED_TRACE(c.seconds);
		struct kern_rtc_time tm;
		// The filler matches no expected value, so a field the conversion leaves unwritten is
		// noticed.
		memset(&tm, 0x5a, sizeof(tm));
		kern_rtc_time64_to_tm(c.seconds, &tm);
		EXPECT_EQ(tm.tm_year, c.year);
		EXPECT_EQ(tm.tm_mon, c.mon);
		EXPECT_EQ(tm.tm_mday, c.mday);
		EXPECT_EQ(tm.tm_hour, c.hour);
		EXPECT_EQ(tm.tm_min, c.min);
		EXPECT_EQ(tm.tm_sec, c.sec);
		EXPECT_EQ(tm.tm_wday, c.wday);
		EXPECT_EQ(tm.tm_yday, c.yday);
	}
}

TEST_F(sim_services, rtc_conversion_agrees_with_gmtime_across_centuries)
{
	/* From 1900 to 2400 in steps that visit every time of day. */
	for (int64_t t = -2208988800ll; t < 13569465600ll;
	     t += 86400 * 7 + 3607) {
		// A step is one week plus 3607 seconds, so the time of day moves on by 1:00:07 and the
		// weekday changes only when those extras pass midnight, about every 24 steps.
		struct kern_rtc_time tm;
		kern_rtc_time64_to_tm(t, &tm);
		time_t tt = (time_t)t;
		struct tm ref;
		ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
		// Fatal checks stop at the first bad time instead of repeating the failure over some
		// 26,000 steps.
		ASSERT_EQ(tm.tm_year, ref.tm_year) << t;
		ASSERT_EQ(tm.tm_mon, ref.tm_mon) << t;
		ASSERT_EQ(tm.tm_mday, ref.tm_mday) << t;
		ASSERT_EQ(tm.tm_hour, ref.tm_hour) << t;
		ASSERT_EQ(tm.tm_min, ref.tm_min) << t;
		ASSERT_EQ(tm.tm_sec, ref.tm_sec) << t;
		ASSERT_EQ(tm.tm_wday, ref.tm_wday) << t;
		// gmtime_r counts the days of the year from 0, the kernel-style conversion from 1.
		ASSERT_EQ(tm.tm_yday, ref.tm_yday + 1) << t;
	}
}

TEST_F(sim_services, time_of_day_and_sched_clock_are_settable)
{
	struct vorn_time_snapshot ts = {-1, -1};
	EXPECT_EQ(do_gettimeofday_snapshot(&ts), 0);
	EXPECT_EQ(ts.tv_sec, sim::k_default_time_sec);
	EXPECT_EQ(ts.tv_usec, 0);

	// The third argument is the result the next snapshots return. The values come back unchanged,
	// even a negative second beside a positive microsecond part.
	sim::set_time_of_day(-5, 999999, 3);
	EXPECT_EQ(do_gettimeofday_snapshot(&ts), 3);
	EXPECT_EQ(ts.tv_sec, -5);
	EXPECT_EQ(ts.tv_usec, 999999);

	sim::use_real_time_of_day(1);
	EXPECT_EQ(do_gettimeofday_snapshot(&ts), 1);
	// The two clock reads happen at different moments, so a few seconds of difference are
	// tolerated.
	EXPECT_NEAR((double)ts.tv_sec, (double)time(nullptr), 5.0);
	EXPECT_GE(ts.tv_usec, 0);
	EXPECT_LT(ts.tv_usec, 1000000);
	// Snapshots with a nonzero result count as well.
	EXPECT_EQ(sim::time_of_day_calls(), 3u);

	sim::set_sched_clock(123456789012ull);
	// A set clock stands still between reads. The real one below need only not go backwards, as
	// two reads may return the same value.
	EXPECT_EQ(kern_sched_clock(), 123456789012ull);
	EXPECT_EQ(kern_sched_clock(), 123456789012ull);
	sim::use_real_sched_clock();
	uint64_t a = kern_sched_clock();
	uint64_t b = kern_sched_clock();
	EXPECT_GT(a, 0u);
	EXPECT_GE(b, a);
}

/* ---- module list, console, lock-up diagnostics ------------------------ */

TEST_F(sim_services, lsmod_prints_the_module_list_as_lsmod_does)
{
	EXPECT_EQ(lsmod_print(0), 0);
	EXPECT_EQ(log_texts(),
		  (std::vector<std::string>{
			  "Module                  Size  Used by\n",
			  "vorn_snapshot          36864  0\n",
			  "vorn_zarn              24576  1 vorn_snapshot\n",
			  "vorn_securec           16384  1 vorn_snapshot\n"}));
	EXPECT_EQ(sim::last_lsmod_dying(), 0);

	sim::clear_log();
	// A name or size wider than its column pushes the rest of the line along and is not cut. The
	// last number is the length of the user list, 3 for x, y and z, and an empty list prints the
	// count alone.
	sim::set_module_list({{"a_module_with_a_long_name", 123456789, {}},
			      {"shared", 4096, {"x", "y", "z"}}});
	EXPECT_EQ(lsmod_print(1), 0);
	EXPECT_EQ(log_texts(),
		  (std::vector<std::string>{
			  "Module                  Size  Used by\n",
			  "a_module_with_a_long_name 123456789  0\n",
			  "shared                  4096  3 x,y,z\n"}));
	EXPECT_EQ(sim::last_lsmod_dying(), 1);

	// Any nonzero result, negative or positive, is passed through with nothing printed, yet the
	// call is counted: two earlier calls and these two make four.
	for (int result : {-5, 1}) {
		sim::clear_log();
		sim::set_lsmod_result(result);
		EXPECT_EQ(lsmod_print(0), result);
		EXPECT_TRUE(log_texts().empty());
	}
	EXPECT_EQ(sim::lsmod_calls(), 4u);
}

TEST_F(sim_services, console_level_is_recorded)
{
	EXPECT_EQ(sim::console_level(), 7);
	set_console_level(0);
	EXPECT_EQ(sim::console_level(), 0);
	EXPECT_EQ(sim::console_level_calls(), 1u);
	sim::reset_services();
	EXPECT_EQ(sim::console_level(), 7);
	EXPECT_EQ(sim::console_level_calls(), 0u);
}

TEST_F(sim_services, lockup_diagnostics_only_for_flagged_tasks)
{
	sim::task_spec s;
	s.comm = "spinner";
	s.state = sim::k_task_running;
	s.cpu = 2;
	s.soft_locked = true;
	task_struct *soft = sim::add_process(s);
	// The spec is reused, so fields set earlier carry over and the old flag must be cleared by
	// hand.
	s.comm = "stuck";
	s.state = sim::k_task_uninterruptible;
	s.soft_locked = false;
	s.hung = true;
	task_struct *hung = sim::add_process(s);
	// This task keeps the uninterruptible state from the previous one, so its silence shows that
	// the flag decides, not the state.
	s.comm = "fine";
	s.hung = false;
	task_struct *fine = sim::add_process(s);

	for (task_struct *t : {soft, hung, fine}) {
		show_softlockup_info(t);
		show_ilockdep_info(t);
	}
	EXPECT_EQ(log_texts(),
		  (std::vector<std::string>{
			  "softlockup: [pid 1] [spinner] CPU#2 stuck for 23s "
			  "(threshold 20s)\n",
			  "hung task: [pid 2] [stuck] blocked for more than "
			  "123s (timeout 120s)\n"}));
	// The calls are counted even where nothing was printed.
	for (task_struct *t : {soft, hung, fine}) {
		EXPECT_EQ(sim::softlockup_calls(t), 1u);
		EXPECT_EQ(sim::ilockdep_calls(t), 1u);
	}

	sim::set_hung(fine, true);
	sim::clear_log();
	show_ilockdep_info(fine);
	EXPECT_EQ(log_texts().size(), 1u);
}

/* ---- task-list lock --------------------------------------------------- */

TEST_F(sim_services, tasklist_trylock_fails_only_while_a_writer_holds_it)
{
	ASSERT_EQ(get_tasklist_trylock(), 1);
	EXPECT_EQ(sim::tasklist_readers(), 1);
	/* Another reader, as a nested pass would be, gets it too. */
	ASSERT_EQ(get_tasklist_trylock(), 1);
	EXPECT_EQ(sim::tasklist_readers(), 2);
	put_tasklist_lock();
	put_tasklist_lock();
	EXPECT_EQ(sim::tasklist_readers(), 0);

	sim::set_tasklist_busy(true);
	EXPECT_EQ(get_tasklist_trylock(), 0);
	EXPECT_EQ(get_tasklist_trylock(), 0);
	EXPECT_EQ(sim::tasklist_readers(), 0);
	sim::set_tasklist_busy(false);
	EXPECT_EQ(get_tasklist_trylock(), 1);
	put_tasklist_lock();

	// Two nested takes, two refusals and one last take make five tries; tries equal failures plus
	// puts once all is released.
	EXPECT_EQ(sim::tasklist_trylocks(), 5u);
	EXPECT_EQ(sim::tasklist_trylock_failures(), 2u);
	EXPECT_EQ(sim::tasklist_puts(), 3u);
}

TEST_F(sim_services, tasklist_put_without_the_lock_is_a_bug)
{
	put_tasklist_lock();
	// take_bugs must also remove the message, or teardown would report it. The reader count stays
	// at 0 rather than going to -1, so the lock can be taken afterwards.
	EXPECT_EQ(sim::take_bugs("put_tasklist_lock() without").size(), 1u);
	EXPECT_EQ(sim::tasklist_readers(), 0);
	EXPECT_EQ(get_tasklist_trylock(), 1);
	put_tasklist_lock();
}

TEST_F(sim_services, tasklist_lock_is_shared_safely_between_threads)
{
	std::atomic<int> taken{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++)
		threads.emplace_back([&taken] {
			for (int k = 0; k < 2000; k++) {
				if (get_tasklist_trylock()) {
					taken.fetch_add(1);
					put_tasklist_lock();
				}
			}
		});
	// How many tries meet the busy flag depends on scheduling, so only totals are checked: 4
	// threads with 2000 tries each give 8000 successes and failures together.
	for (int k = 0; k < 200; k++) {
		sim::set_tasklist_busy(true);
		sim::set_tasklist_busy(false);
	}
	for (std::thread &t : threads)
		t.join();
	// The counters are compared only after the joins, when no thread can still change them.
	EXPECT_EQ(sim::tasklist_readers(), 0);
	EXPECT_EQ((unsigned)taken.load() + sim::tasklist_trylock_failures(),
		  8000u);
	EXPECT_EQ(sim::tasklist_puts(), (unsigned)taken.load());
}

/* ---- list integrity checks -------------------------------------------- */

TEST_F(sim_services, list_add_check_names_each_corruption)
{
	ks_list_head head, a, b, fresh;
	auto rebuild = [&] {
		head.next = &a;
		a.prev = &head;
		a.next = &b;
		b.prev = &a;
		b.next = &head;
		head.prev = &b;
	};
	rebuild();
	// Adding between b and head appends at the tail; it is valid because b.next is head and
	// head.prev is b.
	EXPECT_EQ(kern_list_add_valid(&fresh, &b, &head), 1);
	EXPECT_EQ(sim::bug_count(), 0u);

	// Rows three and four break both neighbour links, yet only next->prev is reported, so that
	// link is checked first. In the last row the neighbours agree with each other, which leaves
	// the double add as the only fault.
	struct {
		ks_list_head *prev, *next, *entry;
		std::string text;
	} cases[] = {
		{nullptr, &head, &fresh,
		 "list_add corruption. prev is NULL.\n"},
		{&b, nullptr, &fresh, "list_add corruption. next is NULL.\n"},
		{&a, &head, &fresh,
		 "list_add corruption. next->prev should be prev (" +
			 hex32(&a) + "), but was " + hex32(&b) +
			 ". (next=" + hex32(&head) + ").\n"},
		{&b, &b, &fresh,
		 "list_add corruption. next->prev should be prev (" +
			 hex32(&b) + "), but was " + hex32(&a) +
			 ". (next=" + hex32(&b) + ").\n"},
		{&b, &head, &b,
		 "list_add double add: new=" + hex32(&b) + ", prev=" +
			 hex32(&b) + ", next=" + hex32(&head) + ".\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(kern_list_add_valid(c.entry, c.prev, c.next), 0);
		EXPECT_EQ(sim::bugs(), std::vector<std::string>{c.text});
		sim::clear_bugs();
	}

	/* prev->next wrong while next->prev is right. */
	a.next = &fresh;
	// b.prev is still a, so the first link check passes and the second one reports.
	EXPECT_EQ(kern_list_add_valid(&fresh, &a, &b), 0);
	EXPECT_EQ(sim::bugs(),
		  std::vector<std::string>{
			  "list_add corruption. prev->next should be next (" +
			  hex32(&b) + "), but was " + hex32(&fresh) +
			  ". (prev=" + hex32(&a) + ").\n"});
	sim::clear_bugs();
}

TEST_F(sim_services, list_del_check_names_each_corruption)
{
	ks_list_head head, a, b;
	auto rebuild = [&] {
		head.next = &a;
		a.prev = &head;
		a.next = &b;
		b.prev = &a;
		b.next = &head;
		head.prev = &b;
	};
	rebuild();
	EXPECT_EQ(kern_list_del_entry_valid(&a), 1);

	// Each row replaces only the links of a. With {&b, &b}, b.prev is a but b.next is head, so the
	// prev side is reported; with {&head, &head}, head.next is a but head.prev is b, so the next
	// side is. NULL and poison values have to be recognised before the links are followed.
	struct {
		ks_list_head *next, *prev;
		std::string text;
	} cases[] = {
		{nullptr, &head,
		 "list_del corruption, " + hex32(&a) + "->next is NULL\n"},
		{&b, nullptr,
		 "list_del corruption, " + hex32(&a) + "->prev is NULL\n"},
		{KS_LIST_POISON1, &head,
		 "list_del corruption, " + hex32(&a) +
			 "->next is LIST_POISON1 (00000100)\n"},
		{&b, KS_LIST_POISON2,
		 "list_del corruption, " + hex32(&a) +
			 "->prev is LIST_POISON2 (00000122)\n"},
		{&b, &b,
		 "list_del corruption. prev->next should be " + hex32(&a) +
			 ", but was " + hex32(&head) + ". (prev=" + hex32(&b) +
			 ")\n"},
		{&head, &head,
		 "list_del corruption. next->prev should be " + hex32(&a) +
			 ", but was " + hex32(&b) + ". (next=" + hex32(&head) +
			 ")\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// The previous row overwrote the links of a, so the ring is restored first.
		rebuild();
		a.next = c.next;
		a.prev = c.prev;
		EXPECT_EQ(kern_list_del_entry_valid(&a), 0);
		EXPECT_EQ(sim::bugs(), std::vector<std::string>{c.text});
		sim::clear_bugs();
	}
}

/* ---- strings and identification --------------------------------------- */

TEST_F(sim_services, strlcpy_truncates_and_reports_the_source_length)
{
	// The size includes the terminator: "hello" needs 6, and 5 stores "hell". The result is the
	// source length either way, so a result not below the size means truncation.
	const struct {
		const char *src;
		size_t size;
		const char *stored;
	} cases[] = {
		{"hello", 16, "hello"},
		{"hello", 6, "hello"},
		{"hello", 5, "hell"},
		{"hello", 1, ""},
		{"", 4, ""},
	};
	for (const auto &c : cases) {
		char dst[16];
		memset(dst, 'x', sizeof(dst));
		EXPECT_EQ(kern_strlcpy(dst, c.src, c.size), strlen(c.src));
		EXPECT_STREQ(dst, c.stored);
	}
	char untouched[4] = {'x', 'x', 'x', 'x'};
	// With size 0 there is no room even for a terminator, so nothing is stored, but the length is
	// still returned.
	EXPECT_EQ(kern_strlcpy(untouched, "abc", 0), 3u);
	EXPECT_EQ(untouched[0], 'x');
}

TEST_F(sim_services, uts_strings_and_this_module)
{
	EXPECT_STREQ(kern_uts_release(), "5.10.0-vorn");
	EXPECT_STREQ(kern_uts_version(),
		     "#1 SMP PREEMPT Tue Dec 22 12:00:00 UTC 2026");
	sim::set_uts("6.1.0", std::string(80, 'v'));
	EXPECT_STREQ(kern_uts_release(), "6.1.0");
	// The 80 characters are cut to 64, the longest string a Linux utsname field holds beside its
	// terminator.
	EXPECT_EQ(strlen(kern_uts_version()), 64u);

	EXPECT_NE(kern_this_module(), nullptr);
	// Both sides are cast to a plain pointer so that only the addresses are compared.
	EXPECT_EQ(reinterpret_cast<const void *>(kern_this_module()),
		  reinterpret_cast<const void *>(sim::this_module_record()));
	EXPECT_STREQ(sim::this_module_record()->name, "vorn_snapshot");
}

} // namespace
