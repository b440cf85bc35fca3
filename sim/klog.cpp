/* The simulated kernel log: kern_log(), sim_host_print(), sim_bug() and the
 * readers tests use. Records are formatted on the caller's stack with the
 * kernel's own formatter, then copied into the ring under one mutex; no
 * interrupt point is passed while it is held, so a fast interrupt nested
 * on the same thread can always log. */
#include "klog.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host_meter.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "sim_internal.h"

namespace sim
{

namespace
{

/* The header of a record in the ring; its text follows, padded to 4
 * bytes. A header with len k_wrap_mark ends the used part of the ring
 * before its end: the next record is at offset 0. */
struct ring_head {
	uint16_t len;
	int8_t level;
	int8_t cpu;
};
static_assert(sizeof(ring_head) == 4);
static_assert(k_log_record_size < 0xffff);
static_assert(k_log_ring_bytes % 4 == 0);
constexpr uint16_t k_wrap_mark = 0xffff;

constexpr size_t entry_size(size_t len)
{
	return sizeof(ring_head) + ((len + 3) & ~size_t(3));
}

/* The kernel's log lock is a spin lock: a CPU that finds it taken waits
 * on the CPU, it is not put to sleep. So does this one; after a while it
 * lets the host run the holder's thread. */
class log_spinlock
{
      public:
	void lock()
	{
		for (int spins = 0;; spins++) {
			if (!held_.exchange(true, std::memory_order_acquire))
				return;
			while (held_.load(std::memory_order_relaxed)) {
				if (++spins > 1000) {
					std::this_thread::yield();
					spins = 0;
				}
			}
		}
	}
	void unlock()
	{
		held_.store(false, std::memory_order_release);
	}

      private:
	std::atomic<bool> held_{false};
};

struct kernel_log {
	log_spinlock lock;
	unsigned char *ring = nullptr;
	size_t head = 0;  /* the oldest record */
	size_t tail = 0;  /* where the next record goes */
	size_t count = 0; /* records held */
	size_t dropped = 0;
	std::vector<std::string> bugs;
};

/* Never destroyed: a CPU thread left running at exit can still log. The
 * ring is touched once here, so that no pass pays for its pages. */
kernel_log &the_log()
{
	static kernel_log *log = [] {
		auto *l = new kernel_log;
		l->ring = new unsigned char[k_log_ring_bytes];
		memset(l->ring, 0, k_log_ring_bytes);
		return l;
	}();
	return *log;
}

ring_head head_at(const kernel_log &log, size_t pos)
{
	ring_head h;
	memcpy(&h, log.ring + pos, sizeof(h));
	return h;
}

/* Where the record at pos really starts: past a wrap mark, or past the
 * end when too little is left there for a header, it is at 0. */
size_t record_start(const kernel_log &log, size_t pos)
{
	if (k_log_ring_bytes - pos < sizeof(ring_head) ||
	    head_at(log, pos).len == k_wrap_mark)
		return 0;
	return pos;
}

void drop_oldest(kernel_log &log)
{
	log.head += entry_size(head_at(log, log.head).len);
	log.count--;
	log.dropped++;
	if (log.count)
		log.head = record_start(log, log.head);
}

/* Makes room for need bytes at the tail, overwriting the oldest records
 * as long as it has to. */
void make_room(kernel_log &log, size_t need)
{
	for (;;) {
		if (log.count == 0)
			log.head = log.tail = 0;
		if (log.count == 0 || log.tail > log.head) {
			/* Free: from the tail to the end, and before the
			 * head. */
			if (k_log_ring_bytes - log.tail >= need)
				return;
			if (log.head >= need) {
				if (k_log_ring_bytes - log.tail >=
				    sizeof(ring_head)) {
					ring_head mark = {k_wrap_mark, 0, 0};
					memcpy(log.ring + log.tail, &mark,
					       sizeof(mark));
				}
				log.tail = 0;
				return;
			}
		} else if (log.head - log.tail >= need) {
			/* Free: from the tail up to the head. */
			return;
		}
		drop_oldest(log);
	}
}

/* Calls fn(level, text, len, cpu) for every record held, oldest first.
 * The log's lock is held. */
template <typename F> void for_each_record(const kernel_log &log, F fn)
{
	size_t pos = log.head;
	for (size_t i = 0; i < log.count; i++) {
		pos = record_start(log, pos);
		ring_head h = head_at(log, pos);
		fn(h.level,
		   reinterpret_cast<const char *>(log.ring + pos + sizeof(h)),
		   size_t(h.len), h.cpu);
		pos += entry_size(h.len);
	}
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

/* A record's text as the log keeps it: up to its first zero byte, at most
 * a record. */
size_t record_len(const char *text)
{
	return strnlen(text, k_log_record_size - 1);
}

/* Adds text, record_len(text) bytes long, to the log. */
void add_record(int level, const char *text, size_t len, bool is_bug)
{
	kernel_log &log = the_log();
	int cpu = sim_this_cpu();
	{
		host_meter_scope meter(host_cost::log);
		std::lock_guard<log_spinlock> guard(log.lock);
		make_room(log, entry_size(len));
		ring_head h = {uint16_t(len), int8_t(level), int8_t(cpu)};
		memcpy(log.ring + log.tail, &h, sizeof(h));
		memcpy(log.ring + log.tail + sizeof(h), text, len);
		log.tail += entry_size(len);
		log.count++;
		if (is_bug)
			log.bugs.emplace_back(text, len);
	}
	if (echo_records()) {
		if (level == KS_LOGLEVEL_NONE)
			fprintf(stderr, "[cpu %d] <d>%s", cpu, text);
		else
			fprintf(stderr, "[cpu %d] <%d>%s", cpu, level, text);
		if (len == 0 || text[len - 1] != '\n')
			fputc('\n', stderr);
	}
}

/* Appends text to the region the calling CPU has selected, in pieces the
 * store takes. With no region selected (id -1) the store keeps nothing
 * and counts the pieces as written to no region. */
void append_to_selected_region(const char *text, size_t len)
{
	if (sim_this_cpu() < 0 || len == 0)
		return;
	int id = get_zarn_region();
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
	std::lock_guard<log_spinlock> guard(log.lock);
	std::vector<log_record> out;
	out.reserve(log.count);
	for_each_record(log, [&](int level, const char *text, size_t len,
				 int cpu) {
		out.push_back(log_record{level, std::string(text, len), cpu});
	});
	return out;
}

size_t log_dropped()
{
	kernel_log &log = the_log();
	std::lock_guard<log_spinlock> guard(log.lock);
	return log.dropped;
}

void clear_log()
{
	kernel_log &log = the_log();
	std::lock_guard<log_spinlock> guard(log.lock);
	log.head = log.tail = log.count = 0;
	log.dropped = 0;
}

size_t log_count(int level, std::string_view part)
{
	kernel_log &log = the_log();
	std::lock_guard<log_spinlock> guard(log.lock);
	size_t n = 0;
	for_each_record(log, [&](int l, const char *text, size_t len, int) {
		if (l == level && std::string_view(text, len).find(part) !=
					  std::string_view::npos)
			n++;
	});
	return n;
}

std::string log_text()
{
	std::string out;
	for (const log_record &r : log_records()) {
		if (r.level == KS_LOGLEVEL_NONE) {
			out += "<d>";
		} else {
			out += '<';
			out += std::to_string(r.level);
			out += '>';
		}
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
	std::lock_guard<log_spinlock> guard(log.lock);
	return log.bugs;
}

size_t bug_count()
{
	kernel_log &log = the_log();
	std::lock_guard<log_spinlock> guard(log.lock);
	return log.bugs.size();
}

void clear_bugs()
{
	kernel_log &log = the_log();
	std::lock_guard<log_spinlock> guard(log.lock);
	log.bugs.clear();
}

std::vector<std::string> take_bugs(std::string_view part)
{
	kernel_log &log = the_log();
	std::lock_guard<log_spinlock> guard(log.lock);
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
	add_record(KS_LOGLEVEL_ERR, buf, record_len(buf), true);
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
	sim::add_record(level, buf, sim::record_len(buf), false);
}

void sim_bug(const char *fmt, ...)
{
	char buf[sim::k_log_record_size];
	va_list args;
	va_start(args, fmt);
	sim::format_record(buf, fmt, args);
	va_end(args);
	sim::add_record(KS_LOGLEVEL_ERR, buf, sim::record_len(buf), true);
}

void sim_host_print(const char *fmt, ...)
{
	char buf[sim::k_log_record_size];
	va_list args;
	va_start(args, fmt);
	sim::format_record(buf, fmt, args);
	va_end(args);
	/* The text ends at its first zero byte, both in the log and in the
	 * region: measured once for the two. */
	size_t len = sim::record_len(buf);
	sim::add_record(KS_LOGLEVEL_NONE, buf, len, false);
	sim::append_to_selected_region(buf, len);
}
