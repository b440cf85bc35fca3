/* vorn-sim's options, parsed with CLI11, which also writes --help. Every
 * value is checked in full: a number with trailing junk, a sign it cannot
 * have, a value out of range or an empty one is an error that names the
 * value as given, never a silent default or a wrapped number. */
#include "options.h"

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "machine.h"

namespace
{

/* Values whose syntax is the simulator's own, checked after parsing:
 * every number is read here, not by CLI11, so that a negative, a value out
 * of range and an empty one are refused alike, each with the value as it
 * was given. */
struct raw_values {
	std::string cpus;
	std::string online;
	std::string nr_cpu_ids;
	std::string tasks;
	std::string seed;
	std::string load_cpu;
	// The vectors belong to the repeatable options and keep the values in the order given, which
	// for triggers is also the order they run in.
	std::vector<std::string> hang;
	std::vector<std::string> triggers;
	std::string lsmod_result;
	std::string request_fiq_result;
	std::string free_fiq_result;
	std::string time;
	std::string sched_clock;
	std::vector<std::string> fail_alloc;
};

constexpr uint64_t k_u64_max = UINT64_MAX;
// The int limits are held in 64 bits so that read_number() can compare and negate them without
// leaving the type's range.
constexpr int64_t k_int_min = INT32_MIN;
constexpr int64_t k_int_max = INT32_MAX;

/* A value as the message shows it: an empty one as "". */
std::string shown(const std::string &text)
{
	return text.empty() ? std::string("\"\"") : text;
}

/* A whole decimal number from min to max, with a sign only where min is
 * negative. Anything else (junk, a sign the option cannot have, a value
 * out of range, nothing) is refused with "OPTION VALUE: not a whole number
 * from MIN to MAX", the value as it was given. */
bool read_number(const char *option, const std::string &text, int64_t min,
		 uint64_t max, int64_t *signed_out, uint64_t *unsigned_out,
		 std::string *error)
{
	std::string digits = text;
	bool negative = false;
	// The minus is taken off only when the range reaches below zero. Otherwise it stays in the
	// digits and fails the digit test, which is how "--tasks -5" is refused. A plus sign fails the
	// same way for every option.
	if (min < 0 && !digits.empty() && digits[0] == '-') {
		negative = true;
		digits.erase(0, 1);
	}
	// Twenty digits is the length of 18446744073709551615, so no longer text needs reading. The
	// limit counts leading zeros too.
	bool ok = !digits.empty() && digits.size() <= 20 &&
		  digits.find_first_not_of("0123456789") == std::string::npos;
	uint64_t v = 0;
	for (size_t i = 0; ok && i < digits.size(); i++) {
		unsigned d = unsigned(digits[i] - '0');
		// Tests v * 10 + d against 64 bits before computing it, since the unsigned sum would wrap
		// silently. For 18446744073709551616 the last step has v = 1844674407370955161 and d = 6.
		// The limit is then (max - 6) / 10 = 1844674407370955160, so v is above it and the number
		// is refused. With a last digit of 5 the limit equals v and the number passes.
		if (v > (k_u64_max - d) / 10)
			ok = false;
		else
			v = v * 10 + d;
	}
	// The magnitude of min is reached by way of min + 1, because negating the least value of a
	// signed type overflows. For min = -2147483648 this gives 2147483647 + 1 = 2147483648, so
	// "-2147483648" is still accepted.
	if (ok && negative)
		ok = v <= uint64_t(-(min + 1)) + 1;
	else if (ok)
		ok = v <= max && (min <= 0 || v >= uint64_t(min));
	if (!ok) {
		*error = std::string(option) + " " + shown(text) +
			 ": not a whole number from " + std::to_string(min) +
			 " to " + std::to_string(max);
		return false;
	}
	// Either output may be null, and neither is written on failure. The unsigned one receives the
	// magnitude without its sign, so it suits only ranges that start at 0 or above.
	if (signed_out)
		*signed_out = negative ? -int64_t(v) : int64_t(v);
	if (unsigned_out)
		*unsigned_out = v;
	return true;
}

// The result is narrowed to T with a plain cast, so the caller must pass a max that T can hold, as
// KS_NR_CPUS is for an int. min passes through int64_t and must fit there. *out is left alone on
// failure.
template <typename T>
bool read_unsigned(const char *option, const std::string &text, uint64_t min,
		   uint64_t max, T *out, std::string *error)
{
	uint64_t v = 0;
	if (!read_number(option, text, int64_t(min), max, nullptr, &v, error))
		return false;
	*out = T(v);
	return true;
}

// Runs read_number() over the full range of a 32-bit int, the only range here that lets a minus
// through.
bool read_int(const char *option, const std::string &text, int *out,
	      std::string *error)
{
	int64_t v = 0;
	if (!read_number(option, text, k_int_min, uint64_t(k_int_max), &v,
			 nullptr, error))
		return false;
	*out = int(v);
	return true;
}

// The exit statuses listed here repeat the values of exit_code in vorn_sim.cpp, so a change to one
// has to be made in both.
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

// CLI11 keeps references to the variables bound here, so o and raw must outlive every use of app.
// Paths, module parameters and flags go straight into o. Numbers, CPU lists, triggers and the time
// wait in raw until parse_options() checks them. usage_text() calls this too, so the help and the
// parser cannot drift apart.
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

	app.add_option("--cpus", raw.cpus,
		       "CPUs 0 to N-1 online, N from 1 to 32 (default 4)")
		->type_name("N")
		->group("Machine");
	// The exclusion makes CLI11 refuse the two options together. Without it, parse_options() would
	// let the list from --online replace the one from --cpus without a word.
	app.add_option("--online", raw.online,
		       "the online CPUs as a list, e.g. 0-3,9 (ids 0 to 31)")
		->type_name("LIST")
		->excludes("--cpus")
		->group("Machine");
	app.add_option("--nr-cpu-ids", raw.nr_cpu_ids,
		       "the kernel's nr_cpu_ids, one above the highest "
		       "possible CPU, 1 to 32 and above every online CPU "
		       "(default: one above the highest online CPU; more "
		       "makes the CPUs between possible and offline)")
		->type_name("N")
		->group("Machine");
	app.add_option("--tasks", raw.tasks,
		       "threads in the task set, 0 or more (default 24; at "
		       "most what the machine's kernel stacks hold: a run "
		       "with more says how many)")
		->type_name("N")
		->group("Machine");
	app.add_option("--seed", raw.seed,
		       "seed of the task set, 0 to 18446744073709551615 "
		       "(default 1)")
		->type_name("S")
		->group("Machine");
	app.add_option("--store", o.store_path,
		       "the persistent store file, created when missing and "
		       "kept across runs; without it a fresh store for this "
		       "run")
		->type_name("PATH")
		->check([](const std::string &v) {
			// A validator reports a refusal by returning text, and an empty string means accepted.
			// An empty path has to be stopped here because an empty store_path later means a fresh
			// store for this run.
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
	app.add_option("--load-cpu", raw.load_cpu,
		       "the CPU that loads the module, 0 to 31 (default: "
		       "lowest online)")
		->type_name("CPU")
		->group("Module");

	app.add_option("--hang", raw.hang,
		       "that CPU (0 to 31) stops answering cross-CPU calls "
		       "after the load, for the rest of the run (repeatable)")
		->type_name("CPU")
		->group("Run");
	app.add_option("--trigger", raw.triggers,
		       "KIND is info, taskinfo or fiq (repeatable; default "
		       "info@ the lowest online CPU)")
		->type_name("KIND@CPU")
		->group("Run");

	app.add_flag("--tasklist-busy", o.tasklist_busy,
		     "the task-list lock is held elsewhere")
		->group("Host services");
	app.add_option("--lsmod-result", raw.lsmod_result,
		       "what lsmod_print returns, an int (default 0)")
		->type_name("R")
		->group("Host services");
	app.add_option("--request-fiq-result", raw.request_fiq_result,
		       "what request_fiq returns, an int (default 0, "
		       "installed)")
		->type_name("R")
		->group("Host services");
	app.add_option("--free-fiq-result", raw.free_fiq_result,
		       "what free_fiq returns, an int (default 0)")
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
	app.add_option("--sched-clock", raw.sched_clock,
		       "the scheduler clock, in nanoseconds, 0 to "
		       "18446744073709551615 (default: fixed)")
		->type_name("NS")
		->group("Host services");

	app.add_option("--fail-alloc", raw.fail_alloc,
		       "the N-th kernel allocation fails, N from 1 "
		       "(repeatable)")
		->type_name("N")
		->group("Fault injection");
}

// Splits at the first '@', so "info@1@2" leaves "1@2" as the CPU and fails the digit test. On
// false, *t may already hold a kind and must not be used.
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
	// Two digits at most keep atoi() far from overflow. A leading zero is allowed, so "fiq@07"
	// means CPU 7.
	if (cpu.empty() || cpu.size() > 2 ||
	    cpu.find_first_not_of("0123456789") != std::string::npos)
		return false;
	t->cpu = std::atoi(cpu.c_str());
	return t->cpu <= 31;
}

} // namespace

// The reverse of the names parse_trigger() accepts. A new kind needs a branch here as well, or it
// would be reported as "fiq".
const char *trigger_kind_name(trigger::kind k)
{
	return k == trigger::info	? "info"
	       : k == trigger::taskinfo ? "taskinfo"
					: "fiq";
}

// Checks the sign, the syntax, the number of decimals and the upper bound in that order, and the
// first failure supplies the message. *sec and *usec are written only once all of them have
// passed.
bool parse_time_of_day(const std::string &text, int64_t *sec, int32_t *usec,
		       std::string *error)
{
	size_t dot = text.find('.');
	std::string whole = text.substr(0, dot);
	std::string fraction =
		dot == std::string::npos ? std::string() : text.substr(dot + 1);
	// Tested before the digits so that "-0.5" is told about 1970 and not that it is no number.
	if (!whole.empty() && whole[0] == '-') {
		*error = "a time before 1970 (the time of day counts from "
			 "1970-01-01)";
		return false;
	}
	// Fifteen digits always fit a long long, so atoll() below cannot overflow, and the largest
	// accepted second has only fourteen. A point must be followed by at least one digit, which
	// refuses "1.".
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
	// Pads on the right to a count of microseconds: "5" becomes "500000" and "25" becomes
	// "250000", while "000001" stays 1. Without the padding, 1.5 would mean 5 microseconds. A
	// missing fraction becomes "000000".
	fraction.resize(6, '0');
	*sec = s;
	*usec = int32_t(std::atol(fraction.c_str()));
	return true;
}

// Works in three stages: CLI11 sorts the words into o and raw, each raw value is converted, and
// then the options are checked against each other. The last stage needs the final CPU list, so it
// has to follow the conversions.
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
		// CallForHelp derives from ParseError, so its handler must come first, or --help would end
		// up as an error.
		o.help = true;
		return o;
	} catch (const CLI::ParseError &e) {
		*error = e.what();
		return std::nullopt;
	}

	// Tells an option left out from one given an empty value, since the raw string is empty in
	// both cases.
	auto given = [&](const char *name) { return app.count(name) > 0; };
	// Once a conversion fails, the later ones are skipped, so *error keeps the message of the
	// first failure.
	bool ok = true;
	if (given("--cpus")) {
		int n = 0;
		ok = read_unsigned("--cpus", raw.cpus, 1, KS_NR_CPUS, &n,
				   error);
		o.cpus.clear();
		for (int c = 0; ok && c < n; c++)
			o.cpus.push_back(c);
	}
	if (ok && given("--online")) {
		auto cpus = sim::parse_cpu_list(raw.online);
		if (!cpus || cpus->empty()) {
			*error = "--online " + shown(raw.online) +
				 ": not a list of CPU ids 0 to 31";
			return std::nullopt;
		}
		o.cpus = *cpus;
	}
	if (ok && given("--nr-cpu-ids")) {
		ok = read_unsigned("--nr-cpu-ids", raw.nr_cpu_ids, 1,
				   KS_NR_CPUS, &o.nr_cpu_ids, error);
		// Takes the last entry as the highest CPU, which relies on the list being ascending and
		// not empty. With 0-3,9 online, 9 is refused and 10 is the least value accepted.
		int highest = o.cpus.back();
		if (ok && o.nr_cpu_ids <= highest) {
			*error = "--nr-cpu-ids " + raw.nr_cpu_ids + ": CPU " +
				 std::to_string(highest) +
				 " is online, and nr_cpu_ids is one above "
				 "the highest possible CPU (" +
				 std::to_string(highest + 1) + " to 32)";
			return std::nullopt;
		}
	}
	if (ok && given("--tasks")) {
		ok = read_unsigned("--tasks", raw.tasks, 0, SIZE_MAX, &o.tasks,
				   error);
		// The bound depends on the machine, so it is tested apart from the syntax and has its own
		// message. A count that is no number at all never gets this far.
		size_t room = threads_the_machine_holds();
		if (ok && o.tasks > room) {
			*error = "--tasks " + raw.tasks +
				 ": the simulated machine holds at most " +
				 std::to_string(room) +
				 " threads (one 8 KiB kernel stack each)";
			return std::nullopt;
		}
	}
	if (ok && given("--seed"))
		ok = read_unsigned("--seed", raw.seed, 0, k_u64_max, &o.seed,
				   error);
	if (ok && given("--load-cpu"))
		ok = read_unsigned("--load-cpu", raw.load_cpu, 0,
				   KS_NR_CPUS - 1, &o.load_cpu, error);
	for (size_t i = 0; ok && i < raw.hang.size(); i++) {
		int cpu = 0;
		ok = read_unsigned("--hang", raw.hang[i], 0, KS_NR_CPUS - 1,
				   &cpu, error);
		// After a failed read this adds a 0 that no caller sees, because ok is false and o is
		// dropped below.
		o.hang.push_back(cpu);
	}
	if (ok && given("--lsmod-result"))
		ok = read_int("--lsmod-result", raw.lsmod_result,
			      &o.lsmod_result, error);
	if (ok && given("--request-fiq-result"))
		ok = read_int("--request-fiq-result", raw.request_fiq_result,
			      &o.request_fiq_result, error);
	if (ok && given("--free-fiq-result"))
		ok = read_int("--free-fiq-result", raw.free_fiq_result,
			      &o.free_fiq_result, error);
	if (ok && given("--sched-clock")) {
		// Read into a plain integer first because the target is an optional. It stays empty when
		// the option is absent, so a clock of 0 differs from no clock given.
		uint64_t ns = 0;
		ok = read_unsigned("--sched-clock", raw.sched_clock, 0,
				   k_u64_max, &ns, error);
		o.sched_clock_ns = ns;
	}
	for (size_t i = 0; ok && i < raw.fail_alloc.size(); i++) {
		unsigned long n = 0;
		ok = read_unsigned("--fail-alloc", raw.fail_alloc[i], 1,
				   ULONG_MAX, &n, error);
		o.fail_alloc.push_back(n);
	}
	if (!ok)
		return std::nullopt;
	for (const std::string &v : raw.triggers) {
		trigger t;
		if (!parse_trigger(v, &t)) {
			*error = "--trigger " + shown(v) +
				 ": not KIND@CPU with KIND info, taskinfo or "
				 "fiq and CPU 0 to 31";
			return std::nullopt;
		}
		o.triggers.push_back(t);
	}
	if (given("--time")) {
		int64_t sec;
		std::string why;
		if (!parse_time_of_day(raw.time, &sec, &o.time_usec, &why)) {
			*error = "--time " + shown(raw.time) + ": " + why;
			return std::nullopt;
		}
		o.time_sec = sec;
	}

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
		// The name is rebuilt from the parsed trigger, so "fiq@04" appears in a message as
		// "fiq@4".
		std::string name = std::string(trigger_kind_name(t.what)) +
				   "@" + std::to_string(t.cpu);
		if (!online(t.cpu)) {
			*error = "--trigger " + name +
				 ": that CPU is not online";
			return std::nullopt;
		}
		// Only info and taskinfo need the CPU to answer a cross-CPU call, so fiq is let through on
		// a hung one.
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
	// The default is added after the checks above, so it needs its own test against --hang. It
	// needs none for being online, as it is taken from the online list.
	if (o.triggers.empty()) {
		int first = o.cpus.front();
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

// build() needs variables to bind to, so this makes a set that is thrown away. Nothing is parsed,
// hence no argv[0] to take the program's name from, and it is set by hand.
std::string usage_text()
{
	sim_options o;
	raw_values raw;
	CLI::App app;
	build(app, o, raw);
	app.name("vorn-sim");
	return app.help();
}
