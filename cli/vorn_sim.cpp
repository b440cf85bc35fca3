/* vorn-sim: builds a simulated machine, loads vorn_snapshot into it, runs
 * the triggers in order, unloads, and prints the kernel log and every
 * region read back from the store. The second form prints a store file
 * without running anything, as one reads the regions after a reboot. */
#include <cstdio>
#include <string>
#include <thread>

#include "checks.h"
#include "host_setup.h"
#include "klog.h"
#include "ks_api.h"
#include "loader.h"
#include "machine.h"
#include "options.h"
#include "region_store.h"

namespace
{

enum exit_code {
	exit_done = 0,
	exit_not_loaded = 1,
	exit_usage = 2,
	exit_machine = 3,
	exit_leak = 4,
};

int read_store(const std::string &path)
{
	std::string problem = store_path_problem(path, true);
	if (!problem.empty()) {
		fprintf(stderr, "vorn-sim: --read %s: %s\n", path.c_str(),
			problem.c_str());
		return exit_usage;
	}
	std::string error;
	auto store = sim::store_open_readonly(path, &error);
	if (!store) {
		fprintf(stderr, "vorn-sim: %s\n", error.c_str());
		return exit_not_loaded;
	}
	fputs(sim::store_format(*store).c_str(), stdout);
	return exit_done;
}

/* How long a trigger may take before the machine counts as hung: the
 * pass walks every thread, so the bound grows with the task set (a
 * sanitized build on a loaded host walks 100,000 threads in tens of
 * seconds); past it, a pass that has not ended is a hang. */
std::chrono::milliseconds trigger_timeout(size_t tasks)
{
	return sim::k_default_timeout + std::chrono::milliseconds(tasks / 2);
}

bool run_trigger(const trigger &t, std::chrono::milliseconds timeout)
{
	switch (t.what) {
	case trigger::info:
		return sim::run_on(t.cpu, ksnapshot_info, timeout);
	case trigger::taskinfo:
		return sim::run_on(t.cpu, ksnapshot_taskinfo, timeout);
	case trigger::fiq: {
		unsigned long before = sim::fiq_count(t.cpu);
		sim::deliver_fiq(t.cpu);
		auto deadline = std::chrono::steady_clock::now() + timeout;
		while (sim::fiq_count(t.cpu) == before) {
			if (std::chrono::steady_clock::now() >= deadline)
				return false;
			std::this_thread::sleep_for(
				std::chrono::microseconds(100));
		}
		return true;
	}
	}
	return false;
}

int run_machine(const sim_options &o)
{
	if (!o.store_path.empty()) {
		std::string problem = store_path_problem(o.store_path, false);
		if (!problem.empty()) {
			fprintf(stderr, "vorn-sim: --store %s: %s\n",
				o.store_path.c_str(), problem.c_str());
			return exit_usage;
		}
	}
	sim::machine_config config;
	config.cpus = o.cpus;
	config.nr_cpu_ids = o.nr_cpu_ids;
	config.store = o.store_path.empty() ? sim::store_kind::anonymous
					    : sim::store_kind::file;
	config.store_path = o.store_path;
	std::string error;
	if (!sim::create_machine(config, &error)) {
		fprintf(stderr, "vorn-sim: %s\n", error.c_str());
		/* A store file that cannot be had (no room for it on its
		 * filesystem, another writer) is the input's matter. */
		return error.rfind("region store: ", 0) == 0 ? exit_usage
							     : exit_machine;
	}
	setup_host(o);

	int status = exit_done;
	int r = sim::load_module(o.params, o.load_cpu < 0
						   ? sim::k_default_load_cpu
						   : o.load_cpu);
	if (r != 0) {
		printf("vorn-sim: loading vorn_snapshot failed: %d\n", r);
		status = exit_not_loaded;
	} else {
		for (int cpu : o.hang)
			sim::hang(cpu);
		for (const trigger &t : o.triggers) {
			auto timeout = trigger_timeout(o.tasks);
			if (!run_trigger(t, timeout) ||
			    !sim::quiesce(timeout)) {
				fprintf(stderr,
					"vorn-sim: trigger %s@%d did not "
					"finish\n",
					trigger_kind_name(t.what), t.cpu);
				status = exit_machine;
				break;
			}
		}
		for (int cpu : o.hang)
			sim::unhang(cpu);
		if (status == exit_done &&
		    (!sim::quiesce(trigger_timeout(o.tasks)) ||
		     sim::unload_module() != 0))
			status = exit_machine;
		if (status == exit_done) {
			std::string leak = leak_after_unload();
			if (!leak.empty()) {
				fprintf(stderr, "vorn-sim: %s\n", leak.c_str());
				status = exit_leak;
			}
		}
	}

	printf("=== kernel log ===\n%s=== end of kernel log ===\n",
	       sim::log_text().c_str());
	fputs(sim::store_format(sim::store_read()).c_str(), stdout);
	fflush(stdout);

	if (sim::bug_count() != 0 && status == exit_done)
		status = exit_machine;
	if (status == exit_machine)
		sim::forget_module();
	if (!sim::destroy_machine())
		status = exit_machine;
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	std::string error;
	auto options = parse_options(argc, argv, &error);
	if (!options) {
		fprintf(stderr, "vorn-sim: %s\nsee vorn-sim --help\n",
			error.c_str());
		return exit_usage;
	}
	if (options->help) {
		fputs(usage_text().c_str(), stdout);
		return exit_done;
	}
	if (!options->read_path.empty())
		return read_store(options->read_path);
	return run_machine(*options);
}
