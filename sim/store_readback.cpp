/* Printing the regions read back out of a store. */
#include "region_store.h"

namespace sim
{

namespace
{

// The plural is made by adding an s, so what must be a noun that takes one: 0 gives "0 records", 1
// gives "1 record".
std::string counted(uint64_t n, const char *what)
{
	return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The title stands in both the opening and the closing line, while note goes into the opening one
// only.
void format_text(std::string &out, const std::string &title,
		 const std::string &note, const region_text &t)
{
	out += "--- " + title + note + ": size " + std::to_string(t.size) +
	       ", " + counted(t.used, "byte") + " in " +
	       counted(t.records, "record") + ", boot " +
	       std::to_string(t.boot) + " ---\n";
	out += t.text;
	// A text cut in mid-line gets a newline so that the next marker starts its own line; an empty
	// text adds no blank line.
	if (!t.text.empty() && t.text.back() != '\n')
		out += '\n';
	if (t.dropped_records)
		out += "--- " + counted(t.dropped_records, "record") +
		       " (at least " + counted(t.dropped_bytes, "byte") +
		       ") dropped: the region was full ---\n";
	if (t.unfinished_bytes)
		out += "--- " + counted(t.unfinished_bytes, "byte") +
		       " left unfinished by their writer (NULs in the text) ---\n";
	out += "--- end of " + title + " ---\n";
}

} // namespace

// The result points into regions, so it must not outlive this readback; of equal names the first
// wins, and an unknown name gives null.
const region_readback *store_readback::find(std::string_view name) const
{
	for (const region_readback &r : regions)
		if (r.name == name)
			return &r;
	return nullptr;
}

std::string store_format(const store_readback &store)
{
	std::string out = "=== region store " + store.path + ": " +
			  counted(store.regions.size(), "region") + ", boot " +
			  std::to_string(store.boot) + " ===\n";
	for (const std::string &d : store.dropped)
		out += "=== " + d + ": dropped, its entry did not check ===\n";
	// A count of zero prints no line, here and for the boot before.
	if (store.unplaced_records)
		out += "=== " + counted(store.unplaced_records, "record") +
		       " (" + counted(store.unplaced_bytes, "byte") +
		       ") written to no region in this boot ===\n";
	if (store.earlier_unplaced_records)
		out += "=== " +
		       counted(store.earlier_unplaced_records, "record") +
		       " (" + counted(store.earlier_unplaced_bytes, "byte") +
		       ") written to no region in the boot before ===\n";
	for (const region_readback &r : store.regions) {
		std::string name = "region " + std::to_string(r.id) + " \"" +
				   r.name + "\"";
		format_text(out, name, "", r.current);
		if (!r.has_previous)
			continue;
		std::string note;
		// With 2 replaced, the note reads " (2 older contents replaced)"; with 0 it stays empty.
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
