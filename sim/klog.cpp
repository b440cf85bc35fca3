/* The simulated kernel log: kern_log(), sim_host_print(), sim_bug() and the
 * readers tests use. Records are formatted on the caller's stack with the
 * kernel's own formatter, then stored under one mutex; no interrupt point
 * is passed while it is held, so a fast interrupt nested on the same
 * thread can always log. */
#include "klog.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "host_meter.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "sim_internal.h"

namespace sim
{

namespace
{

struct kernel_log {
	std::mutex lock;
	std::deque<log_record> records;
	size_t dropped = 0;
	std::vector<std::string> bugs;
};

/* Never destroyed: a CPU thread left running at exit can still log. */
kernel_log &the_log()
{
	static kernel_log *log = new kernel_log;
	return *log;
}

/* VORN_SIM_LOG_ECHO=1 copies every record to stderr as it is added, so
 * that a test killed by its time-out still shows what happened. */
bool echo_records()
{
	static const bool echo = [] {
		const char *v = getenv("VORN_SIM_LOG_ECHO");
		return v && *v && strcmp(v, "0") != 0;
	}();
	return echo;
}

/* A formatter that reports a BUG would come back here; past this depth
 * the format string is kept as it is. */
thread_local int format_depth = 0;

void format_record(char *buf, const char *fmt, va_list args)
{
	if (format_depth > 2) {
		snprintf(buf, k_log_record_size, "%s", fmt);
		return;
	}
	format_depth++;
	kern_vscnprintf(buf, k_log_record_size, fmt, args);
	format_depth--;
}

void add_record(int level, const char *text, bool is_bug)
{
	kernel_log &log = the_log();
	host_meter_scope meter(host_cost::log);
	std::lock_guard<std::mutex> guard(log.lock);
	if (log.records.size() >= k_log_capacity) {
		log.records.pop_front();
		log.dropped++;
	}
	log.records.push_back(log_record{level, text, sim_this_cpu()});
	if (is_bug)
		log.bugs.emplace_back(text);
	if (echo_records()) {
		if (level == KS_LOGLEVEL_NONE)
			fprintf(stderr, "[cpu %d] <d>%s", sim_this_cpu(), text);
		else
			fprintf(stderr, "[cpu %d] <%d>%s", sim_this_cpu(),
				level, text);
		size_t n = strlen(text);
		if (n == 0 || text[n - 1] != '\n')
			fputc('\n', stderr);
	}
}

/* Appends text to the region the calling CPU has selected, in pieces the
 * store takes. */
void append_to_selected_region(const char *text, size_t len)
{
	if (sim_this_cpu() < 0 || len == 0)
		return;
	int id = get_zarn_region();
	if (id < 0)
		return;
	/* The longest record zarn_write() takes. */
	constexpr size_t chunk = 439;
	for (size_t off = 0; off < len; off += chunk) {
		size_t n = len - off < chunk ? len - off : chunk;
		zarn_write(id, text + off, static_cast<unsigned int>(n));
	}
}

} // namespace

std::vector<log_record> log_records()
{
	kernel_log &log = the_log();
	std::lock_guard<std::mutex> guard(log.lock);
	return std::vector<log_record>(log.records.begin(), log.records.end());
}

size_t log_dropped()
{
	kernel_log &log = the_log();
	std::lock_guard<std::mutex> guard(log.lock);
	return log.dropped;
}

void clear_log()
{
	kernel_log &log = the_log();
	std::lock_guard<std::mutex> guard(log.lock);
	log.records.clear();
	log.dropped = 0;
}

size_t log_count(int level, std::string_view part)
{
	kernel_log &log = the_log();
	std::lock_guard<std::mutex> guard(log.lock);
	size_t n = 0;
	for (const log_record &r : log.records)
		if (r.level == level && r.text.find(part) != std::string::npos)
			n++;
	return n;
}

std::string log_text()
{
	std::string out;
	for (const log_record &r : log_records()) {
		if (r.level == KS_LOGLEVEL_NONE)
			out += "<d>";
		else
			out += "<" + std::to_string(r.level) + ">";
		out += r.text;
		if (r.text.empty() || r.text.back() != '\n')
			out += '\n';
	}
	return out;
}

void print_log(FILE *out)
{
	std::string text = log_text();
	fwrite(text.data(), 1, text.size(), out);
	fflush(out);
}

std::vector<std::string> bugs()
{
	kernel_log &log = the_log();
	std::lock_guard<std::mutex> guard(log.lock);
	return log.bugs;
}

size_t bug_count()
{
	kernel_log &log = the_log();
	std::lock_guard<std::mutex> guard(log.lock);
	return log.bugs.size();
}

void clear_bugs()
{
	kernel_log &log = the_log();
	std::lock_guard<std::mutex> guard(log.lock);
	log.bugs.clear();
}

std::vector<std::string> take_bugs(std::string_view part)
{
	kernel_log &log = the_log();
	std::lock_guard<std::mutex> guard(log.lock);
	std::vector<std::string> taken;
	std::vector<std::string> kept;
	for (std::string &b : log.bugs) {
		if (b.find(part) != std::string::npos)
			taken.push_back(std::move(b));
		else
			kept.push_back(std::move(b));
	}
	log.bugs = std::move(kept);
	return taken;
}

void fatal_bug(const char *fmt, ...)
{
	char buf[k_log_record_size];
	va_list args;
	va_start(args, fmt);
	format_record(buf, fmt, args);
	va_end(args);
	add_record(KS_LOGLEVEL_ERR, buf, true);
	fputs("simulated kernel stopped; its log:\n", stderr);
	print_log(stderr);
	std::abort();
}

} // namespace sim

extern "C" void kern_log(int level, const char *fmt, ...)
{
	sim_interrupt_point(SIM_POINT_CALL);
	char buf[sim::k_log_record_size];
	va_list args;
	va_start(args, fmt);
	sim::format_record(buf, fmt, args);
	va_end(args);
	sim::add_record(level, buf, false);
}

void sim_bug(const char *fmt, ...)
{
	char buf[sim::k_log_record_size];
	va_list args;
	va_start(args, fmt);
	sim::format_record(buf, fmt, args);
	va_end(args);
	sim::add_record(KS_LOGLEVEL_ERR, buf, true);
}

void sim_host_print(const char *fmt, ...)
{
	char buf[sim::k_log_record_size];
	va_list args;
	va_start(args, fmt);
	sim::format_record(buf, fmt, args);
	va_end(args);
	sim::add_record(KS_LOGLEVEL_NONE, buf, false);
	sim::append_to_selected_region(buf, strlen(buf));
}
