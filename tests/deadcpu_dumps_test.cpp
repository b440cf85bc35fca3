/* The dumps written for a task on a CPU that no longer answers: the
 * kernel-context block, the saved register block, the symbolic trace and
 * the raw window of the kernel stack around the saved stack pointer. Each
 * is called directly on a CPU with a test region selected, for tasks of
 * the simulated kernel whose stacks the tests lay out word by word. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "services.h"
#include "stack_area.h"
#include "symbols.h"
#include "tasks.h"

namespace
{

// Eight lower-case digits with leading zeros, so 7 becomes "00000007". The row builders and the
// ksp line of the context block depend on this fixed width.
std::string hex8(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%08x", v);
	return buf;
}

// The address is padded to eight digits but the length is not: an empty window ends in "len 0x0",
// one of 128 bytes in "len 0x80".
std::string header(uint32_t begin, uint32_t len)
{
	char buf[96];
	snprintf(buf, sizeof(buf),
		 "====dump_kernel_stack begin dump 0x%08x,len 0x%x:\n", begin,
		 len);
	return buf;
}

std::string full_row(uint32_t p, const uint32_t w[4])
{
	return hex8(p) + ": " + hex8(w[0]) + " " + hex8(w[1]) + " " +
	       hex8(w[2]) + " " + hex8(w[3]) + "\n";
}

// Stands for a whole run of zero rows, so a caller adds it once, at the address of the run's first
// row.
std::string zero_row(uint32_t p)
{
	return hex8(p) + ": 0 0 0 0 ...\n";
}

std::string unreadable_row(uint32_t p)
{
	return hex8(p) + ": unreadable\n";
}

/* A word no row of the pattern repeats and none is zero. */
uint32_t pattern_word(uint32_t addr)
{
	// The product wraps modulo 2^32, and the OR sets one bit whatever the product is, so even
	// address 0 gives 0x01000000. Without that bit a row could come out all zero and be folded by
	// the dump instead of printed in full.
	return (addr * 2654435761u) | 0x01000000u;
}

class deadcpu_dump : public core_test
{
      protected:
	int region_id = -1;

	void SetUp() override
	{
		core_test::SetUp();
		// A fatal assertion in the base SetUp only returns from that function, so its outcome has
		// to be checked here before a region is created.
		if (!HasFatalFailure())
			region_id = create_test_region();
	}

	std::string written_by(const std::function<void()> &fn)
	{
		// The result holds just the text this call of fn added. Tests rely on that when they call
		// it in a loop and compare each result with a single dump.
		return written_into(region_id, fn);
	}

	static sim::task_spec user_spec(const std::string &comm)
	{
		sim::task_spec s;
		s.comm = comm;
		// The expected trace header spells this number out as "CPU:2", so the two have to change
		// together.
		s.cpu = 2;
		return s;
	}

	/* Overwrites the whole 8 KiB stack of t: with the pattern, or with
	 * zeros. */
	static void fill_stack(task_struct *t, bool zero)
	{
		// ASSERT_TRUE leaves only this helper when a word can't be written; the calling test goes
		// on with the failure recorded.
		uint32_t base = sim::stack_base(t);
		for (uint32_t a = base; a < base + sim::k_thread_size; a += 4)
			ASSERT_TRUE(sim::poke_stack(
				t, a, zero ? 0 : pattern_word(a)));
	}

	// Expects len to be a multiple of 16 and begin + len not to pass 2^32, since the loop compares
	// addresses. A len of 0 gives an empty string, which suits the cases where only the header is
	// written.
	static std::string pattern_rows(uint32_t begin, uint32_t len)
	{
		std::string rows;
		for (uint32_t p = begin; p < begin + len; p += 16) {
			const uint32_t w[4] = {
				pattern_word(p), pattern_word(p + 4),
				pattern_word(p + 8), pattern_word(p + 12)};
			rows += full_row(p, w);
		}
		return rows;
	}
};

TEST_F(deadcpu_dump, kernel_context_block_holds_the_saved_stack_pointer)
{
	task_struct *t = sim::add_process(user_spec("worker"));
	// The value is printed as it stands, whether or not it could be a stack address. Zero still
	// gives the full block here, while dump_kernel_stack writes nothing for it.
	for (uint32_t ksp : {0x00001230u, 0xc0ffee04u, 0u}) {
		sim::set_ksp(t, ksp);
		EXPECT_EQ(written_by([t] { show_kern_regs_info(t); }),
			  "<deaded core last cpu context>\n"
			  "ksp: " +
				  hex8(ksp) +
				  "\n"
				  "</deaded core last cpu context>\n");
	}
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(deadcpu_dump, register_block_names_each_of_the_44_words)
{
	task_struct *t = sim::add_process(user_spec("worker"));
	ASSERT_NE(t->thread.regs, nullptr);
	// The register frame is filled as a plain array in which each word holds its own index. The
	// expected text therefore checks the order of the fields too: nip has to be word 32 (0x20) and
	// result word 43 (0x2b).
	uint32_t *words = reinterpret_cast<uint32_t *>(t->thread.regs);
	for (uint32_t i = 0; i < 44; i++)
		words[i] = i;

	std::string expected = "<deaded core user regs info>\n";
	for (int k = 0; k < 16; k++) {
		char line[64];
		snprintf(line, sizeof(line), "gpr%d : %08x gpr%d : %08x\n",
			 2 * k, 2 * k, 2 * k + 1, 2 * k + 1);
		expected += line;
	}
	expected += "nip : 00000020 msr : 00000021\n"
		    "orig_gpr3 : 00000022 ctr : 00000023\n"
		    "link : 00000024 xer : 00000025\n"
		    "ccr : 00000026 mq : 00000027\n"
		    "trap : 00000028 dar : 00000029\n"
		    "dsisr : 0000002a result : 0000002b\n"
		    "</deaded core user regs info>\n";
	std::string text = written_by([t] { show_user_regs_info(t); });
	EXPECT_EQ(text, expected);
	// One opening tag, 16 lines of gpr pairs, six lines for the other twelve registers and one
	// closing tag make 24.
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
}

TEST_F(deadcpu_dump, a_task_without_a_register_frame_gets_nothing_at_all)
{
	sim::task_spec spec = user_spec("kworker/2:1");
	task_struct *kthread = sim::add_kernel_thread(spec);
	ASSERT_EQ(kthread->thread.regs, nullptr);
	task_struct *idle = sim::idle_task(3);
	// Not even the opening and closing tags may appear, so the two calls together have to leave
	// the text empty.
	EXPECT_EQ(written_by([&] {
			  show_user_regs_info(kthread);
			  show_user_regs_info(idle);
		  }),
		  "");
	EXPECT_TRUE(log_lines().empty());
}

/* ---- the symbolic trace ------------------------------------------------ */

class deadcpu_trace : public deadcpu_dump
{
      protected:
	task_struct *t = nullptr;
	std::vector<sim::laid_frame> frames;

	void SetUp() override
	{
		deadcpu_dump::SetUp();
		// The return inside the base SetUp doesn't stop this one, so the check keeps a task from
		// being built on a failed fixture.
		if (HasFatalFailure())
			return;
		sim::task_spec spec = user_spec("trace_me");
		spec.wait = sim::wait_path::futex;
		t = sim::add_process(spec);
		frames = sim::saved_frames(t);
		// With three frames or more, the entries 0, 1 and last that the all-ones test overwrites
		// are three different ones.
		ASSERT_GE(frames.size(), 3u);
		ASSERT_LE(frames.size(), 32u);
	}

	std::string stack_header(const char *release, const char *version)
	{
		return "CPU:2 PID:" + std::to_string(t->pid) +
		       " Comm:trace_me " + release + " " + version + "\n";
	}

	/* "[<%08lx>]%pS\n" for the first n laid frames. */
	std::string trace_lines(size_t n)
	{
		// The offset is the return address minus the start of its symbol: with a symbol at
		// 0xc0001000 of size 0x80, an lr of 0xc0001024 gives "+0x24/0x80". The addresses come from
		// the frames read in SetUp, so later changes to the stack don't alter the expected text.
		std::string lines;
		for (size_t i = 0; i < n; i++) {
			const sim::symbol *s = sim::symbol_at(frames[i].lr);
			// An EXPECT with a continue, because the ASSERT macros can't be used in a function
			// that returns a value.
			EXPECT_NE(s, nullptr);
			if (!s)
				continue;
			char line[160];
			snprintf(line, sizeof(line), "[<%08x>]%s+0x%x/0x%x\n",
				 frames[i].lr, frames[i].function.c_str(),
				 frames[i].lr - s->address, s->size);
			lines += line;
		}
		return lines;
	}
};

TEST_F(deadcpu_trace, header_then_every_return_address_with_its_symbol)
{
	EXPECT_EQ(written_by([this] { dump_stack_snapshot(t); }),
		  stack_header(sim::k_default_uts_release,
			       sim::k_default_uts_version) +
			  trace_lines(frames.size()));
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(deadcpu_trace, the_version_is_printed_whole_even_at_its_longest)
{
	/* 64 characters, the most the kernel's utsname field holds; a '%'
	 * in it is text, not a conversion. */
	const std::string version = "#42 SMP PREEMPT Wed Jan 1 00:00:00 UTC "
				    "2031 100%s build abcdefgh";
	ASSERT_EQ(version.size(), 64u);
	sim::set_uts("6.1.0-test+", version);
	std::string text = written_by([this] { dump_stack_snapshot(t); });
	EXPECT_EQ(text, stack_header("6.1.0-test+", version.c_str()) +
				trace_lines(frames.size()));
}

TEST_F(deadcpu_trace, an_all_ones_entry_ends_the_trace_before_it)
{
	for (size_t k : {size_t{0}, size_t{1}, frames.size() - 1}) {
		SCOPED_TRACE("all ones at entry " + std::to_string(k));
		uint32_t saved_lr = frames[k].lr;
		// The word at sp + 4 is the frame's saved return address. With all ones at entry 1 only
		// entry 0 is printed, and at entry 0 the header stands alone.
		ASSERT_TRUE(sim::poke_stack(t, frames[k].sp + 4, 0xffffffffu));
		EXPECT_EQ(written_by([this] { dump_stack_snapshot(t); }),
			  stack_header(sim::k_default_uts_release,
				       sim::k_default_uts_version) +
				  trace_lines(k));
		// Puts the return address back, or the next round would still stop at this entry.
		ASSERT_TRUE(sim::poke_stack(t, frames[k].sp + 4, saved_lr));
	}
}

TEST_F(deadcpu_trace, no_entry_gives_the_header_alone)
{
	/* A task whose stack is gone, and one whose saved pointer leads
	 * nowhere: the trace stores nothing for either. */
	sim::task_spec spec = user_spec("trace_me");
	spec.stack_released = true;
	task_struct *gone = sim::add_process(spec);
	sim::set_ksp(t, sim::unmapped_stack_address());
	// Built by hand because stack_header prints the pid of t, and this is another task.
	std::string expected_gone = "CPU:2 PID:" + std::to_string(gone->pid) +
				    " Comm:trace_me " +
				    sim::k_default_uts_release + " " +
				    sim::k_default_uts_version + "\n";
	EXPECT_EQ(written_by([gone] { dump_stack_snapshot(gone); }),
		  expected_gone);
	EXPECT_EQ(written_by([this] { dump_stack_snapshot(t); }),
		  stack_header(sim::k_default_uts_release,
			       sim::k_default_uts_version));
	EXPECT_TRUE(log_lines().empty());
}

/* ---- the raw stack window ---------------------------------------------- */

TEST_F(deadcpu_dump, a_saved_stack_pointer_of_zero_writes_nothing)
{
	// A zero pointer suppresses the header as well, even with both offsets zero, where any other
	// pointer tested gets one.
	task_struct *t = sim::add_process(user_spec("worker"));
	sim::set_ksp(t, 0);
	EXPECT_EQ(written_by([t] {
			  dump_kernel_stack(t, 0, 128);
			  dump_kernel_stack(t, 128, 1024);
			  dump_kernel_stack(t, 0, 0);
		  }),
		  "");
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(deadcpu_dump,
       both_offsets_zero_give_the_header_with_the_unaligned_pointer)
{
	task_struct *t = sim::add_process(user_spec("worker"));
	uint32_t base = sim::stack_base(t);
	// With both offsets zero the pointer isn't rounded down to a row: base + 0x1003 appears as it
	// is, whereas a window with a length starts on a multiple of 16.
	for (uint32_t ksp : {base + 0x1003u, base, 0x10u, 0xfffffff0u}) {
		sim::set_ksp(t, ksp);
		EXPECT_EQ(written_by([t] { dump_kernel_stack(t, 0, 0); }),
			  header(ksp, 0));
	}
}

struct window_case {
	const char *name;
	uint32_t ksp; /* from the stack's base */
	unsigned long start_off, end_off;
	uint32_t begin; /* from the stack's base */
	uint32_t len;
};

TEST_F(deadcpu_dump, the_window_stays_in_the_block_and_spans_at_most_1024_bytes)
{
	// The window runs from ksp - start_off, rounded down to 16, to ksp + end_off, rounded up; both
	// ends are held inside the 8 KiB block and the length is cut to 1024 from the end. For ksp
	// 0x1001 with 3/5 the ends 0xffe and 0x1006 become 0xff0 and 0x1010, so 0x20 bytes. For 0x1000
	// with 128/1024 the 0x480 bytes from 0xf80 are cut to 0x400.
	const window_case cases[] = {
		/* A pointer on a block boundary: nothing to show whatever
		 * the offsets. */
		{"block start, 0/128", 0, 0, 128, 0, 0},
		{"block start, 128/1024", 0, 128, 1024, 0, 0},
		{"block start, 128/0", 0, 128, 0, 0, 0},
		{"stack top, 128/1024", 8192, 128, 1024, 8192, 0},
		{"16 above the block start, 128/128", 16, 128, 128, 0, 0x90},
		{"64 below the top, 0/128", 8192 - 64, 0, 128, 8192 - 64, 0x40},
		{"256 below the top, 128/1024", 8192 - 256, 128, 1024,
		 8192 - 384, 0x180},
		{"aligned, defaults 0/128", 0x800, 0, 128, 0x800, 0x80},
		{"unaligned, defaults 0/128", 0x808, 0, 128, 0x800, 0x90},
		{"unaligned, 128/0", 0x808, 128, 0, 0x780, 0x90},
		{"aligned, largest 128/1024", 0x1000, 128, 1024, 0xf80, 0x400},
		{"unaligned, largest 128/1024", 0x1004, 128, 1024, 0xf80,
		 0x400},
		{"odd offsets 3/5", 0x1001, 3, 5, 0xff0, 0x20},
	};
	task_struct *t = sim::add_process(user_spec("worker"));
	fill_stack(t, false);
	const uint32_t base = sim::stack_base(t);
	for (const window_case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::set_ksp(t, base + c.ksp);
		EXPECT_EQ(written_by([&] {
				  dump_kernel_stack(t, c.start_off, c.end_off);
			  }),
			  header(base + c.begin, c.len) +
				  pattern_rows(base + c.begin, c.len));
	}
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(deadcpu_dump, a_run_of_zero_rows_shows_as_one_line_at_its_first_row)
{
	/* One letter per row from ksp upwards: z all four words zero, n
	 * some word non-zero. */
	struct zero_case {
		// Both strings are indexed by the same row number and need equal length. In "zznzz" the
		// second run gets a zero line of its own, because the full row between them ends the
		// first.
		const char *rows;
		const char *shown; /* Z zero line, N full row, - nothing */
	};
	const zero_case cases[] = {
		{"zznzz", "Z-NZ-"}, {"nnn", "NNN"},	{"zzzz", "Z---"},
		{"nzn", "NZN"},	    {"nzzzn", "NZ--N"},
	};
	task_struct *t = sim::add_process(user_spec("worker"));
	const uint32_t begin = sim::stack_base(t) + 0x800;
	const uint32_t row_words[4] = {0xdeadbeefu, 0, 0x10u, 0xffffffffu};
	for (const zero_case &c : cases) {
		SCOPED_TRACE(c.rows);
		// Clears the words the previous case left behind, so that every z row really is zero.
		fill_stack(t, true);
		const uint32_t n = (uint32_t)strlen(c.rows);
		std::string expected = header(begin, 16 * n);
		for (uint32_t i = 0; i < n; i++) {
			uint32_t p = begin + 16 * i;
			if (c.rows[i] == 'n') {
				/* One non-zero word is enough, wherever it
				 * lies in the row. */
				uint32_t w[4] = {0, 0, 0, 0};
				// An even row takes all of row_words, whose second word is zero and must still
				// print as 00000000. An odd row gets a single word: row 1 of "nnn" has 0xdeadbeef
				// in its second word only.
				if (i % 2)
					w[i % 4] = row_words[0];
				else
					memcpy(w, row_words, sizeof(w));
				for (uint32_t k = 0; k < 4; k++)
					ASSERT_TRUE(sim::poke_stack(
						t, p + 4 * k, w[k]));
				expected += full_row(p, w);
			} else if (c.shown[i] == 'Z') {
				expected += zero_row(p);
			}
		}
		sim::set_ksp(t, begin);
		EXPECT_EQ(written_by([&] { dump_kernel_stack(t, 0, 16 * n); }),
			  expected);
	}
}

TEST_F(deadcpu_dump, a_non_zero_row_is_six_records_and_a_zero_line_one)
{
	task_struct *t = sim::add_process(user_spec("worker"));
	fill_stack(t, true);
	const uint32_t begin = sim::stack_base(t) + 0x400;
	// Makes the third word of the second row non-zero, so the 32 bytes dumped are one zero row
	// followed by one full row.
	ASSERT_TRUE(sim::poke_stack(t, begin + 16 + 8, 7));
	sim::set_ksp(t, begin);
	sim::store_readback before = sim::store_read();
	uint64_t records = before.find("ks_test")->current.records;
	written_by([&] { dump_kernel_stack(t, 0, 32); });
	sim::store_readback after = sim::store_read();
	/* Header, the zero line, then "%px:" + four words + "\n". */
	EXPECT_EQ(after.find("ks_test")->current.records - records,
		  1u + 1u + 6u);
}

struct garbage_case {
	const char *name;
	uint32_t ksp;
	unsigned long start_off, end_off;
	uint32_t begin;
	uint32_t rows;
};

TEST_F(deadcpu_dump, a_garbage_pointer_shows_its_rows_as_unreadable)
{
	const uint32_t u = sim::unmapped_stack_address();
	// These bounds keep the block's edges out of the two cases built on u: 128 bytes fit below it
	// and 1024 above, so only the rounding and the 1024-byte limit shape the window.
	ASSERT_EQ(u % 16, 0u);
	ASSERT_GE(u % 8192, 128u);
	ASSERT_LE(u % 8192, 8192u - 1024u);
	const garbage_case cases[] = {
		/* Below start_off: the window begins at the block start, 0. */
		{"0x10, 128/128", 0x10, 128, 128, 0, 9},
		{"0x10, 0/128", 0x10, 0, 128, 0x10, 8},
		{"0x40, 128/1024", 0x40, 128, 1024, 0, 64},
		/* In the topmost block: the window ends at 2^32. */
		{"0xfffffff0, 0/128", 0xfffffff0u, 0, 128, 0xfffffff0u, 1},
		{"0xfffffff0, 128/1024", 0xfffffff0u, 128, 1024, 0xffffff70u,
		 9},
		{"0xffffffff, 0/128", 0xffffffffu, 0, 128, 0xfffffff0u, 1},
		{"0xffffff00, 128/1024", 0xffffff00u, 128, 1024, 0xfffffe80u,
		 24},
		{"0xffffe010, 128/128", 0xffffe010u, 128, 128, 0xffffe000u, 9},
		/* Never mapped, inside the stack area. */
		{"unmapped stack block, 0/128", u, 0, 128, u, 8},
		{"unmapped stack block, 128/1024", u + 4, 128, 1024, u - 128,
		 64},
	};
	task_struct *t = sim::add_process(user_spec("worker"));
	for (const garbage_case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::set_ksp(t, c.ksp);
		std::string expected = header(c.begin, 16 * c.rows);
		// Counts rows rather than comparing addresses, because a window that ends at 2^32 has an
		// end address that wraps to 0 in 32 bits.
		for (uint32_t i = 0; i < c.rows; i++)
			expected += unreadable_row(c.begin + 16 * i);
		EXPECT_EQ(written_by([&] {
				  dump_kernel_stack(t, c.start_off, c.end_off);
			  }),
			  expected);
	}
	EXPECT_TRUE(log_lines().empty());
}

TEST_F(deadcpu_dump, a_stack_already_gone_is_unreadable_row_by_row)
{
	sim::task_spec spec = user_spec("exiting");
	spec.stack_released = true;
	task_struct *t = sim::add_process(spec);
	const uint32_t ksp = (uint32_t)t->thread.ksp;
	// The pointer is the one the task was created with. Being non-zero, on a row boundary and at
	// least 128 bytes below the block's end, it gives exactly eight rows from ksp itself. The
	// symbolic trace shows just its header for such a task, but here each row is still listed.
	ASSERT_NE(ksp, 0u);
	ASSERT_EQ(ksp % 16, 0u);
	ASSERT_LE(ksp % 8192, 8192u - 128u);
	std::string expected = header(ksp, 0x80);
	for (uint32_t p = ksp; p < ksp + 0x80; p += 16)
		expected += unreadable_row(p);
	EXPECT_EQ(written_by([t] { dump_kernel_stack(t, 0, 128); }), expected);
}

} // namespace
