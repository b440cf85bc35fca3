/* What the reader says happened, on real text: the kernel's log at
 * LKDTM's crashes (fixtures/kmsg: the console of 5.10 and 6.1 QEMU boots,
 * two of each type on 5.10, in the store dumper's format) and the
 * lock-up scenario's snapshots read back from QEMU (fixtures/qemu-lockup:
 * at rest, a hung task, a soft lockup). Titles name the faulting
 * function; a signature is the same for two runs of one type, on either
 * kernel, and differs between types; the blocked table leaves idle
 * threads out and starts with the hung task. */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "command_test.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"
#include "vorn_report/verdict.h"

namespace vorn::report
{
namespace
{

using fixture::read_fixture;

report read_dir(const std::string &rel,
		const std::vector<std::string> &names = {
			"ks_main", "ks_0", "ks_1", "ks_2", "ks_3"})
{
	static std::map<std::string, std::string> texts;
	std::vector<region_input> in;
	for (const std::string &n : names) {
		std::string &t = texts[rel + "/" + n];
		t = read_fixture(rel + "/" + n);
		in.push_back({n, t});
	}
	return parse_regions(in);
}

report read_kmsg(const std::string &rel)
{
	return read_dir(rel, {"zarn_kmsg"});
}

/* A snapshot read back with the store's kernel log of the crashed boot. */
report read_collected(const std::string &rel)
{
	return read_dir(
		rel, {"ks_main", "ks_0", "ks_1", "ks_2", "ks_3", "zarn_kmsg"});
}

struct crash_case {
	const char *type;
	const char *title;
};

void PrintTo(const crash_case &c, std::ostream *os)
{
	*os << c.type;
}

/* Every run of a crash type, two on each kernel, read by read() from
 * dir: the title names the faulting function, from the kernel's own
 * report, and the runs share one signature. more() checks what else a
 * kind of fixture holds. */
template <typename Read, typename More>
void check_runs(const crash_case &c, const std::string &dir, Read read,
		More more)
{
	std::set<std::string> signatures;
	for (const char *run :
	     {"5.10/%s-1", "5.10/%s-2", "6.1/%s-1", "6.1/%s-2"}) {
		char rel[64];
		std::snprintf(rel, sizeof(rel), run, c.type);
		SCOPED_TRACE(rel);
		report r = read(dir + rel);
		EXPECT_TRUE(r.klog.present);
		EXPECT_EQ(r.what.title, c.title);
		EXPECT_EQ(r.what.source, "kernel_log");
		EXPECT_EQ(r.what.signature.size(), 16u);
		more(r);
		signatures.insert(r.what.signature);
	}
	/* Another boot, another kernel: pids, addresses, times and load
	 * offsets differ, the signature does not. */
	EXPECT_EQ(signatures.size(), 1u);
}

class lkdtm_crash : public ::testing::TestWithParam<crash_case>
{
};

TEST_P(lkdtm_crash, title_names_the_faulting_function_and_runs_agree)
{
	check_runs(GetParam(), "kmsg/", read_kmsg, [](const report &r) {
		EXPECT_EQ(r.klog.reason, "Panic");
		EXPECT_FALSE(r.klog.cut);
	});
}

/* LKDTM's faulting functions, as the kernel's own reports show them:
 * lkdtm_HUNG_TASK ends in a tail call of schedule() and lkdtm_PANIC in
 * one of panic() (its return address lies past its end), so
 * direct_entry, LKDTM's debugfs write, is the first frame that is not the
 * kernel's machinery; EXEC_NULL jumps to 0 from execute_location. */
const crash_case k_crashes[] = {
	{"PANIC", "Kernel panic - not syncing: dumptest in direct_entry"},
	{"BUG", "kernel BUG in lkdtm_BUG"},
	{"WARNING", "WARNING in lkdtm_WARNING"},
	{"EXCEPTION", "BUG: Kernel NULL pointer dereference on write in "
		      "lkdtm_EXCEPTION"},
	{"SOFTLOCKUP", "BUG: soft lockup in lkdtm_SOFTLOCKUP"},
	{"HUNG_TASK", "INFO: task hung in direct_entry"},
	{"CORRUPT_LIST_ADD", "list_add corruption in lkdtm_CORRUPT_LIST_ADD"},
	{"CORRUPT_STACK", "Kernel panic - not syncing: stack-protector: "
			  "Kernel stack is corrupted in lkdtm_CORRUPT_STACK"},
	{"EXEC_NULL", "BUG: Unable to handle kernel instruction fetch (NULL "
		      "pointer?) in execute_location"},
};

INSTANTIATE_TEST_SUITE_P(kmsg, lkdtm_crash, ::testing::ValuesIn(k_crashes),
			 [](const auto &param_info) {
				 return std::string(param_info.param.type);
			 });

TEST(lkdtm_crashes, no_two_types_share_a_signature)
{
	std::map<std::string, std::string> by_signature;
	for (const crash_case &c : k_crashes) {
		report r = read_kmsg(std::string("kmsg/5.10/") + c.type + "-1");
		auto [it, added] =
			by_signature.emplace(r.what.signature, c.type);
		EXPECT_TRUE(added) << c.type << " and " << it->second;
	}
}

/* The crash matrix's snapshots (fixtures/matrix: what vorn-collect read
 * back after vorn_trigger took the snapshot at the crash, with the
 * store's kernel log of the crashed boot): the log goes on after the
 * panic with the snapshot's traces of every CPU and thread, which are no
 * part of the panic's report; a hard-lockup panic is made by the CPU
 * that watched the hung one. Two runs on each kernel. */
class matrix_crash : public ::testing::TestWithParam<crash_case>
{
};

TEST_P(matrix_crash, title_names_the_faulting_function_and_runs_agree)
{
	check_runs(GetParam(), "matrix/", read_collected,
		   [](const report &) {});
}

/* CORRUPT_STACK: the panic's own trace ends in the overwritten return
 * address; the traces after it in the log (the snapshot's) hold other
 * functions on every boot. SPINLOCKUP: the lock's functions
 * (6.1's do_raw_spin_trylock with DEBUG_SPINLOCK) are machinery, and
 * lkdtm_SPINLOCKUP ends in a tail call of them. HARDLOCKUP: CPU 0 spins
 * in lkdtm_HARDLOCKUP, which the fast interrupt's NIP is in but no trace
 * names without the module's symbols; the watcher's panic trace
 * (vorn_trigger's thread) is not where it hung. With the doorbell QEMU
 * holds the fast interrupt while the CPU has interrupts off: no block
 * says where it was, and the title names no function. */
const crash_case k_matrix[] = {
	{"CORRUPT_STACK", "Kernel panic - not syncing: stack-protector: "
			  "Kernel stack is corrupted in lkdtm_CORRUPT_STACK"},
	{"SPINLOCKUP", "BUG: soft lockup in direct_entry"},
	{"HARDLOCKUP", "Kernel panic - not syncing: Hard LOCKUP in "
		       "direct_entry"},
	{"HARDLOCKUP_DOORBELL", "Kernel panic - not syncing: Hard LOCKUP"},
};

INSTANTIATE_TEST_SUITE_P(matrix, matrix_crash, ::testing::ValuesIn(k_matrix),
			 [](const auto &param_info) {
				 return std::string(param_info.param.type);
			 });

/* On the debug kernel a trace of the snapshot passes lkdtm_HARDLOCKUP,
 * so the hung CPU's NIP is named: the title says where it spun. */
TEST(matrix_crash_debug, a_hard_lockup_names_the_function_the_hung_cpu_spun_in)
{
	report r = read_collected("matrix/5.10-debug/HARDLOCKUP-1");
	EXPECT_EQ(
		r.what.title,
		"Kernel panic - not syncing: Hard LOCKUP in lkdtm_HARDLOCKUP");
	EXPECT_EQ(r.what.signature,
		  signature_of("Kernel panic - not syncing: Hard LOCKUP",
			       r.what.frames));
}

/* The signature hashes the kind and the top functions only. */
TEST(signature, holds_no_pid_address_time_or_offset)
{
	std::string log = read_fixture("kmsg/5.10/WARNING-1/zarn_kmsg");
	report a = parse_regions({{"zarn_kmsg", log}});
	/* Another board: other times, pids, CPUs, load addresses, offsets
	 * and file lines. */
	std::string other = std::regex_replace(
		log, std::regex("\\[ *[0-9]+\\.[0-9]+\\]"), "[  123.456789]");
	other = std::regex_replace(other, std::regex("PID: 1 "), "PID: 731 ");
	other = std::regex_replace(other, std::regex("CPU: [0-9]"), "CPU: 3");
	other = std::regex_replace(other, std::regex("\\[d10"), "[e20");
	other = std::regex_replace(other, std::regex("\\+0x1c/0x30"),
				   "+0x24/0x38");
	other = std::regex_replace(other, std::regex("bugs\\.c:83"),
				   "bugs.c:91");
	ASSERT_NE(other, log);
	report b = parse_regions({{"zarn_kmsg", other}});
	EXPECT_EQ(b.what.title, a.what.title);
	EXPECT_EQ(b.what.signature, a.what.signature);
	/* Another function is another fault. */
	other = std::regex_replace(log, std::regex("lkdtm_WARNING"),
				   "lkdtm_WARNING_MESSAGE");
	report c = parse_regions({{"zarn_kmsg", other}});
	EXPECT_EQ(c.what.title, "WARNING in lkdtm_WARNING_MESSAGE");
	EXPECT_NE(c.what.signature, a.what.signature);
	EXPECT_EQ(signature_of("WARNING", {"lkdtm_WARNING", "direct_entry"}),
		  signature_of("WARNING", {"lkdtm_WARNING", "direct_entry"}));
	EXPECT_NE(signature_of("WARNING", {"a", "b"}),
		  signature_of("WARNING", {"ab"}));
}

/* ---- the kernel-log region ------------------------------------------- */

TEST(kernel_log, the_last_dump_counts_and_a_cut_one_says_so)
{
	std::string text =
		"<kmsg_dump reason=Oops>\n"
		"[    1.000000] first oops\n"
		"</kmsg_dump>\n"
		"<kmsg_dump reason=Panic>\n"
		"[    2.000000] Kernel panic - not syncing: dumptest\n"
		"[    2.000100] half a li";
	report r = parse_regions({{"zarn_kmsg", text}});
	EXPECT_TRUE(r.issues.empty()) << r.issues[0].message;
	EXPECT_EQ(r.klog.dumps, 2u);
	EXPECT_EQ(r.klog.reason, "Panic");
	EXPECT_TRUE(r.klog.cut);
	EXPECT_EQ(r.klog.at.line, 4u);
	ASSERT_EQ(r.klog.lines.size(), 2u);
	EXPECT_EQ(r.klog.lines[1].text, "[    2.000100] half a li");
	EXPECT_EQ(r.what.title, "Kernel panic - not syncing: dumptest");
	/* The region is never a snapshot region: no snapshot, and the
	 * summary shows the log's last lines with the dump's state. */
	EXPECT_EQ(r.status, snapshot_status::none);
	std::string summary = to_summary(r);
	EXPECT_NE(summary.find("Kernel log: zarn_kmsg, dump 2 of 2, reason "
			       "Panic, cut (its end is missing)\n"
			       "  [    2.000000] Kernel panic - not syncing: "
			       "dumptest\n"
			       "  [    2.000100] half a li\n"),
		  std::string::npos)
		<< summary;
	std::string json = to_json(r);
	EXPECT_NE(json.find("\"kernel_log\":{\"region\":\"zarn_kmsg\","
			    "\"dumps\":2,\"line\":4,\"reason\":\"Panic\","
			    "\"cut\":true,\"lines\":[{\"line\":5,"),
		  std::string::npos)
		<< json;
}

TEST(kernel_log, text_outside_the_dumps_is_an_issue_and_blocks_never_count)
{
	std::string text = "garbage after a cold start\n"
			   "<cpu info cpu_id = 0>\n"
			   "<kmsg_dump reason=Shutdown>\n"
			   "[    3.000000] reboot: Restarting system\n"
			   "</kmsg_dump>\n";
	report r = parse_regions({{"zarn_kmsg", text}});
	ASSERT_EQ(r.issues.size(), 1u);
	EXPECT_EQ(r.issues[0].lines, 2u);
	EXPECT_EQ(r.issues[0].message, "text outside the kernel log's dumps");
	EXPECT_TRUE(r.cpus.empty());
	EXPECT_EQ(r.klog.reason, "Shutdown");
	EXPECT_FALSE(r.klog.cut);
	/* A clean shutdown says no fault. */
	EXPECT_EQ(r.what.title, "snapshot");
	/* The store's own region is no snapshot region either. */
	report s = parse_regions(
		{{"zarn_default", "<cpu info cpu_id = 0>\n</cpu info cpu_id = "
				  "0>\n"}});
	EXPECT_TRUE(s.cpus.empty());
	ASSERT_FALSE(s.issues.empty());
	EXPECT_EQ(s.issues[0].kind, issue_kind::mismatch);
}

/* ---- the lock-up scenario's snapshots --------------------------------- */

class lockup_snapshot : public ::testing::TestWithParam<const char *>
{
      protected:
	std::string dir(const char *round) const
	{
		return std::string("qemu-lockup/") + GetParam() + "/" + round;
	}
	/* The pid of the first row of the summary's blocked table. */
	static int first_blocked(const std::string &summary)
	{
		std::smatch m;
		std::regex row("Blocked \\(D\\), lock-up flagged and running "
			       "threads\n.*\n +([0-9]+) ");
		return std::regex_search(summary, m, row) ? std::stoi(m[1])
							  : -1;
	}
};

TEST_P(lockup_snapshot, at_rest_nothing_is_flagged_and_idle_threads_wait)
{
	report r = read_dir(dir("healthy"));
	EXPECT_EQ(r.status, snapshot_status::complete);
	EXPECT_EQ(r.what.title, "snapshot requested from trigger_write");
	EXPECT_EQ(r.what.source, "request");
	size_t idle = 0, d = 0;
	for (const task_entry &e : r.mains[0].tasks) {
		EXPECT_TRUE(e.lockups.empty()) << e.pid;
		d += e.state == 'D';
		idle += e.idle_wait;
		if (e.idle_wait) {
			/* Kernel threads, all of them. */
			EXPECT_EQ(e.state, 'D');
			ASSERT_FALSE(e.trace.frames.empty());
			EXPECT_EQ(function_of(e.trace.frames.back().symbol),
				  "ret_from_kernel_thread")
				<< e.comm;
		}
	}
	EXPECT_GE(idle, 15u);
	EXPECT_LE(d - idle, 1u); /* a worker caught in a grace period */
	EXPECT_TRUE(r.mains[0].lockups.empty());
	std::string summary = to_summary(r);
	EXPECT_EQ(summary.find("Lock-ups"), std::string::npos) << summary;
	EXPECT_NE(summary.find(std::to_string(idle) +
			       " thread(s) in D wait for work"),
		  std::string::npos)
		<< summary;
	int first = first_blocked(summary);
	for (const task_entry &e : r.mains[0].tasks) {
		EXPECT_TRUE(e.pid != first || !e.idle_wait) << summary;
	}
}

/* Both detectors switched off (soft_watchdog 0, hung_task_timeout_secs
 * 0): no lock-up line can appear, and the snapshot says so. */
TEST_P(lockup_snapshot, detectors_that_are_off_say_so)
{
	report r = read_dir(dir("off"));
	EXPECT_EQ(r.status, snapshot_status::complete);
	EXPECT_TRUE(r.mains[0].lockups.empty());
	std::vector<std::string> notes;
	for (const raw_line &l : r.mains[0].detector_notes)
		notes.push_back(l.text);
	EXPECT_EQ(notes,
		  (std::vector<std::string>{
			  "lock-up diagnostics: the soft-lockup detector does "
			  "not watch CPU#0",
			  "lock-up diagnostics: the soft-lockup detector does "
			  "not watch CPU#1",
			  "lock-up diagnostics: the soft-lockup detector does "
			  "not watch CPU#2",
			  "lock-up diagnostics: the soft-lockup detector does "
			  "not watch CPU#3",
			  "lock-up diagnostics: the hung-task detector is off "
			  "(hung_task_timeout_secs is 0)"}));
	std::string summary = to_summary(r);
	EXPECT_NE(summary.find("\nLock-ups (the kernel's detectors)\n  "
			       "lock-up diagnostics: the soft-lockup detector "
			       "does not watch CPU#0\n"),
		  std::string::npos)
		<< summary;
}

TEST_P(lockup_snapshot, a_hung_task_is_flagged_and_listed_first)
{
	report r = read_dir(dir("hung"));
	EXPECT_EQ(r.status, snapshot_status::complete);
	ASSERT_EQ(r.mains[0].lockups.size(), 1u);
	const lockup &l = r.mains[0].lockups[0];
	EXPECT_EQ(l.kind, lockup_kind::hung_task);
	EXPECT_EQ(l.comm, "vorn_hung");
	EXPECT_EQ(l.threshold, 2u);
	EXPECT_GE(l.seconds, 2);
	ASSERT_GE(l.task, 0);
	const task_entry &e = r.mains[0].tasks[size_t(l.task)];
	EXPECT_EQ(e.pid, l.pid);
	EXPECT_EQ(e.state, 'D');
	EXPECT_FALSE(e.idle_wait);
	EXPECT_EQ(r.what.title, "INFO: task hung in direct_entry");
	EXPECT_EQ(r.what.source, "hung_task");
	EXPECT_EQ(first_blocked(to_summary(r)), l.pid);
	/* The kernel's own report of the same task gives the same
	 * signature as the host's line. */
	report k = read_kmsg("kmsg/5.10/HUNG_TASK-1");
	EXPECT_EQ(k.what.signature, r.what.signature);
}

TEST_P(lockup_snapshot, a_stuck_cpu_is_flagged_by_the_task_it_runs)
{
	report r = read_dir(dir("soft"));
	EXPECT_EQ(r.status, snapshot_status::complete);
	const lockup *soft = nullptr, *hung = nullptr;
	for (const lockup &l : r.mains[0].lockups) {
		if (l.kind == lockup_kind::softlockup)
			soft = &l;
		else if (l.comm == "vorn_hung")
			hung = &l;
	}
	ASSERT_TRUE(soft);
	EXPECT_EQ(soft->comm, "vorn_spin");
	EXPECT_EQ(soft->cpu, 3);
	EXPECT_EQ(soft->threshold, 4u);
	EXPECT_GT(soft->seconds, 4);
	ASSERT_TRUE(hung) << "the hung task is still hung";
	EXPECT_EQ(r.what.title, "BUG: soft lockup in lkdtm_SOFTLOCKUP");
	EXPECT_EQ(r.what.source, "softlockup");
	report k = read_kmsg("kmsg/5.10/SOFTLOCKUP-1");
	EXPECT_EQ(k.what.signature, r.what.signature);
	std::string summary = to_summary(r);
	EXPECT_EQ(summary.rfind("BUG: soft lockup in lkdtm_SOFTLOCKUP\n"
				"Signature: " +
					r.what.signature + "\n",
				0),
		  0u)
		<< summary;
	EXPECT_NE(summary.find("  soft lockup: CPU#3 stuck for " +
			       std::to_string(soft->seconds) +
			       "s (threshold 4s), running pid " +
			       std::to_string(soft->pid) + " \"vorn_spin\"\n"),
		  std::string::npos)
		<< summary;
}

/* The same round on 6.1 with six guests on four host CPUs. The stuck
 * CPU's block caught it in softirq work on the way out of the timer
 * interrupt (handle_softirqs, the softirq stack, a stray frame): the
 * title names what that interrupt interrupted. In the other, three CPUs
 * printed their registers at once and the kernel cut a REGS line inside
 * its taint flags: still the kernel's own text, the snapshot complete. */
TEST(lockup_snapshot_loaded,
     a_stuck_cpu_caught_in_interrupt_work_or_a_torn_line)
{
	report k = read_kmsg("kmsg/5.10/SOFTLOCKUP-1");
	for (const char *run : {"soft-softirq", "soft-torn"}) {
		SCOPED_TRACE(run);
		report r =
			read_dir(std::string("qemu-lockup/6.1-loaded/") + run);
		EXPECT_EQ(r.status, snapshot_status::complete);
		EXPECT_TRUE(r.issues.empty());
		EXPECT_EQ(r.what.title, "BUG: soft lockup in lkdtm_SOFTLOCKUP");
		EXPECT_EQ(r.what.source, "softlockup");
		EXPECT_EQ(r.what.signature, k.what.signature);
	}
}

INSTANTIATE_TEST_SUITE_P(qemu, lockup_snapshot,
			 ::testing::Values("5.10", "6.1"),
			 [](const auto &param_info) {
				 return std::string(param_info.param) == "5.10"
						? std::string("linux_5_10")
						: std::string("linux_6_1");
			 });

/* The crash scenario's first boot: CPU 3 spins with interrupts off in
 * vorn_hang_spin, CPU 2 reports it, the fast interrupt catches it. Its
 * NIP names no function the snapshot's traces place, so the title names
 * the first frame of its trace (with the kernel image it names the NIP's
 * own). */
TEST(unresponsive_cpu, the_title_says_which_cpu_hung_and_where)
{
	report r = read_dir("qemu-crash/5.10");
	EXPECT_EQ(r.status, snapshot_status::complete);
	ASSERT_EQ(r.dead.size(), 1u);
	EXPECT_EQ(r.what.title, "CPU 3 hung in spin_thread");
	EXPECT_EQ(r.what.kind, "CPU hung");
	EXPECT_EQ(r.what.source, "unresponsive");
	/* The CPU's number is no part of the signature. */
	EXPECT_EQ(r.what.signature, signature_of("CPU hung", r.what.frames));
	/* The image names the NIP (what symbolize() sets). */
	for (cpu_block &c : r.cpus)
		if (c.cpu == 3 && c.task)
			c.task->nip_symbol =
				"vorn_hang_spin+0x20/0x40 [vorn_hang]";
	describe(&r);
	EXPECT_EQ(r.what.title, "CPU 3 hung in vorn_hang_spin");
}

/* ---- idle waits and the time ----------------------------------------- */

TEST(idle_wait, only_the_kernels_waits_for_work)
{
	struct {
		const char *top, *waits_in;
		bool idle;
	} cases[] = {
		{"worker_thread", "schedule", true},
		{"rescuer_thread", "schedule", true},
		{"rcu_gp_kthread", "schedule", true},
		{"rcu_gp_fqs_loop", "schedule_timeout", true},
		{"rcu_tasks_kthread", "schedule_timeout_idle", true},
		{"rcu_tasks_one_gp", "schedule", true},
		/* A work item that blocks shows its own frames on top. */
		{"__wait_rcu_gp", "wait_for_completion", false},
		/* worker_thread taking a lock is no wait for work. */
		{"worker_thread", "mutex_lock", false},
		{"kthread", "schedule", false},
		{"io_schedule_caller", "io_schedule", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(is_idle_wait(c.top, c.waits_in), c.idle)
			<< c.top << " / " << c.waits_in;
}

TEST(time, is_iso_8601_when_the_fields_make_a_date)
{
	struct {
		int y, mo, d, h, mi, s;
		int64_t sub;
		const char *iso;
	} cases[] = {
		{2026, 12, 23, 23, 50, 1, 752285,
		 "2026-12-23T23:50:01.752285Z"},
		{1970, 1, 1, 0, 0, 0, 0, "1970-01-01T00:00:00.000000Z"},
		{2024, 2, 29, 12, 0, 0, 5, "2024-02-29T12:00:00.000005Z"},
		/* A sub-second count out of the host's range: left out. */
		{2026, 1, 2, 3, 4, 5, 1000000, "2026-01-02T03:04:05Z"},
		{2025, 2, 29, 0, 0, 0, 0, ""},
		{2026, 13, 1, 0, 0, 0, 0, ""},
		{2026, 4, 31, 0, 0, 0, 0, ""},
		{2026, 1, 1, 24, 0, 0, 0, ""},
	};
	for (const auto &c : cases) {
		time_block t;
		t.present = t.has_stamp = true;
		t.year = c.y;
		t.month = c.mo;
		t.day = c.d;
		t.hour = c.h;
		t.minute = c.mi;
		t.second = c.s;
		t.subsec = c.sub;
		EXPECT_EQ(iso8601(t), c.iso)
			<< c.y << "-" << c.mo << "-" << c.d;
	}
	report r = read_dir("qemu-lockup/5.10/healthy");
	std::string summary = to_summary(r);
	EXPECT_NE(summary.find("\nTime: 1970-01-01T00:00:"), std::string::npos)
		<< summary;
	/* The region's own text stays as it was written. */
	EXPECT_NE(read_fixture("qemu-lockup/5.10/healthy/ks_main")
			  .find("[1970.01.01 00:00:"),
		  std::string::npos);
}

} // namespace
} // namespace vorn::report
