/* The simulated module loader: parameters parsed with the kernel's rules
 * and texts, init and exit on the loading CPU, fresh module state on every
 * load, and the module's identity as modinfo shows it. */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ks_core.h"
#include "ks_host.h"
#include "ks_module_info.h"
#include "ks_params.h"
#include "sim_fixture.h"

namespace
{

// Runs the loader's parse, load, unload and modinfo calls and checks the return codes, the
// module's own variables, the log records, the allocator's counts and the BUGs they leave. The
// module's variables are globals of the test process, so values set by one parse or load stay
// until a restore or the next load resets them. Tests on the fixture get an empty log and a reset
// allocator, which is what makes their exact counts meaningful. A BUG provoked on purpose has to
// be taken with expect_bugs(), and a module left loaded at the end is unloaded by the teardown,
// which expects that to succeed.
struct expected_record {
	// In the table below, 3 goes with a rejected value and 4 with an ignored parameter, the levels
	// later tests name KS_LOGLEVEL_ERR and KS_LOGLEVEL_WARNING.
	int level;
	const char *text;
};

/* The value of a parameter variable, whatever its type. */
unsigned long long param_value(const char *name)
{
	for (const ks_param_info &p : ks_param_table) {
		if (strcmp(p.name, name) != 0)
			continue;
		// The table holds untyped pointers, so the type tag decides how many bytes are read;
		// reading a bool as an unsigned long would take in its neighbours.
		switch (p.type) {
		case KS_PARAM_UINT:
			return *static_cast<unsigned int *>(p.value);
		case KS_PARAM_ULONG:
			return *static_cast<unsigned long *>(p.value);
		case KS_PARAM_BOOL:
			return *static_cast<bool *>(p.value);
		}
	}
	// Reached for an unknown name and also for a type the switch has no case for. The failure does
	// not end the test, so a value must still be returned; 0 may equal the expected one, and only
	// the recorded failure tells them apart.
	ADD_FAILURE() << "no parameter " << name;
	return 0;
}

using loader_test = sim_machine_test;

// Calls the parser directly rather than load_module(), so a row can hold values that a whole load
// might refuse for other reasons.
TEST_F(loader_test, parameters_follow_the_kernels_parsing_and_texts)
{
	struct row {
		const char *args;
		// -22 (EINVAL) is for malformed text, -34 (ERANGE) for a number too large. Parsing goes on
		// after a bad value: with log_size=abc followed by kdump_offset_end=4294967296 both are
		// logged and the result is the later -34.
		int result;
		const char *param; /* checked after parsing */
		// A rejected value must leave the variable alone, so those rows expect the default, such
		// as 512 for log_size or 128 for kdump_offset_end.
		unsigned long long value;
		// The complete log in order; an empty list means the parse must print nothing.
		std::vector<expected_record> log;
	};
	// Numbers take their base from the prefix: 010 is octal 8, and 08 is rejected. One trailing
	// newline is accepted, two are not. A ulong is limited to the target's 32 bits, so 4294967295
	// fits kdump_offset_end and 4294967296 does not, though the host's long is wider. A dash in a
	// name matches an underscore, and nothing after a lone -- is applied, which is why
	// per_cpu_size stays 4 in the last row.
	const row rows[] = {
		{"", 0, "log_size", 512, {}},
		{"log_size=1024", 0, "log_size", 1024, {}},
		{"log_size=0x400", 0, "log_size", 1024, {}},
		{"log_size=0X400", 0, "log_size", 1024, {}},
		{"log_size=010", 0, "log_size", 8, {}},
		{"log_size=+16", 0, "log_size", 16, {}},
		{"log_size=16\n", 0, "log_size", 16, {}},
		{"log_size=0", 0, "log_size", 0, {}},
		{"log_size=4294967295", 0, "log_size", 4294967295u, {}},
		{"log_size=4294967296",
		 -34,
		 "log_size",
		 512,
		 {{3, "vorn_snapshot: `4294967296' invalid for parameter "
		      "`log_size'\n"}}},
		{"log_size=99999999999999999999999",
		 -34,
		 "log_size",
		 512,
		 {{3, "vorn_snapshot: `99999999999999999999999' invalid for "
		      "parameter `log_size'\n"}}},
		{"log_size=abc",
		 -22,
		 "log_size",
		 512,
		 {{3,
		   "vorn_snapshot: `abc' invalid for parameter `log_size'\n"}}},
		{"log_size=12abc",
		 -22,
		 "log_size",
		 512,
		 {{3, "vorn_snapshot: `12abc' invalid for parameter "
		      "`log_size'\n"}}},
		{"log_size=-1",
		 -22,
		 "log_size",
		 512,
		 {{3,
		   "vorn_snapshot: `-1' invalid for parameter `log_size'\n"}}},
		{"log_size=0x",
		 -22,
		 "log_size",
		 512,
		 {{3,
		   "vorn_snapshot: `0x' invalid for parameter `log_size'\n"}}},
		{"log_size=08",
		 -22,
		 "log_size",
		 512,
		 {{3,
		   "vorn_snapshot: `08' invalid for parameter `log_size'\n"}}},
		{"log_size=\"16\n\"", 0, "log_size", 16, {}},
		{"log_size=\"16\n\n\"",
		 -22,
		 "log_size",
		 512,
		 {{3, "vorn_snapshot: `16\n\n' invalid for parameter "
		      "`log_size'\n"}}},
		{"log_size=",
		 -22,
		 "log_size",
		 512,
		 {{3, "vorn_snapshot: `' invalid for parameter `log_size'\n"}}},
		{"log_size",
		 -22,
		 "log_size",
		 512,
		 {{3, "vorn_snapshot: `' invalid for parameter `log_size'\n"}}},
		{"kdump_offset_end=4294967295",
		 0,
		 "kdump_offset_end",
		 4294967295u,
		 {}},
		{"kdump_offset_end=4294967296",
		 -34,
		 "kdump_offset_end",
		 128,
		 {{3, "vorn_snapshot: `4294967296' invalid for parameter "
		      "`kdump_offset_end'\n"}}},
		{"kdump_offset_start=0x80", 0, "kdump_offset_start", 128, {}},
		{"compat_force", 0, "compat_force", 1, {}},
		{"compat_force=y", 0, "compat_force", 1, {}},
		{"compat_force=Y", 0, "compat_force", 1, {}},
		{"compat_force=1", 0, "compat_force", 1, {}},
		{"compat_force=yes", 0, "compat_force", 1, {}},
		{"compat_force=on", 0, "compat_force", 1, {}},
		{"compat_force=1 compat_force=n", 0, "compat_force", 0, {}},
		{"compat_force=1 compat_force=N", 0, "compat_force", 0, {}},
		{"compat_force=1 compat_force=0", 0, "compat_force", 0, {}},
		{"compat_force=1 compat_force=off", 0, "compat_force", 0, {}},
		{"compat_force=x",
		 -22,
		 "compat_force",
		 0,
		 {{3, "vorn_snapshot: `x' invalid for parameter "
		      "`compat_force'\n"}}},
		{"compat_force=",
		 -22,
		 "compat_force",
		 0,
		 {{3, "vorn_snapshot: `' invalid for parameter "
		      "`compat_force'\n"}}},
		{"enable_dead_info=1", 0, "enable_dead_info", 1, {}},
		{"log-size=8", 0, "log_size", 8, {}},
		{"compat-force", 0, "compat_force", 1, {}},
		{"log_size=\"32\"", 0, "log_size", 32, {}},
		{"\"log_size=64\"", 0, "log_size", 64, {}},
		{"  log_size=8   per_cpu_size=16  ", 0, "per_cpu_size", 16, {}},
		{"nosuch=1",
		 0,
		 "log_size",
		 512,
		 {{4, "vorn_snapshot: unknown parameter 'nosuch' ignored\n"}}},
		{"nosuch log_size=8",
		 0,
		 "log_size",
		 8,
		 {{4, "vorn_snapshot: unknown parameter 'nosuch' ignored\n"}}},
		{"async_probe", 0, "log_size", 512, {}},
		{"log_size=abc per_cpu_size=8 compat_force=z",
		 -22,
		 "per_cpu_size",
		 8,
		 {{3,
		   "vorn_snapshot: `abc' invalid for parameter `log_size'\n"},
		  {3, "vorn_snapshot: `z' invalid for parameter "
		      "`compat_force'\n"}}},
		{"log_size=abc kdump_offset_end=4294967296",
		 -34,
		 "log_size",
		 512,
		 {{3,
		   "vorn_snapshot: `abc' invalid for parameter `log_size'\n"},
		  {3, "vorn_snapshot: `4294967296' invalid for parameter "
		      "`kdump_offset_end'\n"}}},
		{"log_size=8 -- per_cpu_size=16",
		 0,
		 "per_cpu_size",
		 4,
		 {{4, "vorn_snapshot: parameters 'per_cpu_size=16' after `--' "
		      "ignored\n"}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "args \"" << r.args << "\"");
		// Without this a row would see the values of the row before: log_size=4294967296 expects
		// 512, but would find the 4294967295 just parsed.
		sim::restore_module_state();
		sim::clear_log();
		EXPECT_EQ(sim::parse_module_params(r.args), r.result);
		EXPECT_EQ(param_value(r.param), r.value) << r.param;
		std::vector<sim::log_record> log = sim::log_records();
		// Must stop the row on a mismatch, because the loop below indexes both lists with one
		// counter.
		ASSERT_EQ(log.size(), r.log.size()) << sim::log_text();
		for (size_t i = 0; i < log.size(); i++) {
			EXPECT_EQ(log[i].level, r.log[i].level);
			EXPECT_EQ(log[i].text, r.log[i].text);
		}
	}
	// The last row leaves log_size at 8; put the defaults back for whatever runs next in this
	// process.
	sim::restore_module_state();
}

TEST_F(loader_test, a_load_starts_from_the_pristine_state)
{
	// Guards the rest of the test: were the variables placed outside the section the loader
	// restores, a reset would not reach them. Two unsigned ints are the least that log_size and
	// per_cpu_size take up.
	ASSERT_GT(sim::module_state_size(), 2 * sizeof(unsigned int))
		<< "the parameters at least live in the state section";
	ASSERT_EQ(sim::load_module({"log_size=1024", "kdump_offset_start=8"}),
		  0);
	EXPECT_EQ(log_size, 1024u);
	EXPECT_EQ(kdump_offset_start, 8u);
	// After a successful load this follows log_size, here 1024, which makes it a second witness
	// for stale state further down.
	EXPECT_EQ(region_size.load_acquire(), 1024u);
	ASSERT_EQ(sim::unload_module(), 0);

	/* Left-overs of the last load must not survive into the next. */
	log_size = 7;
	compat_force = true;
	// This load fails, yet the 7 and the true written above are gone afterwards, so the reset has
	// to happen before the point of failure.
	ASSERT_EQ(sim::load_module({"per_cpu_size=5"}), -22);
	EXPECT_FALSE(sim::module_loaded());
	EXPECT_EQ(log_size, 512u);
	EXPECT_FALSE(compat_force);
	EXPECT_EQ(kdump_offset_start, 0u);
	EXPECT_EQ(region_size.load_acquire(), 0u)
		<< "a load that failed before its regions keeps no size from "
		   "the load before";

	// The 5 passed to the failed load must not linger either: per_cpu_size is back at 4.
	ASSERT_EQ(sim::load_module(), 0);
	EXPECT_EQ(log_size, 512u);
	EXPECT_EQ(per_cpu_size, 4u);
	EXPECT_EQ(kdump_offset_end, 128u);
	EXPECT_EQ(region_size.load_acquire(), 512u);
}

TEST_F(loader_test, load_and_unload_follow_the_module_loader)
{
	EXPECT_EQ(sim::unload_module(), sim::k_not_loaded);
	ASSERT_EQ(sim::load_module({"nosuch=1"}), 0)
		<< "an unknown parameter does not fail the load";
	EXPECT_TRUE(sim::module_loaded());
	EXPECT_EQ(sim::log_count(KS_LOGLEVEL_WARNING,
				 "vorn_snapshot: unknown parameter 'nosuch' "
				 "ignored\n"),
		  1u);
	// -17 is EEXIST. The refusal leaves the loaded module in place, as the successful unload after
	// it shows.
	EXPECT_EQ(sim::load_module(), -17) << "loaded already";
	EXPECT_EQ(sim::unload_module(), 0);
	EXPECT_FALSE(sim::module_loaded());
	EXPECT_EQ(sim::unload_module(), sim::k_not_loaded);
	// The second argument is the CPU to load on; -19 is ENODEV.
	EXPECT_EQ(sim::load_module({}, 4), -19) << "CPU 4 is offline";
}

/* delete_module()'s rule: no unload while the module holds a reference on
 * itself; each load is a new module with none. */
TEST_F(loader_test, an_unload_is_refused_while_the_module_holds_references)
{
	ASSERT_EQ(sim::load_module(), 0);
	// Taken on CPU 1 and dropped on CPU 2 below: the count belongs to the module, not to a CPU.
	on_cpu(1, [] {
		kern_module_get();
		kern_module_get();
	});
	EXPECT_EQ(sim::module_refs(), 2);
	EXPECT_EQ(sim::unload_module(), sim::k_module_in_use);
	EXPECT_TRUE(sim::module_loaded()) << "exit did not run";
	// Exit would have freed these blocks, so the count shows the refusal came first. It is exact:
	// a change in what init keeps allocated changes the 9.
	EXPECT_EQ(sim::allocator_stats().live_count, 9u)
		<< "the built-in hook nodes are still there";
	// One of two references is gone, so the unload must still be refused; only the second put
	// brings the count to 0.
	on_cpu(2, [] { kern_module_put(); });
	EXPECT_EQ(sim::unload_module(), sim::k_module_in_use);
	on_cpu(2, [] { kern_module_put(); });
	EXPECT_EQ(sim::unload_module(), 0);
	EXPECT_EQ(sim::unload_result_text(sim::k_module_in_use),
		  "Module vorn_snapshot is in use");

	/* A put without its get is the kernel's WARN. */
	ASSERT_EQ(sim::load_module(), 0);
	EXPECT_EQ(sim::module_refs(), 0);
	// The unmatched put warns and leaves the count at 0 instead of taking it to -1. The teardown
	// relies on that, since it still has to unload this module.
	on_cpu(1, [] { kern_module_put(); });
	expect_bugs("WARNING: module_put: vorn_snapshot has no reference");
	EXPECT_EQ(sim::module_refs(), 0);
}

// The counter is atomic because the call is sent to several CPUs, which may run it at the same
// time.
void record_call(void *ran)
{
	static_cast<std::atomic<int> *>(ran)->fetch_add(1);
}

/* A cross-CPU call sent while the module was loaded points into its code:
 * taken after the unload, it would run freed memory. */
TEST_F(loader_test, a_call_taken_after_the_unload_is_a_bug_and_does_not_run)
{
	std::atomic<int> ran{0};
	ASSERT_EQ(sim::load_module(), 0);
	sim::hang(3);
	// Wait until CPU 3 really spins; otherwise it could still take the call and the count would be
	// 3 instead of 2.
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	// The last argument 0 means do not wait for the call to finish; waiting would block on the
	// hung CPU 3. The sender is not among the receivers.
	on_cpu(0, [&] { kern_smp_call_function(record_call, &ran, 0); });
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(ran.load(), 2) << "CPUs 1 and 2";
	// The call to CPU 3 is still pending here, which is the situation under test.
	ASSERT_EQ(sim::unload_module(), 0);
	sim::unhang(3);
	ASSERT_TRUE(sim::quiesce());
	// Still 2: CPU 3 took the call after the unload, and it was reported instead of run.
	EXPECT_EQ(ran.load(), 2);
	expect_bugs("BUG: Unable to handle kernel instruction fetch on CPU 3: "
		    "a cross-CPU call into the code of vorn_snapshot");

	/* Sent with no module loaded, it is nobody's code. */
	sim::hang(3);
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(3); }));
	on_cpu(0, [&] { kern_smp_call_function(record_call, &ran, 0); });
	sim::unhang(3);
	ASSERT_TRUE(sim::quiesce());
	// 2 from before plus CPUs 1, 2 and 3. What counts is whether a module was loaded when the call
	// was sent; a BUG here would fail the teardown.
	EXPECT_EQ(ran.load(), 5);
}

/* So is the fast-interrupt handler a module left installed: its removal
 * failed and the module went all the same. */
TEST_F(loader_test, a_handler_left_installed_after_the_unload_is_a_bug)
{
	ASSERT_EQ(sim::load_module(), 0);
	// Makes the removal during the unload fail. It is set back to 0 right after, so that the
	// free_fiq() at the end can succeed.
	sim::set_free_fiq_result(-22);
	ASSERT_EQ(sim::unload_module(), 0);
	sim::set_free_fiq_result(0);
	ASSERT_EQ(sim::installed_fiq_handler(), hook_for_fiq);
	sim::deliver_fiq(2);
	ASSERT_TRUE(sim::quiesce());
	// The interrupt counts as delivered even though its handler could not be run.
	EXPECT_EQ(sim::fiq_count(2), 1u);
	expect_bugs("BUG: Unable to handle kernel instruction fetch on CPU 2: "
		    "the fast-interrupt handler of vorn_snapshot");
	// The handler is still installed, so remove it here rather than leave it behind for later
	// code.
	EXPECT_EQ(free_fiq(hook_for_fiq, 0), 0);
}

TEST_F(loader_test, a_bad_parameter_fails_the_load_before_init)
{
	ASSERT_EQ(sim::load_module({"log_size=abc"}), -22);
	EXPECT_FALSE(sim::module_loaded());
	// The fixture reset the allocator, so zero calls means nothing was allocated since; a load
	// that reaches init leaves blocks behind.
	EXPECT_EQ(sim::allocator_stats().calls, 0u) << "init did not run";
	std::vector<sim::log_record> log = sim::log_records();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].level, KS_LOGLEVEL_ERR);
	EXPECT_EQ(log[0].text,
		  "vorn_snapshot: `abc' invalid for parameter `log_size'\n");
	EXPECT_EQ(log[0].cpu, 0) << "parsed on the loading CPU";

	sim::clear_log();
	// 0x100000000 is 4294967296, one past the 32-bit limit. The message has to quote the text as
	// given, in hex, and carry the CPU asked for.
	ASSERT_EQ(sim::load_module({"kdump_offset_end=0x100000000"}, 2), -34);
	log = sim::log_records();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].cpu, 2);
	EXPECT_EQ(log[0].text, "vorn_snapshot: `0x100000000' invalid for "
			       "parameter `kdump_offset_end'\n");
}

// A plain TEST without the fixture: modinfo is read with no machine created and no module loaded.
TEST(loader_modinfo, shows_the_identity_and_every_parameter)
{
	sim::module_info info = sim::modinfo();
	EXPECT_EQ(info.name, "vorn_snapshot");
	EXPECT_EQ(info.license, "GPL");
	EXPECT_EQ(info.version, "2.0");
	EXPECT_EQ(info.description,
		  "Vorn_snapshot is a tool for collecting system information "
		  "\tsuch as tasks' registers and stack of every CPU.");
	EXPECT_EQ(info.import_ns, "VORN_DEBUG_KSNAPSHOT");
	EXPECT_EQ(info.depends, KS_MODULE_DEPENDS);

	struct want {
		const char *name;
		const char *type;
		const char *description;
	};
	// Compared by index, so the order is checked as well; a new parameter needs its row at the
	// matching place.
	const want params[] = {
		{"log_size", "uint",
		 "The size of the regions for holding information collected "
		 "by the vorn_snapshot."},
		{"per_cpu_size", "uint",
		 "The size of the regions for per cpu to hold information "
		 "collected by the vorn_snapshot."},
		{"compat_force", "bool",
		 "if history ks_main region size exist, force to using "
		 "history ks_main region size."},
		{"enable_dead_info", "bool",
		 "flag to enable or disable dead cpu info collect."},
		{"kdump_offset_start", "ulong",
		 "The start offset of memory dump by vorn_snapshot."},
		{"kdump_offset_end", "ulong",
		 "The end offset of memory dump by vorn_snapshot."},
	};
	ASSERT_EQ(info.params.size(), std::size(params));
	for (size_t i = 0; i < std::size(params); i++) {
		EXPECT_EQ(info.params[i].name, params[i].name);
		EXPECT_EQ(info.params[i].type, params[i].type);
		// Octal: readable by owner and group, writable by nobody.
		EXPECT_EQ(info.params[i].perm, 0440u);
		EXPECT_EQ(info.params[i].description, params[i].description);
	}

	std::string text = sim::modinfo_text();
	// The label and its colon are padded to 16 columns, as in the output of the modinfo tool.
	EXPECT_NE(text.find("name:           vorn_snapshot\n"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("parm:           kdump_offset_end:The end offset "
			    "of memory dump by vorn_snapshot. (ulong)\n"),
		  std::string::npos)
		<< text;
}

} // namespace
