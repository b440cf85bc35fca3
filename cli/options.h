/* The command line of vorn-sim, parsed into what the run needs. */
#ifndef VORN_SIM_OPTIONS_H
#define VORN_SIM_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct trigger {
	enum kind { info, taskinfo, fiq } what;
	int cpu;
};

struct sim_options {
	std::vector<int> cpus{0, 1, 2, 3};
	int nr_cpu_ids = 0; /* 0: one above the highest online CPU */
	std::vector<std::string> params;
	std::string store_path; /* empty: a fresh store for this run */
	std::vector<int> hang;
	std::vector<trigger> triggers;
	size_t tasks = 24;
	uint64_t seed = 1;
	bool tasklist_busy = false;
	int lsmod_result = 0;
	int request_fiq_result = 0;
	int free_fiq_result = 0;
	std::optional<int64_t> time_sec;
	int32_t time_usec = 0;
	bool time_updating = false;
	std::optional<uint64_t> sched_clock_ns;
	std::vector<unsigned long> fail_alloc;
	int load_cpu = -1;
	std::string read_path; /* the second form: read a store back */
	bool help = false;
};

/* Parses argv; on a bad option or value returns nothing with the reason
 * in *error. */
std::optional<sim_options> parse_options(int argc, char **argv,
					 std::string *error);
/* The generated --help. */
std::string usage_text();
const char *trigger_kind_name(trigger::kind k);

/* The last second rtc_time64_to_tm() converts: its day count goes through
 * 32-bit unsigned arithmetic (4 * (days + 719468) + 3). */
constexpr int64_t k_max_time_of_day = 92709131558399;

/* "SEC[.FRACTION]": seconds since 1970 and up to six decimals, read as a
 * decimal fraction (1.5 is 1 s and 500000 us). */
bool parse_time_of_day(const std::string &text, int64_t *sec, int32_t *usec,
		       std::string *error);

#endif /* VORN_SIM_OPTIONS_H */
