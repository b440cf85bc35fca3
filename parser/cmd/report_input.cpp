#include "report_input.h"
#include "read_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zarn_area_file.h"

namespace vorn::report::cmd
{

namespace fs = std::filesystem;

namespace
{

constexpr const char *k_previous_suffix = ".previous";

/* Files of the readback and of a collected directory that are no
 * region. */
bool is_listing_file(const std::string &name)
{
	return name == "status" || name == "erase" || name == "store-status" ||
	       name == "summary.txt" || name == "report.json";
}

struct counts {
	bool known = false;
	uint64_t dropped_records = 0, dropped_bytes = 0, unfinished = 0;
};

void add(loaded_regions *out, std::string name, std::string text,
	 const counts &c = {})
{
	/* The store's own regions say nothing while they are empty, and
	 * vorn-collect keeps them only when they hold text: left out, so
	 * that an area image, a readback and what vorn-collect made of them
	 * read alike. */
	int32_t cpu = -1;
	region_kind kind = kind_of_region(name, &cpu);
	if ((kind == region_kind::store || kind == region_kind::kernel_log) &&
	    text.empty())
		return;
	out->texts.push_back(std::move(text));
	region_input in;
	in.name = std::move(name);
	in.text = out->texts.back();
	in.counts_known = c.known;
	in.dropped_records = c.dropped_records;
	in.dropped_bytes = c.dropped_bytes;
	in.unfinished_bytes = c.unfinished;
	out->regions.push_back(std::move(in));
}

bool ends_with(const std::string &s, const char *suffix)
{
	size_t n = std::strlen(suffix);
	// The size test comes first, as s.size() - n would wrap for a shorter name.
	return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

counts counts_of(const status_content &c)
{
	return {true, c.dropped_records, c.dropped_bytes, c.unfinished};
}

void note_store(loaded_regions *out, bool known, uint64_t records,
		uint64_t bytes, const std::vector<std::string> &dropped)
{
	out->store.counts_known = out->store.counts_known || known;
	out->store.unplaced_records += records;
	out->store.unplaced_bytes += bytes;
	out->store.dropped.insert(out->store.dropped.end(), dropped.begin(),
				  dropped.end());
}

bool has_region(const loaded_regions &l, const std::string &name)
{
	for (const region_input &r : l.regions)
		if (r.name == name)
			return true;
	return false;
}

/* The files of a directory that the store's account did not give: every
 * regular file but the listing files (the current or the previous ones
 * of a readback), in name order, as a region each. */
bool load_other_files(const fs::path &dir, bool previous, loaded_regions *out,
		      std::string *error)
{
	std::vector<std::string> names;
	std::error_code ec;
	for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
		std::string name = e.path().filename().string();
		if (is_listing_file(name) ||
		    ends_with(name, k_previous_suffix) != previous)
			continue;
		names.push_back(name);
	}
	if (ec) {
		*error = dir.string() + ": " + ec.message();
		return false;
	}
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		std::string region = name;
		if (previous)
			region.resize(region.size() -
				      std::strlen(k_previous_suffix));
		if (has_region(*out, region))
			continue;
		std::string text;
		if (!read_file(dir / name, &text, error))
			return false;
		add(out, region, std::move(text));
	}
	return true;
}

bool load_directory(const fs::path &dir, bool previous, loaded_regions *out,
		    std::string *error)
{
	std::error_code ec;
	std::string text;
	/* What vorn-collect wrote: the regions of the boot before, as its
	 * copy of the status chose them. */
	if (fs::exists(dir / "store-status", ec)) {
		if (!read_file(dir / "store-status", &text, error))
			return false;
		store_status s = parse_status(text);
		return load_chosen(dir, s, previous_boot(s), false, false, out,
				   error) &&
		       load_other_files(dir, false, out, error);
	}
	if (!fs::exists(dir / "status", ec))
		return load_other_files(dir, previous, out, error);
	/* The readback: every region's current content, or every previous
	 * one. */
	if (!read_file(dir / "status", &text, error))
		return false;
	store_status s = parse_status(text);
	std::vector<chosen_content> chosen;
	for (const status_region &r : s.regions) {
		if (!previous && r.current.present)
			chosen.push_back({&r, false, &r.current});
		if (previous && r.previous.present)
			chosen.push_back({&r, true, &r.previous});
	}
	return load_chosen(dir, s, chosen, true, !previous, out, error) &&
	       load_other_files(dir, previous, out, error);
}

bool load_image(const std::string &path, bool previous, loaded_regions *out,
		std::string *error)
{
	zarn_file::image img;
	std::string why;
	switch (zarn_file::read_image_file(path, &img, &why)) {
	case zarn_file::result::ok:
		break;
	case zarn_file::result::not_an_image:
		*error = path + ": no region store in it (" + why + ")";
		return false;
	case zarn_file::result::unreadable:
		*error = path + ": " + why;
		return false;
	}
	for (const zarn_file::region &r : img.regions) {
		if (previous && !r.has_previous)
			continue;
		const zarn_file::content &c = previous ? r.previous : r.current;
		out->store.listed.push_back(r.name);
		add(out, r.name, c.text,
		    {true, c.dropped_records, c.dropped_bytes,
		     c.unfinished_bytes});
	}
	/* The current contents are the last boot's, the previous ones
	 * mostly the boot before's. */
	note_store(out, true,
		   previous ? img.earlier_unplaced_records
			    : img.unplaced_records,
		   previous ? img.earlier_unplaced_bytes : img.unplaced_bytes,
		   img.dropped);
	return true;
}

/* Whether the regular file at path begins as an area image does. */
bool looks_like_image(const fs::path &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	char head[ZARN_COPY_SIZE + 4] = {};
	bool image =
		fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
		uint64_t(st.st_size) >= ZARN_MIN_AREA &&
		pread(fd, head, sizeof(head), 0) == ssize_t(sizeof(head)) &&
		zarn_file::has_magic(head, sizeof(head));
	close(fd);
	return image;
}

} // namespace

bool load_chosen(const fs::path &dir, const store_status &status,
		 const std::vector<chosen_content> &chosen, bool readback_names,
		 bool this_boot, loaded_regions *out, std::string *error)
{
	uint32_t boot = 0;
	for (const chosen_content &c : chosen) {
		out->store.listed.push_back(c.region->name);
		boot = std::max(boot, c.content->boot);
		fs::path file =
			dir / (readback_names ? c.file() : c.region->name);
		std::error_code ec;
		if (!fs::exists(file, ec))
			continue;
		std::string text;
		if (!read_file(file, &text, error))
			return false;
		add(out, c.region->name, std::move(text),
		    counts_of(*c.content));
	}
	/* What went to no region is known for this boot and the one before
	 * it. */
	bool before =
		status.boot_known && !chosen.empty() && boot + 1 == status.boot;
	uint64_t records = this_boot ? status.unplaced_records
			   : before  ? status.earlier_unplaced_records
				     : 0;
	uint64_t bytes = this_boot ? status.unplaced_bytes
			 : before  ? status.earlier_unplaced_bytes
				   : 0;
	note_store(out, status.valid, records, bytes, status.dropped);
	return true;
}

bool load_argument(const std::string &arg, bool previous, loaded_regions *out,
		   std::string *error)
{
	std::string name;
	fs::path path = arg;
	size_t eq = arg.find('=');
	std::error_code ec;
	if (eq != std::string::npos && eq > 0 && !fs::exists(arg, ec)) {
		name = arg.substr(0, eq);
		path = arg.substr(eq + 1);
	}
	fs::file_status st = fs::status(path, ec);
	if (ec || !fs::exists(st)) {
		*error = path.string() + ": no such file or directory";
		return false;
	}
	if (fs::is_directory(st))
		return load_directory(path, previous, out, error);
	if (name.empty() && looks_like_image(path))
		return load_image(path.string(), previous, out, error);

	std::string text;
	if (!read_file(path, &text, error))
		return false;
	if (name.empty()) {
		name = path.filename().string();
		if (ends_with(name, k_previous_suffix))
			name.resize(name.size() -
				    std::strlen(k_previous_suffix));
	}
	add(out, name, std::move(text));
	return true;
}

} // namespace vorn::report::cmd
