/*
 * Builds snapshot text for the parser's tests from fake tasks, times and CPUs. Small builders
 * return strings that larger ones join: a task line, registers and trace make a task entry, and
 * entries between the head and its closing tag make the main block. The block a CPU writes for
 * itself and the report collected for a dead CPU are laid out separately, as their task, register
 * and stack formats differ. The builders share no state and can be called in any order.
 */
#include "snapshot_text.h"

#include <cstdarg>
#include <cstdio>

namespace vorn::report::fixture
{

namespace
{

// Declared apart from its definition because GCC rejects the format attribute on a definition;
// with it the compiler checks arguments against the format.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

std::string fmt(const char *f, ...)
{
	char buf[1024];
	va_list args;
	va_start(args, f);
	int n = vsnprintf(buf, sizeof(buf), f, args);
	va_end(args);
	return std::string(buf, n < 0 ? 0 : size_t(n));
}

} // namespace

// Distinct values show which word a parser read: with base 0x100, w[32] is 0x120, so two swapped
// registers can't compare equal.
std::array<uint32_t, 44> counting_regs(uint32_t base)
{
	std::array<uint32_t, 44> w{};
	for (uint32_t i = 0; i < 44; i++)
		w[i] = base + i;
	return w;
}

std::string task_line_text(const fake_task &t)
{
	return "TASK: [pid " + std::to_string(t.pid) + "], [tgid " +
	       std::to_string(t.tgid) + "], [" + t.comm + "] [state " +
	       std::string(1, t.state) + "] [policy " +
	       std::to_string(t.policy) + "] [cpu " + std::to_string(t.cpu) +
	       "]\n";
}

// Words 0 to 31 are the GPRs and 32 to 43 the special registers. These are printed out of index
// order: LR is w[36] but comes second, and MSR is w[33] but comes fourth.
std::string regs_block_text(const std::array<uint32_t, 44> &w)
{
	std::string s = fmt(
		"NIP : <0x%08lx> LR: <0x%08lx> CTR : <0x%08lx> MSR : "
		"<0x%08lx>\nORIG : <0x%08lx> XER : <0x%08lx> CCR : <0x%08lx> "
		"MQ : <0x%08lx>\nTRAP: <0x%08lx> DAR : <0x%08lx> DSISR: "
		"<0x%08lx> RESULT: <0x%08lx>\n",
		(unsigned long)w[32], (unsigned long)w[36],
		(unsigned long)w[35], (unsigned long)w[33],
		(unsigned long)w[34], (unsigned long)w[37],
		(unsigned long)w[38], (unsigned long)w[39],
		(unsigned long)w[40], (unsigned long)w[41],
		(unsigned long)w[42], (unsigned long)w[43]);
	for (unsigned i = 0; i < 32; i++) {
		s += fmt("GPR%02u: <0x%08lx>", i, (unsigned long)w[i]);
		s += (i + 1) % 4 == 0 ? "\n" : " ";
	}
	return s;
}

std::string host_trace_text(const std::vector<fake_frame> &frames)
{
	std::string s = "Call Trace:\n";
	for (const fake_frame &f : frames)
		s += fmt("[%08lx] [%08lx] ", (unsigned long)f.sp,
			 (unsigned long)f.address) +
		     f.symbol + "\n";
	return s;
}

// Diagnostics precede the TASK line of the task they belong to. A regs_mode other than 0 or 1
// leaves out the register part entirely, without even the "No related regs info" line.
std::string task_entry_text(const fake_task &t)
{
	std::string s;
	for (const std::string &d : t.diagnostics)
		s += d + "\n";
	s += task_line_text(t);
	if (t.regs_mode == 0)
		s += regs_block_text(t.regs);
	else if (t.regs_mode == 1)
		s += "No related regs info\n";
	return s + host_trace_text(t.frames);
}

std::string time_block_text(const fake_time &t)
{
	std::string s = "<time>\n";
	// The note is added before the time and does not replace it.
	if (t.updating)
		s += "Time is updating\n";
	s += fmt("[%04d.%02d.%02d %02d:%02d:%02d-%ld]\nsched_clock : %lluns\n",
		 t.year, t.month, t.day, t.hour, t.minute, t.second, t.subsec,
		 t.sched_clock);
	return s + "</time>\n";
}

// The trace stands in its own stack section after the task section closes, and the task's
// diagnostics are not written here.
std::string cpu_block_text(int cpu, const fake_task &on_cpu,
			   const fake_time &time)
{
	std::string s = fmt("<cpu info cpu_id = %d>\n", cpu);
	s += time_block_text(time);
	s += "<task on cpu>\n" + task_line_text(on_cpu);
	if (on_cpu.regs_mode == 0)
		s += regs_block_text(on_cpu.regs);
	else if (on_cpu.regs_mode == 1)
		s += "No related regs info\n";
	s += "</task on cpu>\n<stack>\n" + host_trace_text(on_cpu.frames) +
	     "</stack>\n";
	return s + fmt("</cpu info cpu_id = %d>\n", cpu);
}

// Leaves the task info section open: the caller adds the entries and the closing tag, as
// main_block_text() does.
std::string main_head_text(const fake_main &m)
{
	std::string s = fmt("<vorn_snapshot log_size=%u>\n", m.log_size);
	s += time_block_text(m.time);
	s += "<module list>\n";
	for (const std::string &l : m.modules)
		s += l + "\n";
	if (m.lsmod_error)
		s += "lsmod error\n";
	s += "</module list>\n";
	for (const std::string &l : m.once_text)
		s += l + "\n";
	return s + "<task info>\n";
}

// Returned without a newline, since the loops that print diagnostics and once_text add one to each
// line.
std::string hung_task_line(int pid, const std::string &comm, long secs,
			   unsigned long timeout)
{
	return fmt("hung task: [pid %d] [%s] blocked for more than %lds "
		   "(timeout %lus)",
		   pid, comm.c_str(), secs, timeout);
}

std::string softlockup_line(int pid, const std::string &comm, unsigned cpu,
			    int secs, unsigned threshold)
{
	return fmt("softlockup: [pid %d] [%s] CPU#%u stuck for %ds "
		   "(threshold %us)",
		   pid, comm.c_str(), cpu, secs, threshold);
}

std::string main_block_text(const fake_main &m)
{
	std::string s = main_head_text(m);
	// A busy task list replaces the entries, even when m.tasks is filled.
	if (m.tasklist_busy)
		s += "tasklist_lock is held by someone else.\n";
	else
		for (const fake_task &t : m.tasks)
			s += task_entry_text(t);
	return s + "</task info>\n";
}

std::string dead_report_text(const fake_dead &d)
{
	const fake_task &t = d.task;
	std::string s = fmt("<cpu info cpu_id = %d, is collecting by cpu_id = "
			    "%d>\n",
			    d.cpu, d.collector);
	s += "TASK: pid " + std::to_string(t.pid) + ", tgid " +
	     std::to_string(t.tgid) + ", comm " + t.comm + ", state " +
	     std::string(1, t.state) + ", policy " + std::to_string(t.policy) +
	     "\n";
	s += fmt("<deaded core last cpu context>\nksp: %08lx\n</deaded core "
		 "last cpu context>\n",
		 (unsigned long)d.ksp);
	// A kernel thread's report has no user register section at all, not an empty one.
	if (!d.kthread) {
		const std::array<uint32_t, 44> &w = t.regs;
		s += "<deaded core user regs info>\n";
		for (unsigned k = 0; k < 16; k++)
			s += fmt("gpr%d : %08lx gpr%d : %08lx\n", 2 * k,
				 (unsigned long)w[2 * k], 2 * k + 1,
				 (unsigned long)w[2 * k + 1]);
		s += fmt("nip : %08lx msr : %08lx\n", (unsigned long)w[32],
			 (unsigned long)w[33]);
		s += fmt("orig_gpr3 : %08lx ctr : %08lx\n",
			 (unsigned long)w[34], (unsigned long)w[35]);
		s += fmt("link : %08lx xer : %08lx\n", (unsigned long)w[36],
			 (unsigned long)w[37]);
		s += fmt("ccr : %08lx mq : %08lx\n", (unsigned long)w[38],
			 (unsigned long)w[39]);
		s += fmt("trap : %08lx dar : %08lx\n", (unsigned long)w[40],
			 (unsigned long)w[41]);
		s += fmt("dsisr : %08lx result : %08lx\n", (unsigned long)w[42],
			 (unsigned long)w[43]);
		s += "</deaded core user regs info>\n";
	}
	s += "<stack>\n";
	s += fmt("CPU:%u PID:%d Comm:", t.cpu, t.pid) + t.comm + " " +
	     d.release + " " + d.version + "\n";
	for (const fake_frame &f : d.trace)
		s += fmt("[<%08lx>]", (unsigned long)f.address) + f.symbol +
		     "\n";
	// Each row is four 32-bit words, so three rows give len 0x30.
	s += fmt("====%s begin dump 0x%08lx,len 0x%lx:\n", "dump_kernel_stack",
		 (unsigned long)d.dump_begin,
		 (unsigned long)(16 * d.rows.size()));
	// Only the first row of a run of zero rows is printed. Addresses come from the row index, so
	// data, zero, zero, data from 0xc0001000 prints rows at 1000, 1010 and 1030; the gap stands
	// for the folded row.
	bool zero_run = false;
	for (size_t i = 0; i < d.rows.size(); i++) {
		uint32_t p = d.dump_begin + uint32_t(16 * i);
		bool unreadable = false;
		// Being listed here outweighs the row's contents, and such a row also ends a zero run.
		for (size_t u : d.unreadable_rows)
			unreadable |= u == i;
		const std::array<uint32_t, 4> &r = d.rows[i];
		if (unreadable) {
			s += fmt("%08lx: unreadable\n", (unsigned long)p);
			zero_run = false;
		} else if (r[0] | r[1] | r[2] | r[3]) {
			s += fmt("%08lx: %08lx %08lx %08lx %08lx\n",
				 (unsigned long)p, (unsigned long)r[0],
				 (unsigned long)r[1], (unsigned long)r[2],
				 (unsigned long)r[3]);
			zero_run = false;
		} else if (!zero_run) {
			s += fmt("%08lx: 0 0 0 0 ...\n", (unsigned long)p);
			zero_run = true;
		}
	}
	s += "</stack>\n";
	return s + fmt("</cpu info cpu_id = %d, is collecting by cpu_id = "
		       "%d>\n",
		       d.cpu, d.collector);
}

} // namespace vorn::report::fixture
