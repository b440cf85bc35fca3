/* Damage is never absorbed silently: one changed byte that makes a line of
 * the module's malformed must show as an issue and a partial status, never
 * as a thread that vanishes or a trace that joins another thread's.
 *
 * The measure: N single-byte changes at random places of a whole ks_main
 * (a real one read back from QEMU, and one made from the module's
 * formats). A change makes a line malformed when the line it falls in no
 * longer reads as the same kind of line (a status line, a register line,
 * a trace frame, a module-list or lock-up line of the host's, a line of an
 * exception frame), or, for a line of the module's, no longer ends where
 * it did. Changes inside a value (a register digit into another, a name
 * byte) keep the line well formed and cannot be seen; they are counted
 * apart. Hexadecimal is lower case in every format, so an upper-case digit
 * is a malformed line, not another value. */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "command_test.h"
#include "snapshot_text.h"
#include "tokens.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace vorn::report
{
namespace
{

using namespace fixture;
using detail::classify;
using detail::tok;
using detail::token;

fake_task thread(int pid, const char *comm, char state)
{
	fake_task t;
	t.pid = pid;
	t.tgid = pid;
	t.comm = comm;
	t.state = state;
	t.regs = counting_regs(uint32_t(pid) << 12);
	t.frames = {{0xc2000010u, 0xc0030040u, "__schedule+0x1f0/0x400"},
		    {0xc2000050u, 0xc0030100u, "schedule+0x40/0xa0"},
		    {0xc2000090u, 0xc0030200u, "do_nanosleep+0x80/0x140"},
		    {0xc20000d0u, 0xc0030300u, "ret_from_syscall+0x0/0x38"}};
	return t;
}

std::string fabricated_main()
{
	fake_main m;
	const char *names[] = {"init", "kthreadd", "rcu_gp", "kworker/0:1",
			       "dd",   "sshd",	   "bash",   "syslogd"};
	for (int i = 0; i < 16; i++) {
		fake_task t = thread(i + 1, names[i % 8], "SSDRI"[i % 5]);
		t.regs_mode = i % 4 == 1 ? 1 : 0;
		if (i % 6 == 4)
			t.diagnostics = {
				hung_task_line(i + 1, t.comm, 123, 120)};
		if (i % 6 == 5)
			t.diagnostics = {
				softlockup_line(i + 1, t.comm, 2, 23, 20)};
		m.tasks.push_back(t);
	}
	return main_block_text(m);
}

/* Each line (token) of a text: where it starts and what it is. */
std::vector<std::pair<size_t, token>> lines_of(std::string_view text)
{
	std::vector<std::pair<size_t, token>> v;
	for (size_t pos = 0; pos < text.size();) {
		token t = classify(text.substr(pos), {});
		v.push_back({pos, t});
		pos += t.length;
	}
	return v;
}

struct damage_figures {
	int changes = 0;
	int malformed = 0;
	int malformed_reported = 0;
	int well_formed = 0;
	int well_formed_reported = 0;
	std::vector<std::string> missed;
};

damage_figures measure(const std::string &base, int n, unsigned seed)
{
	damage_figures f;
	report clean = parse_regions({{"ks_main", base}});
	EXPECT_EQ(clean.status, snapshot_status::complete);
	auto lines = lines_of(base);
	std::mt19937 rng(seed);
	for (int i = 0; i < n; i++) {
		size_t at = rng() % base.size();
		char was = base[at];
		char now;
		do
			now = char(rng() & 0xff);
		while (now == was);
		std::string s = base;
		s[at] = now;

		size_t k = 0;
		while (k + 1 < lines.size() && lines[k + 1].first <= at)
			k++;
		const token &before = lines[k].second;
		token after = classify(
			std::string_view(s).substr(lines[k].first), {});
		/* Host text the reader holds to a format of the kernel's
		 * (an exception frame's lines) is malformed when it no
		 * longer has it. */
		bool malformed = after.kind != before.kind ||
				 (before.kind != tok::text &&
				  after.length != before.length) ||
				 (before.kind == tok::text &&
				  detail::is_exception_line(before.line) &&
				  !detail::is_exception_line(after.line));
		report r = parse_regions({{"ks_main", s}});
		bool reported = r.status != snapshot_status::complete;
		f.changes++;
		if (malformed) {
			f.malformed++;
			f.malformed_reported += reported;
			if (!reported && f.missed.size() < 10)
				f.missed.push_back(
					"offset " + std::to_string(at) + ": " +
					printable(std::string(1, was)) +
					" -> " +
					printable(std::string(1, now)) +
					" in \"" +
					printable(base.substr(
						lines[k].first,
						std::min<size_t>(before.length,
								 70))) +
					"\"");
		} else {
			f.well_formed++;
			f.well_formed_reported += reported;
		}
	}
	return f;
}

struct damage_base {
	const char *name;
	std::string (*text)();
};

void PrintTo(const damage_base &b, std::ostream *os)
{
	*os << b.name;
}

class single_byte_damage : public ::testing::TestWithParam<damage_base>
{
};

TEST_P(single_byte_damage, every_malformed_line_is_reported)
{
	const std::string base = GetParam().text();
	ASSERT_FALSE(base.empty());
	damage_figures f = measure(base, 500, 20261223);
	std::cout << GetParam().name << ": of " << f.changes
		  << " single-byte changes, " << f.malformed
		  << " made a line malformed and " << f.malformed_reported
		  << " of those were reported; " << f.well_formed
		  << " left every line well formed (" << f.well_formed_reported
		  << " of those reported)\n";
	for (const std::string &m : f.missed)
		std::cout << "  not reported: " << m << "\n";
	EXPECT_GT(f.malformed, 0);
	EXPECT_EQ(f.malformed_reported, f.malformed);
}

INSTANTIATE_TEST_SUITE_P(
	ks_main, single_byte_damage,
	::testing::Values(
		damage_base{"qemu_basic",
			    [] {
				    return read_fixture(
					    "qemu-basic/first/ks_main");
			    }},
		damage_base{"qemu_lockup",
			    [] {
				    return read_fixture(
					    "qemu-lockup/5.10/soft/ks_main");
			    }},
		damage_base{"fabricated", fabricated_main}),
	[](const auto &param_info) {
		return std::string(param_info.param.name);
	});

/* The damage of the field, one case each: the damaged thread is an issue
 * at its own line, the status is partial, and the threads around it keep
 * exactly what they had. */
struct damage_case {
	const char *name;
	/* Changes the text of the second of three threads (pid 7). */
	std::string (*damage)(std::string entry);
	/* The second thread still has an entry (a byte of a value). */
	bool entry_kept;
};

void PrintTo(const damage_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string replace_once(std::string s, const std::string &from,
			 const std::string &to)
{
	size_t at = s.find(from);
	EXPECT_NE(at, std::string::npos) << from;
	if (at != std::string::npos)
		s.replace(at, from.size(), to);
	return s;
}

class field_damage : public ::testing::TestWithParam<damage_case>
{
};

TEST_P(field_damage, is_an_issue_and_never_joins_another_thread)
{
	fake_task a = thread(1, "init", 'S'), b = thread(7, "victim", 'D'),
		  c = thread(9, "after", 'S');
	fake_main m;
	m.tasks = {a, c};
	std::string head = main_head_text(m);
	std::string damaged = GetParam().damage(task_entry_text(b));
	std::string text = head + task_entry_text(a) + damaged +
			   task_entry_text(c) + "</task info>\n";
	uint32_t damaged_line = 1;
	for (char ch : head + task_entry_text(a))
		damaged_line += ch == '\n';

	report r = parse_regions({{"ks_main", text}});
	SCOPED_TRACE(to_summary(r));
	EXPECT_EQ(r.status, snapshot_status::partial);
	ASSERT_FALSE(r.issues.empty());
	uint32_t first = r.issues[0].at.line;
	EXPECT_GE(first, damaged_line);
	EXPECT_LT(first, damaged_line + 17);
	ASSERT_EQ(r.mains.size(), 1u);
	const std::vector<task_entry> &tasks = r.mains[0].tasks;
	ASSERT_EQ(tasks.size(), GetParam().entry_kept ? 3u : 2u);
	const task_entry &before = tasks.front(), &next = tasks.back();
	EXPECT_EQ(before.pid, 1);
	EXPECT_TRUE(before.regs.complete());
	EXPECT_EQ(before.regs.w[fw_nip], (1u << 12) + 32);
	EXPECT_EQ(before.trace.frames.size(), 4u);
	EXPECT_TRUE(before.trace.text.empty());
	EXPECT_EQ(next.pid, 9);
	EXPECT_TRUE(next.regs.complete());
	EXPECT_EQ(next.trace.frames.size(), 4u);
	EXPECT_TRUE(next.diagnostics.empty());
}

INSTANTIATE_TEST_SUITE_P(
	examples, field_damage,
	::testing::Values(
		damage_case{"brace_for_bracket",
			    [](std::string e) {
				    return replace_once(e, "[pid 7]",
							"[pid 7}");
			    },
			    false},
		damage_case{"policy_misspelt",
			    [](std::string e) {
				    return replace_once(e, "policy", "polXcy");
			    },
			    false},
		damage_case{"task_in_lower_case",
			    [](std::string e) {
				    return replace_once(e, "TASK:", "TASk:");
			    },
			    false},
		damage_case{"name_of_sixteen_bytes",
			    [](std::string e) {
				    return replace_once(e, "[victim]",
							"[sixteen-bytes-xy]");
			    },
			    false},
		damage_case{"state_escape",
			    [](std::string e) {
				    return replace_once(e, "[state D]",
							"[state \x1b]");
			    },
			    false},
		damage_case{"state_carriage_return",
			    [](std::string e) {
				    return replace_once(e, "[state D]",
							"[state \r]");
			    },
			    false},
		damage_case{"state_nul",
			    [](std::string e) {
				    return replace_once(
					    e, "[state D]",
					    std::string("[state \0]", 9));
			    },
			    false},
		damage_case{"state_byte_0x80",
			    [](std::string e) {
				    return replace_once(e, "[state D]",
							"[state \x80]");
			    },
			    false},
		damage_case{"register_line_missing",
			    [](std::string e) {
				    size_t at = e.find("GPR08:");
				    return e.erase(at,
						   e.find('\n', at) + 1 - at);
			    },
			    true},
		damage_case{"register_digit_not_hex",
			    [](std::string e) {
				    return replace_once(e, "GPR09: <0x0000",
							"GPR09: <0x000g");
			    },
			    true},
		damage_case{"call_trace_misspelt",
			    [](std::string e) {
				    return replace_once(
					    e, "Call Trace:", "Call Trace;");
			    },
			    true},
		damage_case{"last_frame_bracket_lost",
			    [](std::string e) {
				    return replace_once(e, "[c20000d0] [",
							"[c20000d0] ");
			    },
			    true},
		damage_case{"line_end_lost_after_the_last_frame",
			    [](std::string e) {
				    e.back() = ' ';
				    return e;
			    },
			    true},
		/* Every printer writes hexadecimal in lower case. */
		damage_case{"register_digit_upper_case",
			    [](std::string e) {
				    return replace_once(e, "GPR09: <0x0000",
							"GPR09: <0x000A");
			    },
			    true},
		damage_case{"frame_address_upper_case",
			    [](std::string e) {
				    return replace_once(e, "[c2000050] [c0",
							"[c2000050] [C0");
			    },
			    true},
		/* The host's lock-up line before the status line. */
		damage_case{"lockup_line_misspelt",
			    [](std::string e) {
				    return replace_once(
					    hung_task_line(7, "victim", 123,
							   120) +
						    "\n" + e,
					    "(timeout", "(timeouT");
			    },
			    true},
		damage_case{"lockup_line_with_a_leading_zero",
			    [](std::string e) {
				    return replace_once(
					    softlockup_line(7, "victim", 2, 23,
							    20) +
						    "\n" + e,
					    "for 23s", "for 023s");
			    },
			    true}),
	[](const auto &param_info) {
		return std::string(param_info.param.name);
	});

/* The host's module table: its header, then "%-19s %8u  %d" lines (and
 * lsmod's users after the count, as the simulated host writes them),
 * read back by printing their values again. */
TEST(module_list, lines_are_held_to_the_hosts_format)
{
	struct {
		const char *line;
		bool ok;
	} cases[] = {
		{"vorn_snapshot          40960  0", true},
		{"vorn_securec            8192  1 vorn_snapshot", true},
		{"shared                  4096  3 x,y,z", true},
		{"a_module_with_a_long_name 123456789  0", true},
		{"vorn_snapshot          4096O  0", false},
		{"vorn_snapshot         40960  0", false},
		{"vorn_snapshot          40960 0", false},
		{"vorn_snapshot          40960  0 ", false},
		{"vorn_snapshot          040960  0", false},
		{"vorn_securec            8192  1 vorn_snapshot,", false},
		{"vorn securec            8192  1", false},
	};
	for (const auto &c : cases) {
		fake_main m;
		m.modules = {"Module                  Size  Used by", c.line};
		report r = parse_regions({{"ks_main", main_block_text(m)}});
		EXPECT_EQ(r.issues.empty(), c.ok) << c.line;
		EXPECT_EQ(r.status == snapshot_status::complete, c.ok)
			<< c.line;
	}
	/* A list without its header is not the host's. */
	fake_main m;
	m.modules = {"vorn_snapshot          40960  0"};
	report r = parse_regions({{"ks_main", main_block_text(m)}});
	EXPECT_EQ(r.status, snapshot_status::partial);
}

/* The lines of an exception frame in a trace are the stack printer's:
 * 6.1 writes the interrupted registers between its two "--- interrupt:"
 * lines (as the QEMU runs show), 5.10 an LR line after the first. */
TEST(exception_frame, lines_are_the_stack_printers)
{
	const std::string frame_61[] = {
		"--- interrupt: 2070 at arch_cpu_idle+0x24/0x60",
		"NIP:  c0007274 LR: c0007274 CTR: c0011240",
		"REGS: c1461e40 TRAP: 2070   Tainted: G           O        "
		"(6.1.195)",
		"MSR:  00029002 <CE,EE,ME>  CR: 82000404  XER: 00000000",
		"",
		"GPR00: c02df148 c1461f20 c143e000 00000004 00000001 c172be84 "
		"00000000 c143e000 ",
		"GPR08: c10afa1c c0011240 000545a1 00000000 22000404 00000000 "
		"00000000 00000000 ",
		"GPR16: 00000000 c0013ab0 c0013a80 ffffffff c10b0000 c10b0000 "
		"c102c254 c10af914 ",
		"GPR24: c10ba168 c102c258 00000004 00000001 00080000 c10af914 "
		"c10af970 00000001 ",
		"NIP [c0007274] arch_cpu_idle+0x24/0x60",
		"LR [c0007274] arch_cpu_idle+0x24/0x60",
		"--- interrupt: 2070",
	};
	auto block = [](const std::vector<std::string> &lines) {
		std::string s = "<cpu info cpu_id = 0>\n<stack>\nCall Trace:\n"
				"[c1461e00] [c0011fdc] "
				"doorbell_exception+0xbc/0x10e0\n";
		for (const std::string &l : lines)
			s += l + "\n";
		return s + "[c1461f30] [c02df148] default_idle_call+0x48/0x64\n"
			   "</stack>\n</cpu info cpu_id = 0>\n";
	};
	/* A whole main region beside it: without one a snapshot is never
	 * complete. */
	const std::string main = make_one_task_snapshot().main;
	std::vector<std::string> whole(std::begin(frame_61),
				       std::end(frame_61));
	report r = parse_regions({{"ks_0", block(whole)}, {"ks_main", main}});
	EXPECT_TRUE(r.issues.empty()) << r.issues[0].message;
	EXPECT_EQ(r.cpus[0].stack.text.size(), whole.size());
	/* A REGS line the kernel cut inside its taint flags (their static
	 * buffer rewritten by another CPU printing at the same moment), the
	 * next record's MSR line after it on the same line. */
	std::vector<std::string> torn = whole;
	torn[2] = "REGS: c2321d20 TRAP: 2070   Tainted: G           MSR:  "
		  "00029000 <CE,EE,ME>  CR: 28008202  XER: 20000000";
	torn.erase(torn.begin() + 3);
	r = parse_regions({{"ks_0", block(torn)}, {"ks_main", main}});
	EXPECT_TRUE(r.issues.empty()) << r.issues[0].message;
	torn[2] = "REGS: c2321d20 TRAP: 2070   Tainted: G           ";
	r = parse_regions({{"ks_0", block(torn)}, {"ks_main", main}});
	EXPECT_TRUE(r.issues.empty()) << r.issues[0].message;
	std::vector<std::string> v510 = {
		"--- interrupt: 900 at lkdtm_SOFTLOCKUP+0x1c/0x30 [lkdtm]",
		"    LR = direct_entry+0xdc/0x170 [lkdtm]"};
	r = parse_regions({{"ks_0", block(v510)}, {"ks_main", main}});
	EXPECT_TRUE(r.issues.empty()) << r.issues[0].message;

	struct {
		size_t line;
		const char *from, *to;
	} damage[] = {
		{1, "LR: c0", "LR: C0"},
		{2, "(6.1.195)", "(6.1.195"},
		{2, "Tainted: G           O        (6.1.195)",
		 "Tainted: G           o"},
		{2, "(6.1.195)", "MSR:  00029002 <CE,EE,ME>"},
		{3, "<CE,EE,ME>", "<CE,EE,me>"},
		{4, "", "x"},
		{6, "000545a1", "000545g1"},
		{7, "c10af914 ", "c10af914"},
		{9, "NIP [c0007274]", "NIP [c0007z74]"},
		{10, "arch_cpu_idle+0x24", "arch_cpu_idle+0x2g"},
	};
	for (const auto &d : damage) {
		std::vector<std::string> lines = whole;
		std::string &l = lines[d.line];
		size_t at = l.find(d.from);
		ASSERT_NE(at, std::string::npos) << d.from;
		l.replace(at, std::strlen(d.from), d.to);
		report damaged = parse_regions(
			{{"ks_0", block(lines)}, {"ks_main", main}});
		ASSERT_EQ(damaged.issues.size(), 1u) << l;
		EXPECT_EQ(damaged.issues[0].at.line, d.line + 5) << l;
		EXPECT_EQ(damaged.status, snapshot_status::partial) << l;
	}
}

/* The summary names each damaged place by region and line, with the
 * text when there is one, quoted and escaped. */
TEST(damage_summary, lists_each_issue_with_its_line_and_text)
{
	fake_main m;
	m.tasks = {thread(1, "init", 'S'), thread(7, "victim", 'D')};
	std::string text = main_block_text(m);
	text = replace_once(text, "TASK: [pid 7]", "TASk: [pid 7]");
	text.resize(text.size() - std::string("</task info>\n").size());
	report r = parse_regions({{"ks_main", text}});
	std::string summary = to_summary(r);
	uint32_t line = 1;
	for (char c : text.substr(0, text.find("TASk:")))
		line += c == '\n';
	std::string at = "ks_main line " + std::to_string(line);
	/* The excerpt is the line's first 60 bytes. */
	EXPECT_NE(summary.find("  " + at +
			       ": unparsed: text the reader cannot place in a "
			       "thread's entry \"TASk: [pid 7], [tgid 7], "
			       "[victim] [state D] [policy 0] [cpu \"\n"),
		  std::string::npos)
		<< summary;
	/* Its registers and trace are one issue over their lines. */
	EXPECT_NE(summary.find("  ks_main line " + std::to_string(line + 1) +
			       "-" + std::to_string(line + 16) +
			       ": unexpected: a line of a thread whose status "
			       "line could not be read \"NIP : <0x"),
		  std::string::npos)
		<< summary;
	EXPECT_NE(
		summary.find("  ks_main line 1: unclosed: the block "
			     "<vorn_snapshot log_size=N> is not closed (still "
			     "open at line "),
		std::string::npos)
		<< summary;
	/* An issue without text ends where its message does. */
	EXPECT_EQ(summary.find("\"\"\n"), std::string::npos) << summary;
}

} // namespace
} // namespace vorn::report
