/* Parsing of vorn-sim's options. Every value is checked in full: a number
 * with trailing junk or out of range is an error, never a silent default. */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine.h"

const char *usage_text()
{
	return "usage: vorn-sim [options]      simulate a machine, load "
	       "vorn_snapshot, take\n"
	       "                               snapshots, print the kernel log "
	       "and every region\n"
	       "       vorn-sim --read PATH    print every region of a store "
	       "file without running\n"
	       "                               anything (the read after a "
	       "reboot)\n"
	       "\n"
	       "machine:\n"
	       "  --cpus N                 CPUs 0 to N-1 online (1 to 32, "
	       "default 4)\n"
	       "  --online LIST            the online CPUs as a list, e.g. "
	       "0-3,9 (ids 0 to 31)\n"
	       "  --tasks N                threads in the task set (default "
	       "24)\n"
	       "  --seed S                 seed of the task set (default 1)\n"
	       "  --store PATH             the persistent store file, created "
	       "when missing and\n"
	       "                           kept across runs; without it a "
	       "fresh store for this run\n"
	       "module:\n"
	       "  --param NAME=VALUE       a module parameter as the loader "
	       "takes it, e.g.\n"
	       "                           --param log_size=512 (repeatable)\n"
	       "  --load-cpu CPU           the CPU that loads the module "
	       "(default: lowest online)\n"
	       "run:\n"
	       "  --hang CPU               that CPU stops answering cross-CPU "
	       "calls after the load,\n"
	       "                           for the rest of the run "
	       "(repeatable)\n"
	       "  --trigger KIND@CPU       KIND is info, taskinfo or fiq; run "
	       "in the order given\n"
	       "                           (repeatable; default info@0)\n"
	       "host services:\n"
	       "  --tasklist-busy          the task-list lock is held "
	       "elsewhere\n"
	       "  --lsmod-result R         what lsmod_print returns (default "
	       "0)\n"
	       "  --request-fiq-result R   what request_fiq returns (default "
	       "0, installed)\n"
	       "  --free-fiq-result R      what free_fiq returns (default 0)\n"
	       "  --time SEC[.USEC]        the time of day, seconds since 1970 "
	       "(default: fixed)\n"
	       "  --time-updating          the time of day is reported as "
	       "being updated\n"
	       "  --sched-clock NS         the scheduler clock, in nanoseconds "
	       "(default: fixed)\n"
	       "fault injection:\n"
	       "  --fail-alloc N           the N-th kernel allocation fails "
	       "(repeatable)\n"
	       "\n"
	       "exit status: 0 done, 1 the module did not load or the store "
	       "could not be read,\n"
	       "2 a bad option, 3 the simulated machine failed (a hang or a "
	       "BUG).\n";
}

namespace
{

bool parse_i64(const char *text, long long lo, long long hi, long long *out)
{
	if (!*text)
		return false;
	errno = 0;
	char *end = nullptr;
	long long v = strtoll(text, &end, 0);
	if (errno || *end || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

bool parse_u64(const char *text, unsigned long long *out)
{
	if (!*text || *text == '-')
		return false;
	errno = 0;
	char *end = nullptr;
	unsigned long long v = strtoull(text, &end, 0);
	if (errno || *end)
		return false;
	*out = v;
	return true;
}

bool parse_trigger(const char *text, trigger *t)
{
	const char *at = strchr(text, '@');
	if (!at)
		return false;
	std::string kind(text, at);
	if (kind == "info")
		t->what = trigger::info;
	else if (kind == "taskinfo")
		t->what = trigger::taskinfo;
	else if (kind == "fiq")
		t->what = trigger::fiq;
	else
		return false;
	long long cpu;
	if (!parse_i64(at + 1, 0, 31, &cpu))
		return false;
	t->cpu = (int)cpu;
	return true;
}

bool parse_time(const char *text, int64_t *sec, int32_t *usec)
{
	std::string s(text);
	size_t dot = s.find('.');
	long long v;
	if (!parse_i64(s.substr(0, dot).c_str(), INT64_MIN, INT64_MAX, &v))
		return false;
	*sec = v;
	*usec = 0;
	if (dot != std::string::npos) {
		long long u;
		if (!parse_i64(s.substr(dot + 1).c_str(), 0, 999999, &u))
			return false;
		*usec = (int32_t)u;
	}
	return true;
}

} // namespace

std::optional<sim_options> parse_options(int argc, char **argv,
					 std::string *error)
{
	sim_options o;
	bool cpus_given = false, online_given = false;
	for (int i = 1; i < argc; i++) {
		std::string opt = argv[i];
		auto value = [&](const char **v) {
			if (i + 1 >= argc) {
				*error = opt + " needs a value";
				return false;
			}
			*v = argv[++i];
			return true;
		};
		auto bad = [&](const char *v) {
			*error = "bad value for " + opt + ": '" + v + "'";
			return std::nullopt;
		};
		const char *v = nullptr;
		long long n;
		unsigned long long u;
		if (opt == "--help" || opt == "-h") {
			o.help = true;
		} else if (opt == "--cpus") {
			if (!value(&v))
				return std::nullopt;
			if (!parse_i64(v, 1, 32, &n))
				return bad(v);
			o.cpus.clear();
			for (int c = 0; c < n; c++)
				o.cpus.push_back(c);
			cpus_given = true;
		} else if (opt == "--online") {
			if (!value(&v))
				return std::nullopt;
			auto cpus = sim::parse_cpu_list(v);
			if (!cpus || cpus->empty())
				return bad(v);
			o.cpus = *cpus;
			online_given = true;
		} else if (opt == "--param") {
			if (!value(&v))
				return std::nullopt;
			if (!*v)
				return bad(v);
			o.params.push_back(v);
		} else if (opt == "--store") {
			if (!value(&v))
				return std::nullopt;
			if (!*v)
				return bad(v);
			o.store_path = v;
		} else if (opt == "--hang") {
			if (!value(&v))
				return std::nullopt;
			if (!parse_i64(v, 0, 31, &n))
				return bad(v);
			o.hang.push_back((int)n);
		} else if (opt == "--trigger") {
			if (!value(&v))
				return std::nullopt;
			trigger t;
			if (!parse_trigger(v, &t))
				return bad(v);
			o.triggers.push_back(t);
		} else if (opt == "--tasks") {
			if (!value(&v))
				return std::nullopt;
			if (!parse_i64(v, 0, 1000000, &n))
				return bad(v);
			o.tasks = (size_t)n;
		} else if (opt == "--seed") {
			if (!value(&v))
				return std::nullopt;
			if (!parse_u64(v, &u))
				return bad(v);
			o.seed = u;
		} else if (opt == "--tasklist-busy") {
			o.tasklist_busy = true;
		} else if (opt == "--lsmod-result" ||
			   opt == "--request-fiq-result" ||
			   opt == "--free-fiq-result") {
			if (!value(&v))
				return std::nullopt;
			if (!parse_i64(v, INT32_MIN, INT32_MAX, &n))
				return bad(v);
			int &slot = opt == "--lsmod-result" ? o.lsmod_result
				    : opt == "--request-fiq-result"
					    ? o.request_fiq_result
					    : o.free_fiq_result;
			slot = (int)n;
		} else if (opt == "--time") {
			if (!value(&v))
				return std::nullopt;
			int64_t sec;
			if (!parse_time(v, &sec, &o.time_usec))
				return bad(v);
			o.time_sec = sec;
		} else if (opt == "--time-updating") {
			o.time_updating = true;
		} else if (opt == "--sched-clock") {
			if (!value(&v))
				return std::nullopt;
			if (!parse_u64(v, &u))
				return bad(v);
			o.sched_clock_ns = u;
		} else if (opt == "--fail-alloc") {
			if (!value(&v))
				return std::nullopt;
			if (!parse_u64(v, &u) || u == 0)
				return bad(v);
			o.fail_alloc.push_back((unsigned long)u);
		} else if (opt == "--load-cpu") {
			if (!value(&v))
				return std::nullopt;
			if (!parse_i64(v, 0, 31, &n))
				return bad(v);
			o.load_cpu = (int)n;
		} else if (opt == "--read") {
			if (!value(&v))
				return std::nullopt;
			if (!*v)
				return bad(v);
			o.read_path = v;
		} else {
			*error = "unknown option '" + opt + "'";
			return std::nullopt;
		}
	}
	if (cpus_given && online_given) {
		*error = "--cpus and --online both name the online CPUs: give "
			 "one";
		return std::nullopt;
	}
	auto online = [&](int cpu) {
		for (int c : o.cpus)
			if (c == cpu)
				return true;
		return false;
	};
	for (int c : o.hang)
		if (!online(c)) {
			*error = "--hang " + std::to_string(c) +
				 ": that CPU is not online";
			return std::nullopt;
		}
	for (const trigger &t : o.triggers)
		if (!online(t.cpu)) {
			*error = "--trigger @" + std::to_string(t.cpu) +
				 ": that CPU is not online";
			return std::nullopt;
		}
	if (o.load_cpu >= 0 && !online(o.load_cpu)) {
		*error = "--load-cpu " + std::to_string(o.load_cpu) +
			 ": that CPU is not online";
		return std::nullopt;
	}
	if (o.triggers.empty())
		o.triggers.push_back({trigger::info, o.cpus.front()});
	return o;
}
