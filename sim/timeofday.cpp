/* The scheduler clock, the time-of-day snapshot and rtc_time64_to_tm.
 *
 * The settings are a few atomics, so that a clock read in a fast
 * interrupt never waits; a test changes them while no CPU reads. */
#include "timeofday.h"

#include <atomic>
#include <ctime>

#include "ks_host.h"
#include "ks_kernel.h"
#include "sim_internal.h"

namespace sim
{

namespace
{

std::atomic<bool> sched_clock_fixed{false};
std::atomic<uint64_t> sched_clock_value{0};

std::atomic<bool> tod_real{false};
std::atomic<int64_t> tod_sec{k_default_time_sec};
std::atomic<int32_t> tod_usec{0};
std::atomic<int> tod_result{0};
std::atomic<unsigned int> tod_calls{0};

} // namespace

void reset_time()
{
	use_real_sched_clock();
	set_time_of_day(k_default_time_sec, 0, 0);
	tod_calls.store(0);
}

void set_sched_clock(uint64_t ns)
{
	sched_clock_value.store(ns);
	sched_clock_fixed.store(true);
}

void use_real_sched_clock()
{
	sched_clock_fixed.store(false);
}

void set_time_of_day(int64_t sec, int32_t usec, int result)
{
	tod_real.store(false);
	tod_sec.store(sec);
	tod_usec.store(usec);
	tod_result.store(result);
}

void use_real_time_of_day(int result)
{
	tod_real.store(true);
	tod_result.store(result);
}

unsigned int time_of_day_calls()
{
	return tod_calls.load();
}

} // namespace sim

uint64_t kern_sched_clock(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (sim::sched_clock_fixed.load())
		return sim::sched_clock_value.load();
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int do_gettimeofday_snapshot(struct vorn_time_snapshot *ts)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::tod_calls.fetch_add(1);
	if (sim::tod_real.load()) {
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		ts->tv_sec = now.tv_sec;
		ts->tv_usec = (int32_t)(now.tv_nsec / 1000);
	} else {
		ts->tv_sec = sim::tod_sec.load();
		ts->tv_usec = sim::tod_usec.load();
	}
	return sim::tod_result.load();
}

/* drivers/rtc/lib.c: Neri and Schneider's Euclidean affine calendar, on a
 * computational year that starts in March. The arithmetic, its widths and
 * its truncations are the kernel's (the day count is cut to int), so the
 * answers are the kernel's also for negative and very large times. */
void kern_rtc_time64_to_tm(int64_t time, struct kern_rtc_time *tm)
{
	sim_interrupt_point(SIM_POINT_CALL);
	int days, secs;
	uint64_t u64tmp;
	uint32_t u32tmp, udays, century, day_of_century, year_of_century, year,
		day_of_year, month, day;
	bool is_jan_or_feb, is_leap_year;

	/* div_s64_rem(): truncating division, remainder with the sign of
	 * the dividend. */
	days = (int)(time / 86400);
	secs = (int)(time % 86400);
	if (secs < 0) {
		days -= 1;
		secs += 86400;
	}

	/* 1970-01-01 was a Thursday. */
	tm->tm_wday = (days + 4) % 7;
	if (tm->tm_wday < 0)
		tm->tm_wday += 7;

	udays = (uint32_t)days + 719468u;

	u32tmp = 4 * udays + 3;
	century = u32tmp / 146097;
	day_of_century = u32tmp % 146097 / 4;

	u32tmp = 4 * day_of_century + 3;
	u64tmp = 2939745ull * u32tmp;
	year_of_century = (uint32_t)(u64tmp >> 32);
	day_of_year = (uint32_t)u64tmp / 2939745 / 4;

	year = 100 * century + year_of_century;
	is_leap_year = year_of_century != 0 ? year_of_century % 4 == 0
					    : century % 4 == 0;

	u32tmp = 2141 * day_of_year + 132377;
	month = u32tmp >> 16;
	day = ((uint16_t)u32tmp) / 2141;

	/* January 1st is day 306 of the computational year. */
	is_jan_or_feb = day_of_year >= 306;

	year = year + is_jan_or_feb;
	month = is_jan_or_feb ? month - 12 : month;
	day = day + 1;

	day_of_year = is_jan_or_feb ? day_of_year - 306
				    : day_of_year + 31 + 28 + is_leap_year;

	tm->tm_year = (int)(year - 1900);
	tm->tm_mon = (int)month;
	tm->tm_mday = (int)day;
	tm->tm_yday = (int)day_of_year + 1;

	tm->tm_hour = secs / 3600;
	secs -= tm->tm_hour * 3600;
	tm->tm_min = secs / 60;
	tm->tm_sec = secs - tm->tm_min * 60;
}
