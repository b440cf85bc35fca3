/* vorn-sim's options, parsed with CLI11, which also writes --help. Every
 * value is checked in full: a number with trailing junk or out of range is
 * an error, never a silent default. What depends on the machine (how many
 * threads it holds) is checked once the machine exists. */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>

#include "machine.h"

namespace
{

/* Values whose syntax is the simulator's own, checked after parsing. */
struct raw_values {
	// Empty strings and a zero count mean the option was not given; zero is free for that because
	// --cpus accepts only 1 to 32.
	std::string online;
	std::vector<std::string> triggers;
	std::string time;
	int cpus = 0;
};

const char k_footer[] =
	"Triggers run in the order given. A CPU given to --hang stops "
	"answering cross-CPU calls, so info@ and taskinfo@ that CPU are "
	"refused; it still takes the fast interrupt (fiq@).\n"
	"\n"
	"Exit status: 0 done; 1 the module did not load (its result and the "
	"log are printed), or a store file is no valid store; 2 a bad option "
	"or input (a value out of range, a store path that is a directory, "
	"in a missing directory or not writable, a --read path that is no "
	"file, more threads than the machine holds, a trigger the machine "
	"cannot run); 3 the simulated machine failed (a hang or a kernel "
	"BUG); 4 the module left kernel memory allocated after its unload.";

// Binds each option to a field of o or raw by reference, so both must outlive the parse. Parsing
// and the usage text both build the app here, which keeps the help in step with what is accepted.
void build(CLI::App &app, sim_options &o, raw_values &raw)
{
	app.description(
		"vorn-sim: simulate a machine, load vorn_snapshot, "
		"take snapshots, print the kernel log and every region.\n"
		"vorn-sim --read PATH prints every region of a store "
		"file without running anything (the read after a "
		"reboot).");
	app.footer(k_footer);
	app.get_formatter()->column_width(30);

	app.add_option("--cpus", raw.cpus, "CPUs 0 to N-1 online (default 4)")
		->type_name("N")
		->check(CLI::Range(1, 32))
		->group("Machine");
	// The exclusion lets at most one of the two CPU options through, so the blocks that later turn
	// them into o.cpus cannot overwrite each other.
	app.add_option("--online", raw.online,
		       "the online CPUs as a list, e.g. 0-3,9 (ids 0 to 31)")
		->type_name("LIST")
		->excludes("--cpus")
		->group("Machine");
	app.add_option("--tasks", o.tasks,
		       "threads in the task set (default 24; at most what the "
		       "machine's kernel stacks hold: a run with more says "
		       "how many)")
		->type_name("N")
		->group("Machine");
	app.add_option("--seed", o.seed, "seed of the task set (default 1)")
		->type_name("S")
		->group("Machine");
	app.add_option("--store", o.store_path,
		       "the persistent store file, created when missing and "
		       "kept across runs; without it a fresh store for this "
		       "run")
		->type_name("PATH")
		->check([](const std::string &v) {
			// CLI11 takes an empty result from a check as success and other text as the error.
			return v.empty() ? std::string("an empty path")
					 : std::string();
		})
		->group("Machine");
	app.add_option("--read", o.read_path,
		       "print every region of a store file and stop")
		->type_name("PATH")
		->group("Machine");

	app.add_option("--param", o.params,
		       "a module parameter as the loader takes it, e.g. "
		       "--param log_size=512 (repeatable)")
		->type_name("NAME=VALUE")
		->check([](const std::string &v) {
			return v.empty() ? std::string("an empty parameter")
					 : std::string();
		})
		->group("Module");
	// The range lets no negative number in, which leaves a negative load_cpu to mean that no CPU
	// was asked for.
	app.add_option("--load-cpu", o.load_cpu,
		       "the CPU that loads the module (default: lowest online)")
		->type_name("CPU")
		->check(CLI::Range(0, 31))
		->group("Module");

	app.add_option("--hang", o.hang,
		       "that CPU stops answering cross-CPU calls after the "
		       "load, for the rest of the run (repeatable)")
		->type_name("CPU")
		->check(CLI::Range(0, 31))
		->group("Run");
	app.add_option("--trigger", raw.triggers,
		       "KIND is info, taskinfo or fiq (repeatable; default "
		       "info@ the lowest online CPU)")
		->type_name("KIND@CPU")
		->group("Run");

	app.add_flag("--tasklist-busy", o.tasklist_busy,
		     "the task-list lock is held elsewhere")
		->group("Host services");
	app.add_option("--lsmod-result", o.lsmod_result,
		       "what lsmod_print returns (default 0)")
		->type_name("R")
		->group("Host services");
	app.add_option("--request-fiq-result", o.request_fiq_result,
		       "what request_fiq returns (default 0, installed)")
		->type_name("R")
		->group("Host services");
	app.add_option("--free-fiq-result", o.free_fiq_result,
		       "what free_fiq returns (default 0)")
		->type_name("R")
		->group("Host services");
	app.add_option("--time", raw.time,
		       "the time of day, seconds since 1970 with up to six "
		       "decimals (1.5 is 1 s 500000 us; default: fixed)")
		->type_name("SEC[.FRACTION]")
		->group("Host services");
	app.add_flag("--time-updating", o.time_updating,
		     "the time of day is reported as being updated")
		->group("Host services");
	app.add_option("--sched-clock", o.sched_clock_ns,
		       "the scheduler clock, in nanoseconds (default: fixed)")
		->type_name("NS")
		->group("Host services");

	app.add_option("--fail-alloc", o.fail_alloc,
		       "the N-th kernel allocation fails (repeatable)")
		->type_name("N")
		->check(CLI::PositiveNumber)
		->group("Fault injection");
}

// Splits at the first '@', so "info@3@1" fails on the second one, which is no digit. On failure t
// may already hold the kind, so callers must drop it.
bool parse_trigger(const std::string &text, trigger *t)
{
	size_t at = text.find('@');
	if (at == std::string::npos)
		return false;
	std::string kind = text.substr(0, at);
	if (kind == "info")
		t->what = trigger::info;
	else if (kind == "taskinfo")
		t->what = trigger::taskinfo;
	else if (kind == "fiq")
		t->what = trigger::fiq;
	else
		return false;
	std::string cpu = text.substr(at + 1);
	// Digits only, and two at most: signs and spaces are refused and atoi() cannot overflow. "07"
	// passes as CPU 7, while "32" to "99" get this far and fail the final comparison.
	if (cpu.empty() || cpu.size() > 2 ||
	    cpu.find_first_not_of("0123456789") != std::string::npos)
		return false;
	t->cpu = std::atoi(cpu.c_str());
	return t->cpu <= 31;
}

} // namespace

const char *trigger_kind_name(trigger::kind k)
{
	// Whatever is neither info nor taskinfo is named fiq, so a new kind needs a branch here as
	// well as in parse_trigger().
	return k == trigger::info	? "info"
	       : k == trigger::taskinfo ? "taskinfo"
					: "fiq";
}

// Writes *sec and *usec only on success and *error only on failure. Digits are checked before any
// conversion, since atoll() would silently stop at the first bad character.
bool parse_time_of_day(const std::string &text, int64_t *sec, int32_t *usec,
		       std::string *error)
{
	size_t dot = text.find('.');
	// Without a point, dot is npos and substr() takes the whole text.
	std::string whole = text.substr(0, dot);
	std::string fraction =
		dot == std::string::npos ? std::string() : text.substr(dot + 1);
	// Tested ahead of the digit check, which would also refuse "-5" but with a less helpful
	// message.
	if (!whole.empty() && whole[0] == '-') {
		*error = "a time before 1970 (the time of day counts from "
			 "1970-01-01)";
		return false;
	}
	// Fifteen digits fit a long long, so the conversion below cannot overflow before the upper
	// limit is compared. Digits are needed on both sides of a point: "5." and ".5" are refused,
	// "5" is not.
	if (whole.empty() || whole.size() > 15 ||
	    whole.find_first_not_of("0123456789") != std::string::npos ||
	    (dot != std::string::npos &&
	     (fraction.empty() ||
	      fraction.find_first_not_of("0123456789") != std::string::npos))) {
		*error = "not a number of seconds";
		return false;
	}
	if (fraction.size() > 6) {
		*error = "more than 6 digits after the point (the time of day "
			 "has microseconds)";
		return false;
	}
	long long s = std::atoll(whole.c_str());
	if (s > k_max_time_of_day) {
		*error = "after the last second rtc_time64_to_tm() converts (" +
			 std::to_string(k_max_time_of_day) + ")";
		return false;
	}
	// Padding on the right turns the fraction into microseconds: "5" becomes "500000", "05"
	// becomes "050000" and so 50000, and no fraction gives 0. The length check above must come
	// first, as resize() would cut a longer one without a word.
	fraction.resize(6, '0');
	*sec = s;
	*usec = int32_t(std::atol(fraction.c_str()));
	return true;
}

// Works in stages: CLI11 fills o and raw, the raw values are converted, then the CPUs named by
// different options are checked against each other. The first problem ends it with nullopt and
// *error set.
std::optional<sim_options> parse_options(int argc, char **argv,
					 std::string *error)
{
	sim_options o;
	raw_values raw;
	CLI::App app;
	build(app, o, raw);
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &) {
		// This handler has to precede the one for ParseError, a base class of CallForHelp, or
		// --help would be reported as an error. The checks further down are skipped, so the other
		// fields are not to be relied on.
		o.help = true;
		return o;
	} catch (const CLI::ParseError &e) {
		*error = e.what();
		return std::nullopt;
	}

	// With neither CPU option, o.cpus keeps the value it was constructed with. --cpus 3 replaces
	// it with 0, 1, 2.
	if (raw.cpus) {
		o.cpus.clear();
		for (int c = 0; c < raw.cpus; c++)
			o.cpus.push_back(c);
	}
	if (!raw.online.empty()) {
		auto cpus = sim::parse_cpu_list(raw.online.c_str());
		if (!cpus || cpus->empty()) {
			*error = "--online " + raw.online +
				 ": not a list of CPU ids 0 to 31";
			return std::nullopt;
		}
		o.cpus = *cpus;
	}
	for (const std::string &v : raw.triggers) {
		trigger t;
		if (!parse_trigger(v, &t)) {
			*error = "--trigger " + v +
				 ": not KIND@CPU with KIND info, taskinfo or "
				 "fiq and CPU 0 to 31";
			return std::nullopt;
		}
		// Appended in command-line order, which is the order the help promises for running them.
		o.triggers.push_back(t);
	}
	if (!raw.time.empty()) {
		int64_t sec;
		std::string why;
		if (!parse_time_of_day(raw.time, &sec, &o.time_usec, &why)) {
			*error = "--time " + raw.time + ": " + why;
			return std::nullopt;
		}
		// Set only when --time was given, so that an explicit 0 differs from no time at all.
		o.time_sec = sec;
	}

	// Both lambdas read o by reference, and the checks using them must stay below the point where
	// o.cpus is final.
	auto online = [&](int cpu) {
		for (int c : o.cpus)
			if (c == cpu)
				return true;
		return false;
	};
	auto hung = [&](int cpu) {
		for (int c : o.hang)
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
	for (const trigger &t : o.triggers) {
		// Rebuilt from the parsed values, so "info@03" is reported as info@3.
		std::string name = std::string(trigger_kind_name(t.what)) +
				   "@" + std::to_string(t.cpu);
		if (!online(t.cpu)) {
			*error = "--trigger " + name +
				 ": that CPU is not online";
			return std::nullopt;
		}
		// A hung CPU still takes the fast interrupt, so fiq is the one kind let through: with
		// --hang 2, info@2 is refused and fiq@2 runs.
		if (t.what != trigger::fiq && hung(t.cpu)) {
			*error = "--trigger " + name + ": CPU " +
				 std::to_string(t.cpu) +
				 " is given to --hang and runs nothing once "
				 "hung; it still takes fiq@" +
				 std::to_string(t.cpu);
			return std::nullopt;
		}
	}
	if (o.load_cpu >= 0 && !online(o.load_cpu)) {
		*error = "--load-cpu " + std::to_string(o.load_cpu) +
			 ": that CPU is not online";
		return std::nullopt;
	}
	if (o.triggers.empty()) {
		// front() needs a non-empty list: --cpus yields at least CPU 0, and an --online list
		// without CPUs was refused above.
		int first = o.cpus.front();
		// The default trigger joins the list after the loop over the given ones, so it needs its
		// own test against --hang. It is online by construction, being taken from o.cpus.
		if (hung(first)) {
			*error = "no --trigger given, and the default, info@" +
				 std::to_string(first) +
				 ", is on a CPU given to "
				 "--hang";
			return std::nullopt;
		}
		o.triggers.push_back({trigger::info, first});
	}
	return o;
}

std::string usage_text()
{
	sim_options o;
	raw_values raw;
	CLI::App app;
	build(app, o, raw);
	// CLI11 would take the program name from argv[0] during a parse; none happens here, so it is
	// set by hand.
	app.name("vorn-sim");
	return app.help();
}
