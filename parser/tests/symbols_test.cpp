/* Symbols from a kernel image: a small PowerPC ELF cross-compiled here
 * with debug info, its functions at known lines, one of them in
 * .sched.text, and a module object beside it. Trace lines are made with
 * their addresses; the report must give file and line, fold by the
 * image's .sched.text, and show raw stack words by symbol. Skipped when
 * the powerpc cross toolchain is not installed. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <filesystem>

#include "command_test.h"
#include "snapshot_text.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"
#include "vorn_report/symbols.h"

namespace vorn::report
{
namespace
{

using namespace fixture;

/* Every function on a line of its own, so any offset in it gives that
 * line. */
const char k_kernel_c[] =
	"int wait_here(int x) __attribute__((noinline, section(\".sched.text\")));\n" /* 1 */
	"int wait_here(int x) { return x * 3 + 1; }\n" /* 2 */
	"int __attribute__((noinline)) do_work(int x) { return wait_here(x) + wait_here(x + 1); }\n" /* 3 */
	"int _start(void) { return do_work(2); }\n"; /* 4 */
const char k_linker_script[] =
	"SECTIONS {\n"
	"  . = 0xc0001000;\n"
	"  .text : { *(.text*) __sched_text_start = .; *(.sched.text) "
	"__sched_text_end = .; }\n"
	"}\n";
const char k_module_c[] =
	"int __attribute__((noinline)) mod_fn(int x) { return x * 7 + 5; }\n" /* 1 */
	"int mod_entry(int x) { return mod_fn(x) + mod_fn(x + 2); }\n"; /* 2 */

bool run(const std::string &cmd)
{
	return std::system(cmd.c_str()) == 0;
}

class kernel_image : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		if (!run("command -v powerpc-linux-gnu-gcc >/dev/null 2>&1"))
			GTEST_SKIP() << "no powerpc-linux-gnu-gcc";
		dir_ = make_temp_dir();
		ASSERT_FALSE(dir_.empty());
		write_file(dir_ + "/kernel.c", k_kernel_c);
		write_file(dir_ + "/kernel.lds", k_linker_script);
		std::filesystem::create_directories(dir_ + "/lib/modules");
		write_file(dir_ + "/tiny_mod.c", k_module_c);
		ASSERT_TRUE(run(
			"cd " + dir_ +
			" && powerpc-linux-gnu-gcc -g -O1 -nostdlib "
			"-ffreestanding -Wl,--no-warn-rwx-segments -T kernel.lds "
			"-o vmlinux kernel.c"
			" && powerpc-linux-gnu-gcc -g -O1 -c "
			"-ffreestanding -o lib/modules/tiny-mod.ko "
			"tiny_mod.c"));
		std::string error;
		auto elf = read_elf_symbols(dir_ + "/vmlinux", &error);
		ASSERT_TRUE(elf) << error;
		kernel_ = *elf;
		auto mod = read_elf_symbols(dir_ + "/lib/modules/tiny-mod.ko",
					    &error);
		ASSERT_TRUE(mod) << error;
		module_ = *mod;
	}
	void TearDown() override
	{
		if (!dir_.empty())
			std::filesystem::remove_all(dir_);
	}

	const elf_symbols::function &fn(const elf_symbols &e, const char *name)
	{
		const elf_symbols::function *f = e.named(name);
		EXPECT_TRUE(f) << name;
		static const elf_symbols::function none;
		return f ? *f : none;
	}
	static std::string pS(const elf_symbols::function &f, uint64_t off,
			      const char *module = nullptr)
	{
		char buf[128];
		std::snprintf(buf, sizeof(buf), "%s+0x%" PRIx64 "/0x%" PRIx64,
			      f.name.c_str(), off, f.size);
		std::string s = buf;
		if (module)
			s += std::string(" [") + module + "]";
		return s;
	}

	/* Two threads in do_work, waiting in wait_here; CPU 1 unresponsive
	 * with do_work's and the module's addresses on its stack; a module
	 * frame placing mod_fn at 0xd1000000 + its offset. */
	std::vector<std::string> texts()
	{
		const auto &wait = fn(kernel_, "wait_here"),
			   &work = fn(kernel_, "do_work"),
			   &start = fn(kernel_, "_start"),
			   &mod = fn(module_, "mod_fn");
		mod_base_ = 0xd1000000u;
		fake_task t;
		t.frames = {
			{0xc2000010u, uint32_t(wait.value + 4), pS(wait, 4)},
			{0xc2000050u, uint32_t(work.value + 8), pS(work, 8)},
			{0xc2000090u, uint32_t(start.value + 4), pS(start, 4)}};
		fake_main m;
		t.pid = 20;
		m.tasks.push_back(t);
		t.pid = 21;
		m.tasks.push_back(t);
		fake_task on_cpu;
		on_cpu.pid = 30;
		on_cpu.frames = {{0xc3000010u,
				  uint32_t(mod_base_ + mod.value + 4),
				  pS(mod, 4, "tiny_mod")}};
		fake_dead d;
		d.cpu = 1;
		d.task.pid = 40;
		d.trace = {{0, uint32_t(work.value + 8), pS(work, 8)}};
		d.rows = {{uint32_t(work.value + 16), 0x12345678u,
			   uint32_t(mod_base_ + mod.value + 8), 0u}};
		return {main_block_text(m), cpu_block_text(0, on_cpu),
			dead_report_text(d)};
	}

	report read(const std::vector<std::string> &t)
	{
		return parse_regions(
			{{"ks_main", t[0]}, {"ks_0", t[1]}, {"ks_1", t[2]}});
	}

	symbol_sources sources()
	{
		symbol_sources s;
		s.vmlinux = dir_ + "/vmlinux";
		s.modules_dir = dir_ + "/lib";
		s.strip_prefix = dir_ + "/";
		return s;
	}

	std::string dir_;
	elf_symbols kernel_, module_;
	uint32_t mod_base_ = 0;
};

TEST_F(kernel_image, frames_get_file_and_line_as_decode_stacktrace_finds_them)
{
	std::vector<std::string> t = texts();
	report r = read(t);
	EXPECT_TRUE(r.mains[0].tasks[0].trace.frames[1].source.empty());
	std::vector<std::string> warnings = symbolize(&r, sources());
	EXPECT_TRUE(warnings.empty()) << warnings[0];
	const host_trace &trace = r.mains[0].tasks[0].trace;
	ASSERT_EQ(trace.frames.size(), 3u);
	ASSERT_FALSE(trace.frames[0].source.empty());
	EXPECT_EQ(trace.frames[0].source[0], "kernel.c:2");
	ASSERT_FALSE(trace.frames[1].source.empty());
	EXPECT_EQ(trace.frames[1].source.back(), "kernel.c:3");
	EXPECT_EQ(trace.frames[2].source.back(), "kernel.c:4");
	ASSERT_FALSE(r.dead[0].trace[0].source.empty());
	EXPECT_EQ(r.dead[0].trace[0].source.back(), "kernel.c:3");
	/* The module's frame, from its .ko, by its own section. */
	const host_trace &stack = r.cpus[0].stack;
	ASSERT_FALSE(stack.frames[0].source.empty());
	EXPECT_EQ(stack.frames[0].source.back(), "tiny_mod.c:1");
}

TEST_F(kernel_image, the_images_sched_text_decides_what_is_folded)
{
	report r = read(texts());
	/* wait_here is no scheduler function by name. */
	ASSERT_EQ(r.groups.size(), 1u);
	EXPECT_EQ(r.groups[0].waits_in, "");
	EXPECT_EQ(r.groups[0].frames.size(), 3u);
	symbolize(&r, sources());
	ASSERT_EQ(r.groups.size(), 1u);
	EXPECT_EQ(r.groups[0].threads.size(), 2u);
	EXPECT_EQ(r.groups[0].waits_in, "wait_here");
	ASSERT_EQ(r.groups[0].frames.size(), 2u);
	EXPECT_EQ(r.groups[0].frames[0], "do_work+0x8");
}

TEST_F(kernel_image, raw_stack_words_into_text_are_shown_by_symbol)
{
	report r = read(texts());
	const auto &work = fn(kernel_, "do_work");
	const auto &mod = fn(module_, "mod_fn");
	/* From the snapshot alone: do_work is placed by the dead CPU's own
	 * trace, mod_fn by CPU 0's frame. */
	const dump_row &row = r.dead[0].dump.rows[0];
	EXPECT_EQ(row.symbol[0], pS(work, 16));
	EXPECT_EQ(row.symbol[1], "");
	EXPECT_EQ(row.symbol[2], pS(mod, 8, "tiny_mod"));
	EXPECT_EQ(row.symbol[3], "");

	/* The image knows every function, and the module's object with
	 * CPU 0's frame places the module's section: wipe what the snapshot
	 * gave the dump. */
	r.dead[0].dump.rows[0].symbol = {};
	r.dead[0].trace.clear();
	symbolize(&r, sources());
	EXPECT_EQ(r.dead[0].dump.rows[0].symbol[0], pS(work, 16));
	EXPECT_EQ(r.dead[0].dump.rows[0].symbol[1], "");
	EXPECT_EQ(r.dead[0].dump.rows[0].symbol[2], pS(mod, 8, "tiny_mod"));

	std::string summary = to_summary(r);
	char at[32];
	std::snprintf(at, sizeof(at), "        %08" PRIx64 ": do_work+0x10 ",
		      r.dead[0].dump.rows[0].address);
	EXPECT_NE(summary.find(std::string(at) + "12345678"), std::string::npos)
		<< summary;
}

TEST_F(kernel_image, the_command_takes_the_image_in_one_line)
{
	std::vector<std::string> t = texts();
	write_file(dir_ + "/ks_main", t[0]);
	write_file(dir_ + "/ks_0", t[1]);
	write_file(dir_ + "/ks_1", t[2]);
	std::filesystem::create_directories(dir_ + "/readback");
	for (const char *n : {"ks_main", "ks_0", "ks_1"})
		std::filesystem::rename(dir_ + "/" + n,
					dir_ + "/readback/" + n);
	command_result r = run_report(
		{"--vmlinux", dir_ + "/vmlinux", dir_ + "/readback"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_NE(
		r.out.find("wait_here                       do_work < _start"),
		std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("         at kernel.c:3"), std::string::npos)
		<< r.out;
	/* A modules directory without the module: said, not fatal. */
	std::filesystem::create_directories(dir_ + "/empty");
	r = run_report({"--vmlinux", dir_ + "/vmlinux", "--modules",
			dir_ + "/empty", dir_ + "/readback"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("module tiny_mod: no tiny_mod.ko under"),
		  std::string::npos)
		<< r.err;
}

/* A return address at a function's very start follows a call that never
 * returns at the end of the function before it: the image names that
 * caller. */
TEST_F(kernel_image, a_frame_past_a_noreturn_call_names_its_caller)
{
	const auto &work = fn(kernel_, "do_work"),
		   &start = fn(kernel_, "_start");
	ASSERT_LT(work.value, start.value);
	fake_task t;
	t.pid = 20;
	t.frames = {{0xc2000010u, uint32_t(start.value), pS(start, 0)}};
	fake_main m;
	m.tasks.push_back(t);
	report r = parse_regions({{"ks_main", main_block_text(m)}});
	EXPECT_EQ(r.mains[0].tasks[0].trace.frames[0].call_site, "");
	symbolize(&r, sources());
	EXPECT_EQ(r.mains[0].tasks[0].trace.frames[0].call_site, "do_work");
}

/* Built without -g: the image's symbols still place the raw stack's
 * words, and the missing line information is said once, not as "??:?"
 * on every frame. */
TEST_F(kernel_image, an_image_without_debug_information_is_said_once)
{
	ASSERT_TRUE(
		run("cd " + dir_ +
		    " && powerpc-linux-gnu-gcc -O1 -nostdlib -ffreestanding "
		    "-Wl,--no-warn-rwx-segments -T kernel.lds -o vmlinux "
		    "kernel.c"));
	report r = read(texts());
	std::vector<std::string> warnings = symbolize(&r, sources());
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0], "no debug information in " + dir_ +
				       "/vmlinux (a kernel built without "
				       "CONFIG_DEBUG_INFO): their frames are "
				       "shown without file and line");
	for (const trace_frame &f : r.mains[0].tasks[0].trace.frames)
		EXPECT_TRUE(f.source.empty()) << f.symbol;
	/* The module's object has its own. */
	EXPECT_FALSE(r.cpus[0].stack.frames[0].source.empty());
	EXPECT_FALSE(r.dead[0].dump.rows[0].symbol[0].empty());
}

TEST(elf_symbols, no_elf_or_a_cut_one_is_an_error_never_a_crash)
{
	std::string dir = make_temp_dir();
	write_file(dir + "/junk", std::string(4096, 'x'));
	std::string error;
	EXPECT_FALSE(read_elf_symbols(dir + "/junk", &error));
	EXPECT_NE(error.find("not an ELF file"), std::string::npos);
	std::string head = "\x7f"
			   "ELF\x01\x02\x01";
	head.resize(64, '\xff');
	write_file(dir + "/cut", head);
	EXPECT_FALSE(read_elf_symbols(dir + "/cut", &error));
	EXPECT_FALSE(read_elf_symbols(dir + "/missing", &error));
	std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vorn::report
