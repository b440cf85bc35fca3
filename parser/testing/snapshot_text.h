/* Snapshot text as the module writes it, for the reader's tests and
 * benchmark: the same formats, built from plain values, so a fixture says
 * what it holds instead of pasting pages of text. */
#ifndef VORN_REPORT_TESTING_SNAPSHOT_TEXT_H
#define VORN_REPORT_TESTING_SNAPSHOT_TEXT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::report::fixture
{

struct fake_frame {
	uint32_t sp;
	uint32_t address;
	std::string symbol; /* as %pS writes it */
};

struct fake_task {
	int32_t pid = 1;
	int32_t tgid = 1;
	std::string comm = "init";
	char state = 'S';
	uint32_t policy = 0;
	uint32_t cpu = 0;
	/* 0: a register block; 1: "No related regs info"; 2: none (dead). */
	int regs_mode = 0;
	std::array<uint32_t, 44> regs{};
	std::vector<fake_frame> frames;
	/* Host lines standing before the status line. */
	std::vector<std::string> diagnostics;
};

/* Words holding their own index plus base: easy to check one by one. */
std::array<uint32_t, 44> counting_regs(uint32_t base);

std::string task_line_text(const fake_task &t);
std::string regs_block_text(const std::array<uint32_t, 44> &w);
std::string host_trace_text(const std::vector<fake_frame> &frames);
/* Diagnostics, status line, registers and trace of one thread. */
std::string task_entry_text(const fake_task &t);

struct fake_time {
	bool updating = false;
	int year = 2026, month = 12, day = 22;
	int hour = 12, minute = 0, second = 0;
	long subsec = 123456;
	unsigned long long sched_clock = 987654321ull;
};
std::string time_block_text(const fake_time &t);

std::string cpu_block_text(int cpu, const fake_task &on_cpu,
			   const fake_time &time = {});

struct fake_main {
	unsigned log_size = 512;
	fake_time time;
	std::vector<std::string> modules{
		"Module                  Size  Used by",
		"vorn_snapshot          40960  0",
		"vorn_securec            8192  1 vorn_snapshot"};
	bool lsmod_error = false;
	std::vector<std::string> once_text;
	bool tasklist_busy = false;
	std::vector<fake_task> tasks;
};
std::string main_head_text(const fake_main &m); /* up to "<task info>" */
/* The Linux host's lock-up lines, without their line end. */
std::string hung_task_line(int pid, const std::string &comm, long secs,
			   unsigned long timeout);
std::string softlockup_line(int pid, const std::string &comm, unsigned cpu,
			    int secs, unsigned threshold);
std::string main_block_text(const fake_main &m);

struct fake_dead {
	int cpu = 1;
	int collector = 0;
	fake_task task;
	bool kthread = false;
	uint32_t ksp = 0xc1234560u;
	std::string release = "5.10.0-vorn";
	std::string version = "#1 SMP PREEMPT Tue Dec 22 12:00:00 UTC 2026";
	std::vector<fake_frame> trace;
	/* Rows of the raw window: four words each, or unreadable. */
	uint32_t dump_begin = 0xc1234560u;
	std::vector<std::array<uint32_t, 4>> rows;
	std::vector<size_t> unreadable_rows;
};
std::string dead_report_text(const fake_dead &d);

} // namespace vorn::report::fixture

#endif /* VORN_REPORT_TESTING_SNAPSHOT_TEXT_H */
