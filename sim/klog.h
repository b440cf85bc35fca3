/* The simulated kernel log and the BUG reports of the simulated kernel.
 *
 * kern_log() and sim_host_print() add one record each: the level
 * (KS_LOGLEVEL_NONE for a record printed without one), the text as
 * formatted (at most 1023 characters, newlines kept) and the CPU that
 * printed it (-1 for a thread that is no CPU). sim_bug() adds a record at
 * error level and also keeps the text in the BUG list.
 *
 * The log is a ring of k_log_ring_bytes allocated once, as the kernel's
 * log buffer is: a record takes a 4-byte header and its text rounded up
 * to 4 bytes, so adding one allocates nothing. When a new record does not
 * fit, the oldest records are overwritten, as the kernel's ring drops
 * them: readers then see the newest records in order, and log_dropped()
 * says how many went. A test that reads the whole log checks that none
 * went.
 *
 * With VORN_SIM_LOG_ECHO=1 in the environment every record is also copied
 * to stderr ("[cpu N] <level>text") as it is added, for a test that is
 * killed by its time-out before it could print the log. */
#ifndef SIM_KLOG_H
#define SIM_KLOG_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace sim
{

constexpr size_t k_log_record_size = 1024;
constexpr size_t k_log_ring_bytes = 16u << 20;

struct log_record {
	int level;
	std::string text;
	int cpu;
};

std::vector<log_record> log_records();
/* Records overwritten since the last clear. */
size_t log_dropped();
void clear_log();
/* Records at that level whose text contains part. */
size_t log_count(int level, std::string_view part);
/* Every record as "dmesg -r" shows it: "<level>text", "<d>" for a record
 * without a level, a newline added where the text has none. */
std::string log_text();
void print_log(FILE *out);

/* BUG reports since the last clear, oldest first. */
std::vector<std::string> bugs();
size_t bug_count();
void clear_bugs();
/* Removes and returns the reports whose text contains part, so that a
 * test can assert a BUG it provoked and still fail on any other. */
std::vector<std::string> take_bugs(std::string_view part);

/* Reports a self-deadlock or similar that cannot go on: the BUG text goes
 * to the log, the whole log to stderr, then the process aborts. */
[[noreturn]] void fatal_bug(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));

} // namespace sim

#endif /* SIM_KLOG_H */
