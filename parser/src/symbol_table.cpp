/* Functions by address, and the ones a snapshot's own traces place. */
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include "line_scan.h"
#include "vorn_report/summary.h"
#include "vorn_report/symbols.h"

namespace vorn::report
{

// Keeps functions as address ranges and finds the one that holds a given address. add() only
// appends and clears sorted_, and the next lookup sorts and removes repeats, so a pointer from
// find() holds only until the next add(). symbols_from_snapshot() fills a table from the symbol
// text in a report's traces, and annotate_dumps() uses a table to label stack dump words.
void symbol_table::add(text_symbol s)
{
	if (s.size == 0)
		return;
	by_start_.push_back(std::move(s));
	sorted_ = false;
}

void symbol_table::sort() const
{
	if (sorted_)
		return;
	std::sort(by_start_.begin(), by_start_.end(),
		  [](const text_symbol &a, const text_symbol &b) {
			  // With equal starts the larger size comes first, so the larger of two adjacent
			  // entries with one name survives unique().
			  return a.start != b.start ? a.start < b.start
						    : a.size > b.size;
		  });
	/* The same function seen many times (every trace through it). */
	by_start_.erase(
		std::unique(by_start_.begin(), by_start_.end(),
			    [](const text_symbol &a, const text_symbol &b) {
				    return a.start == b.start &&
					   a.name == b.name;
			    }),
		by_start_.end());
	sorted_ = true;
}

const text_symbol *symbol_table::find(uint64_t addr) const
{
	sort();
	// The first start above addr; the entry before it is the only candidate, and there is none
	// when addr lies below every start.
	auto it = std::upper_bound(
		by_start_.begin(), by_start_.end(), addr,
		[](uint64_t a, const text_symbol &s) { return a < s.start; });
	if (it == by_start_.begin())
		return nullptr;
	--it;
	// Subtracting cannot wrap, as start is at most addr. With start 0x1000 and size 0x40, 0x103f
	// matches and 0x1040 does not.
	return addr - it->start < it->size ? &*it : nullptr;
}

std::string symbol_table::describe(uint64_t addr) const
{
	const text_symbol *s = find(addr);
	if (!s)
		return {};
	char buf[64];
	std::snprintf(buf, sizeof(buf), "+0x%" PRIx64 "/0x%" PRIx64,
		      addr - s->start, s->size);
	std::string out = s->name + buf;
	if (!s->module.empty())
		out += " [" + s->module + "]";
	return out;
}

pS_text read_pS(std::string_view symbol)
{
	pS_text p;
	std::string_view name = function_of(symbol);
	if (name.empty() || name.size() == symbol.size())
		return p;
	size_t n = detail::scan_prefix(symbol.substr(name.size()), "+0x%X/0x%X",
				       &p.offset, &p.size);
	if (n == detail::k_no_match)
		return p;
	p.name = std::string(name);
	std::string_view rest = symbol.substr(name.size() + n);
	if (rest.size() > 3 && rest.substr(0, 2) == " [") {
		size_t end = rest.find(']');
		// For " [ext4]" end is 6, so four bytes from 2 are taken. Without a ']' the module stays
		// empty and the result is still ok.
		if (end != std::string_view::npos)
			p.module = std::string(rest.substr(2, end - 2));
	}
	p.ok = true;
	return p;
}

namespace
{

/* "name+0xoff/0xsize [module]" printed for addr places name. A trace
 * through a function a thousand times places it once. */
void place_function(symbol_table *t, uint64_t addr, std::string_view symbol,
		    std::unordered_set<std::string_view> *seen)
{
	// The key is the whole text, offset included, so other offsets into one function add repeats
	// that sort() drops.
	if (!seen->insert(symbol).second)
		return;
	pS_text p = read_pS(symbol);
	// A larger offset would wrap the start below zero. "f+0x24/0x80" at 0x1024 gives start 0x1000.
	if (!p.ok || p.offset > addr || p.offset >= p.size)
		return;
	t->add({addr - p.offset, p.size, std::move(p.name),
		std::move(p.module)});
}

void place_trace(symbol_table *t, const host_trace &trace,
		 std::unordered_set<std::string_view> *seen)
{
	for (const trace_frame &f : trace.frames)
		place_function(t, f.address, f.symbol, seen);
}

} // namespace

symbol_table symbols_from_snapshot(const report &r)
{
	symbol_table t;
	std::unordered_set<std::string_view> seen;
	for (const cpu_block &c : r.cpus) {
		place_trace(&t, c.stack, &seen);
		if (c.task)
			place_trace(&t, c.task->trace, &seen);
	}
	for (const main_block &m : r.mains)
		for (const task_entry &e : m.tasks)
			place_trace(&t, e.trace, &seen);
	for (const dead_cpu_report &d : r.dead)
		for (const snapshot_trace_entry &e : d.trace)
			place_function(&t, e.address, e.symbol, &seen);
	return t;
}

const elf_symbols::function *elf_symbols::named(std::string_view name) const
{
	for (const function &f : functions)
		if (f.name == name)
			return &f;
	return nullptr;
}

void annotate_dumps(report *r, const symbol_table &symbols)
{
	for (dead_cpu_report &d : r->dead)
		for (dump_row &row : d.dump.rows) {
			if (row.what != dump_row::words)
				continue;
			// Symbols already present are kept, and a word inside no known function stays empty.
			for (size_t k = 0; k < 4; k++)
				if (row.symbol[k].empty())
					row.symbol[k] =
						symbols.describe(row.w[k]);
		}
}

} // namespace vorn::report
