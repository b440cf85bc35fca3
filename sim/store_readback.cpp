/* Reading regions back out of a store file, and printing them. */
#include <algorithm>
#include <cstring>

#include "region_store.h"
#include "store_file.h"

namespace sim
{

namespace sf = store_file;

namespace
{

/* The complete records of one content, in the order they were reserved.
 * An index entry that is still zero (or makes no sense) belongs to a
 * record whose writer never finished: its bytes are not text. */
region_text read_content(const sf::mapped_file &f, const sf::area_ref &a,
			 uint32_t size, const sf::content_counts &c)
{
	region_text t;
	t.size = size;
	uint32_t reserved = sf::reserved_records(c.reserve);
	// A complete record has at least one byte, so no more than size entries can be of use. The
	// reserved count can be higher, because it includes records that found the region full after
	// reserving.
	uint32_t walk = std::min(reserved, size);
	char *text = f.area(a);
	uint32_t *index = sf::area_index(text, a.capacity);
	for (uint32_t i = 0; i < walk; i++) {
		// The acquire load keeps the copy of the text below from running ahead of the entry, which
		// is written only once the bytes are complete.
		uint32_t e = sf::index_entry(index[i]).load(
			std::memory_order_acquire);
		// For example, the entry 10245 gives offset 20 (10245 >> 9) and length 5 (10245 & 511).
		uint32_t offset = e >> sf::k_entry_len_bits;
		uint32_t len = e & ((1u << sf::k_entry_len_bits) - 1);
		if (len == 0 || len > k_store_max_record ||
		    uint64_t(offset) + len > size)
			continue;
		t.text.append(text + offset, len);
		t.used += len;
		t.records++;
	}
	// Only records counted in full_after_reserve took an index, so they alone are subtracted from
	// the reserved count. With 10 reserved, 7 complete, 2 full after and 5 full before, 7 are
	// dropped and 1 is unfinished.
	t.dropped_records = c.full_after_reserve + c.full_before_reserve;
	t.dropped_bytes = c.dropped_bytes;
	uint64_t accounted = t.records + c.full_after_reserve;
	// The counters may be read while writers change them, so the parts can exceed the reserved
	// count; without the test the unsigned difference would wrap to a huge number.
	t.unfinished_records = reserved > accounted ? reserved - accounted : 0;
	return t;
}

// The plural just adds an "s", also for zero, so what must be a noun that forms it that way.
std::string counted(uint64_t n, const char *what)
{
	return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

void format_text(std::string &out, const std::string &title,
		 const std::string &note, const region_text &t)
{
	out += "--- " + title + note + ": size " + std::to_string(t.size) +
	       ", " + counted(t.used, "byte") + " in " +
	       counted(t.records, "record") + " ---\n";
	out += t.text;
	// The added newline puts the closing line on a line of its own; it is not part of the used
	// count printed above.
	if (!t.text.empty() && t.text.back() != '\n')
		out += '\n';
	if (t.dropped_records)
		out += "--- " + counted(t.dropped_records, "record") +
		       " (at least " + counted(t.dropped_bytes, "byte") +
		       ") dropped: the region was full ---\n";
	if (t.unfinished_records)
		out += "--- " + counted(t.unfinished_records, "record") +
		       " left unfinished by their writer ---\n";
	out += "--- end of " + title + " ---\n";
}

} // namespace

const region_readback *store_readback::find(std::string_view name) const
{
	// The result points into regions, so it is valid only while that vector is neither changed nor
	// destroyed.
	for (const region_readback &r : regions)
		if (r.name == name)
			return &r;
	return nullptr;
}

store_readback sf::read_back(const mapped_file &f)
{
	store_readback out;
	out.path = f.path;
	superblock *h = f.super();
	out.unplaced_records =
		live_word(h->unplaced_records).load(std::memory_order_relaxed);
	out.unplaced_bytes =
		live_word(h->unplaced_bytes).load(std::memory_order_relaxed);
	out.dropped = f.dropped;
	// The table is picked once, so the whole loop stays with one copy even if the other becomes
	// active meanwhile.
	const table *t = f.active_table();
	for (uint32_t id = 0; id < t->region_count; id++) {
		const region_entry &e = t->entries[id];
		// A read-only open leaves damaged entries in the file, so they are recognised by id here,
		// before their current index or areas are used.
		if (is_hole(e) ||
		    std::find(f.dropped_ids.begin(), f.dropped_ids.end(),
			      int(id)) != f.dropped_ids.end())
			continue;
		region_readback rb;
		rb.id = int(id);
		// A name that fills the whole array has no terminator, hence the bounded length.
		rb.name.assign(e.name, strnlen(e.name, sizeof(e.name)));
		const area_ref &cur = e.areas[e.current];
		rb.current =
			read_content(f, cur, cur.size,
				     load_counts(*f.live(int(id), e.current)));
		rb.has_previous = e.has_previous != 0;
		if (rb.has_previous) {
			// The other area and its live counters share the index 1 - current, so text and counts
			// must be switched together.
			const area_ref &prev = e.areas[1 - e.current];
			rb.previous = read_content(
				f, prev, prev.size,
				load_counts(*f.live(int(id), 1 - e.current)));
		}
		rb.previous_replaced = e.previous_replaced;
		out.regions.push_back(std::move(rb));
	}
	return out;
}

std::optional<store_readback> store_open_readonly(const std::string &path,
						  std::string *error)
{
	sf::mapped_file f;
	std::string why;
	if (!sf::open_readonly(path, &f, &why)) {
		if (error)
			*error = why;
		return std::nullopt;
	}
	// The texts are copied out of the mapping here, so this has to come before close_file().
	store_readback out = sf::read_back(f);
	sf::close_file(&f);
	return out;
}

std::string store_format(const store_readback &store)
{
	std::string out = "=== region store " + store.path + ": " +
			  counted(store.regions.size(), "region") + " ===\n";
	for (const std::string &d : store.dropped)
		out += "=== " + d + ": dropped, its entry did not check ===\n";
	if (store.unplaced_records)
		out += "=== " + counted(store.unplaced_records, "record") +
		       " (" + counted(store.unplaced_bytes, "byte") +
		       ") written to no region ===\n";
	for (const region_readback &r : store.regions) {
		std::string name = "region " + std::to_string(r.id) + " \"" +
				   r.name + "\"";
		format_text(out, name, "", r.current);
		if (!r.has_previous)
			continue;
		std::string note;
		if (r.previous_replaced)
			note = " (" +
			       counted(r.previous_replaced, "older content") +
			       " replaced)";
		format_text(out, "previous content of " + name, note,
			    r.previous);
	}
	return out;
}

} // namespace sim
