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
const char *usage_text();

#endif /* VORN_SIM_OPTIONS_H */
