/* The capture behind the wrapped kern_vscnprintf() and zarn_write(), and
 * the replay of what it kept. */
#include "record_capture.h"

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "klog.h"
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "sim_internal.h"

namespace bench
{

std::atomic<int> detail::watched_cpu{-1};

namespace
{

constexpr int k_nobody = -1;

capture_result kept;
bool format_all = false;
/* The last formatting of the armed CPU, until a write takes it. */
captured_record pending;
bool has_pending = false;

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool is_alnum(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* The arguments fmt takes, read from args as the kernel's formatter reads
 * them: one per '*' width or precision, one per conversion but "%%". The
 * formatter stops at a conversion it does not know, and so does this.
 * False when there are more than k_max_args. */
bool read_args(const char *fmt, va_list args, captured_record *r)
{
	va_list ap;
	va_copy(ap, args);
	bool ok = true;
	auto take = [&](bool is_string) {
		if (r->nargs == k_max_args) {
			ok = false;
			return;
		}
		uint64_t v = va_arg(ap, uint64_t);
		if (is_string && v) {
			r->strings.emplace_back(reinterpret_cast<const char *>(
				static_cast<uintptr_t>(v)));
			/* Bound once the record's strings are complete. */
			v = r->strings.size();
		}
		r->args[r->nargs++] = v;
	};
	std::vector<int> string_slots;
	for (const char *p = fmt; *p && ok;) {
		if (*p++ != '%')
			continue;
		while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' ||
		       *p == '0')
			p++;
		if (*p == '*') {
			take(false);
			p++;
		}
		while (is_digit(*p))
			p++;
		if (*p == '.') {
			p++;
			if (*p == '*') {
				take(false);
				p++;
			}
			while (is_digit(*p))
				p++;
		}
		while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z' ||
		       *p == 'Z' || *p == 't')
			p++;
		switch (*p) {
		case '%':
			p++;
			break;
		case 'c':
		case 'd':
		case 'i':
		case 'u':
		case 'x':
		case 'X':
		case 'o':
			take(false);
			p++;
			break;
		case 's':
			string_slots.push_back(r->nargs);
			take(true);
			p++;
			break;
		case 'p':
			take(false);
			p++;
			while (is_alnum(*p))
				p++;
			break;
		default:
			/* The formatter ends the text here. */
			p = "";
			break;
		}
	}
	va_end(ap);
	/* A string argument holds its copy's index + 1 (0 for NULL) until
	 * now: the strings no longer move. */
	for (int slot : string_slots)
		if (slot < r->nargs && r->args[slot])
			r->args[slot] = static_cast<uint64_t>(
				reinterpret_cast<uintptr_t>(
					r->strings[r->args[slot] - 1].c_str()));
	return ok;
}

/* A record the store kept, appended as the pass appends it: through the
 * store's write path into region id. Its length, 0 when refused. When
 * checking, the text goes to check instead, whatever the store did. */
size_t floor_append(int id, bool keep, char *check, const char *buf, int n)
{
	if (check) {
		memcpy(check, buf, (size_t)n);
		return (size_t)n;
	}
	if (!keep)
		return 0;
	return zarn_write(id, buf, (unsigned int)n) == n ? (size_t)n : 0;
}

/* The floor's writer record: formatted into a zeroed buffer on the stack
 * of the call, as the record writer formats it, and appended. */
__attribute__((noinline)) size_t floor_record(int id, bool keep, char *check,
					      const char *fmt, ...)
{
	char buf[DEFAULT_BUFFER_SIZE];
	memset(buf, 0, sizeof(buf));
	va_list args;
	va_start(args, fmt);
	int n = kern_vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (n <= 0)
		return 0;
	return floor_append(id, keep, check, buf, n);
}

/* The floor's kernel log: a ring as large as the simulated log's, touched
 * once, so that no floor pays for its pages; a record goes in as the log
 * puts one, header and text, from the start again where it would not fit. */
struct floor_log {
	unsigned char *ring = nullptr;
	size_t tail = 0;
};

floor_log &the_floor_log()
{
	static floor_log *log = [] {
		auto *l = new floor_log;
		l->ring = new unsigned char[sim::k_log_ring_bytes];
		memset(l->ring, 0, sim::k_log_ring_bytes);
		return l;
	}();
	return *log;
}

/* The floor's host printer line: formatted into the log's record buffer,
 * copied into the log ring and, when the store kept it, appended. */
__attribute__((noinline)) size_t floor_host_line(int id, bool keep, char *check,
						 const char *fmt, ...)
{
	char buf[sim::k_log_record_size];
	va_list args;
	va_start(args, fmt);
	int n = kern_vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (n <= 0)
		return 0;
	floor_log &log = the_floor_log();
	size_t entry = 4 + (((size_t)n + 3) & ~(size_t)3);
	if (sim::k_log_ring_bytes - log.tail < entry)
		log.tail = 0;
	const uint32_t head = (uint32_t)n;
	memcpy(log.ring + log.tail, &head, sizeof(head));
	memcpy(log.ring + log.tail + 4, buf, (size_t)n);
	log.tail += entry;
	return floor_append(id, keep, check, buf, n);
}

using floor_fn = size_t (*)(int, bool, char *, const char *, ...);

/* Passes exactly the record's arguments, as its call did. */
template <size_t... I>
size_t call_with(floor_fn fn, int id, bool keep, char *check, const char *fmt,
		 const uint64_t *a, std::index_sequence<I...>)
{
	return fn(id, keep, check, fmt, a[I]...);
}

template <size_t N>
size_t call_n(floor_fn fn, int id, bool keep, char *check, const char *fmt,
	      const uint64_t *a)
{
	return call_with(fn, id, keep, check, fmt, a,
			 std::make_index_sequence<N>());
}

using replay_fn = size_t (*)(floor_fn, int, bool, char *, const char *,
			     const uint64_t *);

template <size_t... N> constexpr auto make_table(std::index_sequence<N...>)
{
	return std::array<replay_fn, sizeof...(N)>{&call_n<N>...};
}

constexpr auto replay_table =
	make_table(std::make_index_sequence<k_max_args + 1>());

} // namespace

bool replay_supported()
{
#if (defined(__x86_64__) || defined(__aarch64__)) && defined(__LP64__)
	return true;
#else
	return false;
#endif
}

void capture_cpu(int cpu, bool all)
{
	kept = capture_result();
	has_pending = false;
	format_all = all;
	detail::watched_cpu.store(cpu, std::memory_order_release);
}

capture_result end_capture()
{
	detail::watched_cpu.store(k_nobody, std::memory_order_release);
	has_pending = false;
	return std::exchange(kept, capture_result());
}

bool capture_formats_all_here()
{
	return format_all && capturing_here();
}

void capture_formatted(const char *fmt, size_t size, va_list args,
		       const char *text, int len)
{
	pending = captured_record();
	has_pending = false;
	if (!read_args(fmt, args, &pending)) {
		kept.unreadable_formats++;
		return;
	}
	pending.fmt = fmt;
	pending.writer = size == DEFAULT_BUFFER_SIZE;
	pending.text.assign(text, len > 0 ? (size_t)len : 0);
	has_pending = true;
}

void capture_written(int id, const char *data, unsigned int len, int result)
{
	if (!has_pending || pending.text.size() != len ||
	    memcmp(pending.text.data(), data, len) != 0) {
		kept.unmatched_writes++;
		return;
	}
	pending.region = id;
	pending.stored = result >= 0;
	has_pending = false;
	kept.records.push_back(std::move(pending));
}

void capture_unformatted(int id, unsigned int records)
{
	(void)id;
	/* Whatever was formatted last is no record of these. */
	has_pending = false;
	kept.unformatted += records;
}

size_t replay_record(const captured_record &r, int id, bool keep)
{
	return replay_table[(size_t)r.nargs](
		r.writer ? floor_record : floor_host_line, id, keep, nullptr,
		r.fmt.c_str(), r.args);
}

std::string format_again(const captured_record &r)
{
	char buf[sim::k_log_record_size];
	size_t n = replay_table[(size_t)r.nargs](
		r.writer ? floor_record : floor_host_line, -1, false, buf,
		r.fmt.c_str(), r.args);
	return std::string(buf, n);
}

} // namespace bench
