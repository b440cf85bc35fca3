/* The record writer and a full region: once the selected region has
 * refused a record it takes nothing more in this load, so the writer no
 * longer formats records for it; the store still counts each of them, with
 * the fewest bytes its format can give. The host printers go on as before:
 * the kernel log does not change, and their refused lines are counted
 * exactly. */
#include <cstdarg>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "format.h"
#include "loader.h"
#include "region_store.h"
#include "services.h"
#include "tasks.h"
#include "timeofday.h"

namespace
{

struct text_counts {
	std::string text;
	uint64_t records = 0;
	uint64_t dropped_records = 0;
	uint64_t dropped_bytes = 0;
	uint64_t unplaced_records = 0;
	uint64_t unplaced_bytes = 0;
};

text_counts counts_of(const std::string &name)
{
	sim::store_readback rb = sim::store_read();
	const sim::region_readback *r = rb.find(name);
	text_counts c;
	c.unplaced_records = rb.unplaced_records;
	c.unplaced_bytes = rb.unplaced_bytes;
	if (!r)
		return c;
	c.text = r->current.text;
	c.records = r->current.records;
	c.dropped_records = r->current.dropped_records;
	c.dropped_bytes = r->current.dropped_bytes;
	return c;
}

/* What the kernel's formatter makes of fmt, as the writer formats it. */
std::string formatted(const char *fmt, ...)
{
	char buf[DEFAULT_BUFFER_SIZE];
	va_list args;
	va_start(args, fmt);
	int n = kern_vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	return std::string(buf, (size_t)n);
}

class full_region : public core_test
{
      protected:
	int id = -1;

	void SetUp() override
	{
		core_test::SetUp();
		if (!HasFatalFailure())
			id = create_test_region(64);
	}

	/* Fills the 64-byte test region: 60 bytes stored, then a record of
	 * 10 that does not fit and makes it full. */
	static void fill()
	{
		ks_print("%s", std::string(60, 'a').c_str());
		ks_print("%s", "0123456789");
	}
};

TEST_F(full_region, takes_no_more_formatting_and_counts_each_record)
{
	unsigned long calls = 0;
	written_into(id, [&] {
		fill();
		unsigned long before = sim_format_calls_here();
		ks_print("GPR%02u: <0x%08lx>", 7u, 0xdeadbeeful);
		ks_print("TASK: [pid %d], [%s]\n", 12345, "comm");
		calls = sim_format_calls_here() - before;
		/* A format that may come out empty is formatted still: an
		 * empty text is no record; any other is refused whole. */
		ks_print("%s", "");
		ks_print("%s", "later");
		calls = sim_format_calls_here() - before - calls;
	});
	EXPECT_EQ(calls, 2u) << "only the two \"%s\" records were formatted";
	text_counts c = counts_of("ks_test");
	EXPECT_EQ(c.text, std::string(60, 'a'));
	EXPECT_EQ(c.records, 1u);
	/* "0123456789", then two not formatted, then "later". */
	EXPECT_EQ(c.dropped_records, 4u);
	/* 10, the register record's 19 (all its width is fixed), the task
	 * record's literal 17 and a digit (its text would have had 26),
	 * and 5. */
	EXPECT_EQ(c.dropped_bytes, 10u + 19u + 18u + 5u);
	EXPECT_TRUE(log_lines().empty());
}

/* A region filled to its last byte has refused nothing yet: the writer
 * formats the next record, the store refuses it (counted exactly), and
 * from then on the writer formats nothing for that region. */
TEST_F(full_region, a_region_filled_to_its_last_byte_refuses_the_next_record)
{
	unsigned long first = 0, later = 0;
	written_into(id, [&] {
		ks_print("%s", std::string(64, 'z').c_str());
		unsigned long before = sim_format_calls_here();
		ks_print("TASK: [pid %d], [%s]\n", 12345, "comm");
		first = sim_format_calls_here() - before;
		before = sim_format_calls_here();
		ks_print("GPR%02u: <0x%08lx>", 7u, 0xdeadbeeful);
		later = sim_format_calls_here() - before;
	});
	EXPECT_EQ(first, 1u);
	EXPECT_EQ(later, 0u);
	text_counts c = counts_of("ks_test");
	EXPECT_EQ(c.records, 1u);
	EXPECT_EQ(c.dropped_records, 2u);
	/* The task record's whole 26, the register record's least 19. */
	EXPECT_EQ(c.dropped_bytes, 26u + 19u);
}

/* A register block into a region that has refused the writer before: its
 * 65 records are counted as refused at once, with the block's whole
 * length (every width in it is fixed), as they would count one by one,
 * and neither is the frame read nor a record formatted. Into a region
 * that has refused nothing yet the block goes record by record: its first
 * record is formatted and refused, each later one counted on its own. */
TEST_F(full_region, a_register_block_is_counted_whole_as_its_records_would_be)
{
	pt_regs regs;
	uint32_t *words = reinterpret_cast<uint32_t *>(&regs);
	for (uint32_t i = 0; i < KS_FRAME_WORDS; i++)
		words[i] = 0x1000 + i;
	const std::string block = register_block_of(ks_frame_of(&regs));
	ASSERT_EQ(block.size(), 229u + 32 * 19 + 32);

	unsigned long first = 0, second = 0;
	written_into(id, [&] {
		unsigned long before = sim_format_calls_here();
		show_task_regs(&regs);
		first = sim_format_calls_here() - before;
		before = sim_format_calls_here();
		show_task_regs(&regs);
		second = sim_format_calls_here() - before;
	});
	EXPECT_EQ(first, 1u) << "the 229-byte record, which does not fit";
	EXPECT_EQ(second, 0u);
	text_counts c = counts_of("ks_test");
	EXPECT_EQ(c.text, "");
	EXPECT_EQ(c.dropped_records, 65u + 65u);
	EXPECT_EQ(c.dropped_bytes, 2 * block.size());
	/* "No related regs info" is one record of its own. */
	written_into(id, [] { show_task_regs(nullptr); });
	c = counts_of("ks_test");
	EXPECT_EQ(c.dropped_records, 65u + 65u + 1u);
	EXPECT_EQ(c.dropped_bytes, 2 * block.size() + 21u);
}

TEST_F(full_region, a_region_with_room_and_no_region_are_formatted_as_before)
{
	unsigned long calls = 0;
	written_into(id, [&] {
		unsigned long before = sim_format_calls_here();
		ks_print("GPR%02u: <0x%08lx>", 7u, 0xdeadbeeful);
		calls = sim_format_calls_here() - before;
	});
	EXPECT_EQ(calls, 1u);
	EXPECT_EQ(counts_of("ks_test").text, "GPR07: <0xdeadbeef>");

	/* -1 is no region: nothing refuses there, the write is counted as
	 * placed nowhere, with its exact length. */
	written_into(-1, [&] {
		unsigned long before = sim_format_calls_here();
		ks_print("TASK: [pid %d], [%s]\n", 12345, "comm");
		calls = sim_format_calls_here() - before;
	});
	EXPECT_EQ(calls, 1u);
	text_counts c = counts_of("ks_test");
	EXPECT_EQ(c.unplaced_records, 1u);
	EXPECT_EQ(c.unplaced_bytes, 26u);
}

TEST_F(full_region, host_printers_still_print_and_their_lines_count_exactly)
{
	task_struct *t = sim::add_process(
		{.comm = "sleeper", .wait = sim::wait_path::nanosleep});
	int roomy = -1;
	on_cpu(0, [&] {
		zarn_region_desc desc = {};
		strcpy(desc.name, "ks_roomy");
		desc.size = 4096;
		roomy = zarn_create_region(&desc);
	});
	ASSERT_GE(roomy, 0);

	/* The same trace into a region with room, then into a full one. */
	written_into(roomy, [&] { show_task_stack(t, 0); });
	std::vector<log_line> with_room = log_lines();
	std::string printed = counts_of("ks_roomy").text;
	ASSERT_FALSE(with_room.empty());
	ASSERT_EQ(printed.rfind("Call Trace:\n", 0), 0u) << printed;
	sim::clear_log();

	written_into(id, [&] {
		fill();
		show_task_stack(t, 0);
	});
	EXPECT_EQ(log_lines(), with_room) << "the kernel log changed";
	text_counts c = counts_of("ks_test");
	EXPECT_EQ(c.dropped_records, 1u + with_room.size());
	EXPECT_EQ(c.dropped_bytes, 10u + printed.size());
}

/* The least length of each format, and the formatter's text for the
 * arguments that make it shortest: the count never exceeds the text, and
 * matches it where every width is fixed. */
TEST_F(full_region, the_least_length_of_a_format_never_exceeds_its_text)
{
	const char *regs_fmt =
		"NIP : <0x%08lx> LR: <0x%08lx> CTR : <0x%08lx> MSR : "
		"<0x%08lx>\nORIG : <0x%08lx> XER : <0x%08lx> CCR : <0x%08lx> "
		"MQ : <0x%08lx>\nTRAP: <0x%08lx> DAR : <0x%08lx> DSISR: "
		"<0x%08lx> RESULT: <0x%08lx>\n";
	const char *task_fmt = "TASK: [pid %d], [tgid %d], [%s] [state %c] "
			       "[policy %u] [cpu %u]\n";
	const std::string long_text(500, 'x');
	struct least_case {
		const char *fmt;
		uint32_t least;
		std::string text; /* the shortest it formats to */
	};
	const least_case cases[] = {
		{"GPR%02u: <0x%08lx>", 19,
		 formatted("GPR%02u: <0x%08lx>", 0u, 0ul)},
		{regs_fmt, 229,
		 formatted(regs_fmt, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul,
			   0ul, 0ul, 0ul, 0ul)},
		{task_fmt, 57, formatted(task_fmt, 0, 0, "", 'R', 0u, 0u)},
		{"%s", 0, formatted("%s", "")},
		{"%5s|", 6, formatted("%5s|", "")},
		{"%-3c%%", 4, formatted("%-3c%%", 'x')},
		{"%.3d", 3, formatted("%.3d", 0)},
		{"%*d", 1, formatted("%*d", 0, 0)},
		{"%-08llx", 8, formatted("%-08llx", 0ull)},
		{"%hhu:%zu:%td", 5,
		 formatted("%hhu:%zu:%td", 0, size_t(0), ptrdiff_t(0))},
		{"%pS", 1, formatted("%pS", (void *)0)},
		{"[%px]", 3, formatted("[%px]", (void *)0)},
		{"%pK", 0, formatted("%pK", (void *)0)},
		{"100%%\n", 5, formatted("100%%\n")},
		{long_text.c_str(), 439, formatted("%s", long_text.c_str())},
	};
	for (const least_case &c : cases) {
		SCOPED_TRACE(c.fmt);
		EXPECT_EQ(ks_print_least_len(c.fmt), c.least);
		EXPECT_LE(ks_print_least_len(c.fmt), c.text.size());
	}
	/* The formatter ends the text at a conversion it does not know,
	 * and the count ends there too. */
	EXPECT_EQ(ks_print_least_len("ab%nc"), 2u);
	EXPECT_EQ(formatted("ab%nc"), "ab");
	expect_bugs("Please remove unsupported %n");
}

/* A whole pass with a main region far too small for its threads, against
 * the same pass with room: the same kernel log on every CPU, the same
 * records stored or refused, fewer formatted. */
class full_pass : public core_test
{
      protected:
	struct pass_result {
		std::vector<std::vector<log_line>> log_by_cpu;
		text_counts main;
		unsigned long cpu0_formats = 0;
	};

	pass_result pass_with(const std::string &log_size)
	{
		pass_result r;
		if (sim::module_loaded()) {
			EXPECT_EQ(sim::unload_module(), 0);
		}
		load({"log_size=" + log_size});
		sim::clear_log();
		on_cpu(0, [&] {
			unsigned long before = sim_format_calls_here();
			ksnapshot_info();
			r.cpu0_formats = sim_format_calls_here() - before;
		});
		EXPECT_TRUE(sim::quiesce());
		r.log_by_cpu.resize(4);
		for (const sim::log_record &l : sim::log_records())
			if (l.cpu >= 0 && l.cpu < 4)
				r.log_by_cpu[(size_t)l.cpu].emplace_back(
					l.level, l.text);
		r.main = counts_of("ks_main");
		return r;
	}
};

TEST_F(full_pass, a_full_main_region_changes_what_is_formatted_not_the_log)
{
	sim::generate_task_set(200, 11, 4);
	sim::set_sched_clock(1234567890123ull);
	/* 16 KiB for the four CPUs' regions, 4 KiB for the main one. */
	pass_result small = pass_with("20");
	pass_result roomy = pass_with("512");
	ASSERT_EQ(roomy.main.dropped_records, 0u) << "512 KiB hold them all";
	ASSERT_GT(small.main.dropped_records, 0u);

	EXPECT_EQ(small.log_by_cpu, roomy.log_by_cpu);
	EXPECT_EQ(small.main.records + small.main.dropped_records,
		  roomy.main.records);
	/* Past the header, which names log_size, the small region holds
	 * the start of the same text. */
	auto body = [](const std::string &t) { return t.substr(t.find('\n')); };
	EXPECT_EQ(body(roomy.main.text).rfind(body(small.main.text), 0), 0u);
	/* What was refused is counted as at least what it had, and as most
	 * of it: only strings and unknown widths count nothing. */
	uint64_t lost = roomy.main.text.size() - small.main.text.size();
	EXPECT_LE(small.main.dropped_bytes, lost);
	EXPECT_GT(small.main.dropped_bytes, lost / 2);
	/* Each refused record the writer did not format is one formatting
	 * fewer on CPU 0. */
	ASSERT_LT(small.cpu0_formats, roomy.cpu0_formats);
	EXPECT_LE(roomy.cpu0_formats - small.cpu0_formats,
		  small.main.dropped_records);
}

} // namespace
