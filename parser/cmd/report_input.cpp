/*
 * Turns one argument into named regions with their texts. load_argument tells a directory, a store
 * file and a plain text file apart by the path's type and the leading bytes, and passes the first
 * two on to their own loaders. Each route ends in add, which appends to *out, so several arguments
 * can share one result. A directory that fails halfway leaves the regions already added in *out.
 */
#include "report_input.h"
#include "read_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef VORN_REPORT_SIM_STORE
#include "region_store.h"
#endif

namespace vorn::report::cmd
{

namespace fs = std::filesystem;

namespace
{

constexpr char k_store_magic[8] = {'Z', 'A', 'R', 'N', 'S', 'T', 'O', 'R'};
constexpr const char *k_previous_suffix = ".previous";

void add(loaded_regions *out, std::string name, std::string text)
{
	out->texts.push_back(std::move(text));
	region_input in;
	in.name = std::move(name);
	// Taken from the stored string, not the parameter, which dies on return. A deque's push_back
	// does not move existing elements, so earlier regions stay valid.
	in.text = out->texts.back();
	out->regions.push_back(std::move(in));
}

bool ends_with(const std::string &s, const char *suffix)
{
	size_t n = std::strlen(suffix);
	// The size test comes first, as s.size() - n would wrap for a shorter name.
	return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

/* The Linux host's readback: "status" is the store's own account, not a
 * region. */
bool load_directory(const fs::path &dir, bool previous, loaded_regions *out,
		    std::string *error)
{
	std::vector<std::string> names;
	std::error_code ec;
	for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
		if (!e.is_regular_file())
			continue;
		std::string name = e.path().filename().string();
		if (name == "status")
			continue;
		// Takes one generation only: without previous, "ks_0.previous" is passed over; with it,
		// "ks_0" is.
		if (ends_with(name, k_previous_suffix) != previous)
			continue;
		names.push_back(name);
	}
	if (ec) {
		*error = dir.string() + ": " + ec.message();
		return false;
	}
	// Directory order is unspecified; sorting makes the region order repeatable.
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		std::string text;
		if (!read_file(dir / name, &text, error))
			return false;
		std::string region = name;
		if (previous)
			region.resize(region.size() -
				      std::strlen(k_previous_suffix));
		add(out, region, std::move(text));
	}
	return true;
}

bool load_store(const std::string &path, bool previous, loaded_regions *out,
		std::string *error)
{
#ifdef VORN_REPORT_SIM_STORE
	std::optional<sim::store_readback> store =
		sim::store_open_readonly(path, error);
	if (!store)
		return false;
	/* Text written to no region is counted for the store, since the
	 * file was started, not for one content: it belongs to the current
	 * contents' load, not to an earlier one. */
	if (!previous) {
		out->store.counts_known = true;
		out->store.unplaced_records += store->unplaced_records;
		out->store.unplaced_bytes += store->unplaced_bytes;
	}
	for (const sim::region_readback &r : store->regions) {
		if (previous && !r.has_previous)
			continue;
		const sim::region_text &t = previous ? r.previous : r.current;
		add(out, r.name, t.text);
		// Use this reference before the next add, which may reallocate the vector.
		region_input &in = out->regions.back();
		in.counts_known = true;
		in.dropped_records = t.dropped_records;
		in.dropped_bytes = t.dropped_bytes;
		in.unfinished_records = t.unfinished_records;
	}
	return true;
#else
	(void)previous;
	(void)out;
	*error = path + ": a simulator store file, and this build cannot read "
			"one";
	return false;
#endif
}

} // namespace

bool load_argument(const std::string &arg, bool previous, loaded_regions *out,
		   std::string *error)
{
	std::string name;
	fs::path path = arg;
	size_t eq = arg.find('=');
	// "ks_0=a=b.txt" splits at the first sign into ks_0 and a=b.txt. An existing path that
	// contains the sign is taken whole.
	if (eq != std::string::npos && eq > 0 && !fs::exists(arg)) {
		name = arg.substr(0, eq);
		path = arg.substr(eq + 1);
	}
	std::error_code ec;
	fs::file_status st = fs::status(path, ec);
	if (ec || !fs::exists(st)) {
		*error = path.string() + ": no such file or directory";
		return false;
	}
	if (fs::is_directory(st))
		return load_directory(path, previous, out, error);

	std::string text;
	if (!read_file(path, &text, error))
		return false;
	// The size test keeps memcmp inside a short file's text.
	if (text.size() >= sizeof(k_store_magic) &&
	    std::memcmp(text.data(), k_store_magic, sizeof(k_store_magic)) == 0)
		return load_store(path.string(), previous, out, error);
	if (name.empty()) {
		name = path.filename().string();
		// The suffix goes whatever previous says, so "ks_0.previous" becomes region ks_0; a name
		// given explicitly is kept unchanged.
		if (ends_with(name, k_previous_suffix))
			name.resize(name.size() -
				    std::strlen(k_previous_suffix));
	}
	add(out, name, std::move(text));
	return true;
}

} // namespace vorn::report::cmd
