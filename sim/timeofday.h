/* Time in the simulated kernel: the scheduler clock, the host's
 * time-of-day snapshot and the kernel's calendar conversion.
 *
 * Defaults (also after reset_time()):
 * - kern_sched_clock() counts real nanoseconds (CLOCK_MONOTONIC), like a
 *   clock running since boot; set_sched_clock() fixes it for golden
 *   texts.
 * - do_gettimeofday_snapshot() gives a fixed time, k_default_time_sec
 *   (2026-12-22 12:00:00 UTC) and 0 microseconds, with result 0, so that
 *   snapshots are the same on every run; set_time_of_day() changes it,
 *   use_real_time_of_day() makes it follow the real clock (CLOCK_REALTIME,
 *   in microseconds). */
#ifndef SIM_TIMEOFDAY_H
#define SIM_TIMEOFDAY_H

#include <cstdint>

namespace sim
{

constexpr int64_t k_default_time_sec = 1797940800;

void reset_time();

/* A sched_clock that always answers ns. */
void set_sched_clock(uint64_t ns);
void use_real_sched_clock();

/* What do_gettimeofday_snapshot() fills in and returns (bit 0 of result
 * says the time was being updated). */
void set_time_of_day(int64_t sec, int32_t usec, int result = 0);
void use_real_time_of_day(int result = 0);
unsigned int time_of_day_calls();

} // namespace sim

#endif /* SIM_TIMEOFDAY_H */
