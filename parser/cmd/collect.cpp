/*
 * Copies the regions of an earlier boot out of a readback into a directory of their own and, when
 * asked, has the store erase them. collect() reads the status, loads the chosen regions and stops
 * early when none holds text. The target's name comes from the parsed report and a hash of the
 * regions, so an existing target means the work is done; otherwise publish() builds it under a
 * temporary name and renames it. Erasing comes last, so a failed publish() leaves the store
 * untouched. The helpers report through one failure object, which collect() prints.
 */
#include "collect.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "read_file.h"
#include "report_input.h"
#include "store_status.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace vorn::report::cmd
{

namespace fs = std::filesystem;

namespace
{

/* A failure, said with the path and the system's own reason. */
struct failure {
	std::string text;
	bool set = false;
	void operator()(const fs::path &p, int err)
	{
		// The first failure is the cause; ones that follow from it must not replace it.
		if (set)
			return;
		text = p.string() + ": " + std::strerror(err);
		set = true;
	}
};

// FNV-1a over each region's name and text, in load order; the multiplication is meant to wrap at
// 64 bits.
uint64_t fnv1a64(const loaded_regions &l)
{
	uint64_t h = 14695981039346656037ull;
	auto add = [&h](std::string_view s) {
		for (unsigned char c : s)
			h = (h ^ c) * 1099511628211ull;
		// Marks the end of each string. Without it, name "ab" with text "c" would hash like name
		// "a" with text "bc".
		h = (h ^ 0xff) * 1099511628211ull;
	};
	for (const region_input &r : l.regions) {
		add(r.name);
		add(r.text);
	}
	return h;
}

/* "20261223T235001Z-0123456789abcdef", or only the hash when the main
 * block has no time. */
std::string boot_name(const report &rep, uint64_t hash)
{
	char buf[64];
	std::string name;
	for (const main_block &m : rep.mains)
		if (m.time.has_stamp) {
			std::snprintf(buf, sizeof(buf),
				      "%04d%02d%02dT%02d%02d%02dZ-",
				      int(m.time.year), int(m.time.month),
				      int(m.time.day), int(m.time.hour),
				      int(m.time.minute), int(m.time.second));
			name = buf;
			break;
		}
	// Padded to sixteen digits, so a hash of 0xabc reads 0000000000000abc and the names keep one
	// length.
	std::snprintf(buf, sizeof(buf), "%016" PRIx64, hash);
	return name + buf;
}

// Syncs what is at p through a descriptor of its own. For a directory this makes its entries last,
// which syncing the files inside does not do.
bool sync_path(const fs::path &p, int flags, failure *fail)
{
	int fd = open(p.c_str(), flags | O_CLOEXEC);
	// The failure is noted before close(), which could overwrite errno.
	if (fd < 0 || fsync(fd) != 0) {
		(*fail)(p, errno);
		if (fd >= 0)
			close(fd);
		return false;
	}
	close(fd);
	return true;
}

/* A new file written whole and synced. write(out) fills it. */
template <typename Write>
bool write_synced(const fs::path &p, Write write, failure *fail)
{
	// O_EXCL refuses a name that is already there instead of writing over it.
	int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0) {
		(*fail)(p, errno);
		return false;
	}
	bool ok;
	{
		// The buffer does not own fd but drains into it when destroyed, so this scope has to end
		// before the fsync() and close() below.
		fd_buffer buf(fd);
		std::ostream out(&buf);
		write(out);
		out.flush();
		ok = !buf.failed();
		if (!ok)
			(*fail)(p, buf.error());
	}
	if (ok && fsync(fd) != 0) {
		(*fail)(p, errno);
		ok = false;
	}
	// close() can still report a write error; it counts only when nothing failed earlier.
	if (close(fd) != 0 && ok) {
		(*fail)(p, errno);
		ok = false;
	}
	return ok;
}

/* dest and every directory above it that is missing, as mkdir -p. */
bool make_dirs(const fs::path &dest, failure *fail)
{
	fs::path at;
	// For /var/lib/x this tries /, /var, /var/lib and /var/lib/x in turn; those that exist answer
	// EEXIST.
	for (const fs::path &part : dest) {
		at /= part;
		if (mkdir(at.c_str(), 0700) == 0 || errno == EEXIST)
			continue;
		(*fail)(at, errno);
		return false;
	}
	// EEXIST also comes back for a plain file, so the end of the path is checked to be a
	// directory.
	struct stat st;
	if (stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		(*fail)(dest, stat(dest.c_str(), &st) ? errno : ENOTDIR);
		return false;
	}
	return true;
}

/* The collection written under a temporary name, then renamed into
 * place: every file and both directories synced around the rename. */
bool publish(const fs::path &dest, const fs::path &target,
	     const loaded_regions &l, const std::string &status,
	     const report &rep, failure *fail)
{
	if (!make_dirs(dest, fail))
		return false;
	// Inside dest, because rename() cannot cross file systems. The name follows from the target,
	// so a rerun for the same snapshot meets what an interrupted run left and clears it first.
	fs::path tmp = dest / (".partial-" + target.filename().string());
	std::error_code ec;
	fs::remove_all(tmp, ec);
	if (mkdir(tmp.c_str(), 0700) != 0) {
		(*fail)(tmp, errno);
		return false;
	}
	// From here each step runs only if all before it succeeded.
	bool ok = true;
	for (const region_input &r : l.regions)
		ok = ok &&
		     write_synced(
			     tmp / r.name,
			     [&](std::ostream &o) {
				     o.write(r.text.data(),
					     std::streamsize(r.text.size()));
			     },
			     fail);
	ok = ok &&
	     write_synced(
		     tmp / "store-status",
		     [&](std::ostream &o) { o << status; }, fail) &&
	     write_synced(
		     tmp / "summary.txt",
		     [&](std::ostream &o) { o << to_summary(rep); }, fail) &&
	     write_synced(
		     tmp / "report.json",
		     [&](std::ostream &o) { write_json(rep, o); }, fail) &&
	     sync_path(tmp, O_RDONLY | O_DIRECTORY, fail);
	if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
		(*fail)(target, errno);
		ok = false;
	}
	// The rename changed dest, so dest is synced too before success is reported.
	ok = ok && sync_path(dest, O_RDONLY | O_DIRECTORY, fail);
	if (!ok)
		fs::remove_all(tmp, ec);
	return ok;
}

/* Tells the store to let go of what the boot before left in each
 * collected region. */
bool erase_collected(const fs::path &source, const loaded_regions &l,
		     failure *fail)
{
	fs::path erase = source / "erase";
	for (const region_input &r : l.regions) {
		// Opened anew for each region, so each name goes out as a single write on its own
		// descriptor.
		int fd = open(erase.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
		if (fd < 0) {
			(*fail)(erase, errno);
			return false;
		}
		std::string line = r.name + "\n";
		ssize_t n = write(fd, line.data(), line.size());
		// Kept before close() can change it.
		int err = errno;
		close(fd);
		/* Nothing of an earlier boot left there (erased already, by
		 * a run before this one) is no failure. */
		if (n < 0 && err != ENOENT) {
			// Set directly, since this message names the region as well as the path.
			fail->text = erase.string() + " " + r.name + ": " +
				     std::strerror(err);
			fail->set = true;
			return false;
		}
	}
	return true;
}

} // namespace

collect_status collect(const collect_options &o)
{
	std::string error, status;
	if (!read_file(o.source / "status", &status, &error)) {
		std::fprintf(stderr,
			     "vorn-collect: %s (is vorn_zarn loaded? "
			     "--source names another readback)\n",
			     error.c_str());
		return collect_failed;
	}
	store_status s = parse_status(status);
	loaded_regions l;
	if (!load_chosen(o.source, s, previous_boot(s), true, false, &l,
			 &error)) {
		std::fprintf(stderr, "vorn-collect: %s\n", error.c_str());
		return collect_failed;
	}
	bool any = false;
	// Regions may be loaded and still be empty; without text in any of them no directory is made
	// and the run counts as done.
	for (const region_input &r : l.regions)
		any = any || !r.text.empty();
	if (!any) {
		std::printf(
			"vorn-collect: no snapshot of an earlier boot in %s\n",
			o.source.c_str());
		return collect_done;
	}

	report rep = parse_regions(l.regions, l.store);
	fs::path target = o.dest / boot_name(rep, fnv1a64(l));
	failure fail;
	std::error_code ec;
	// A lookup that fails reads as not found, and publish() then meets the cause and reports it.
	bool already = fs::exists(target, ec);
	if (!already && !publish(o.dest, target, l, status, rep, &fail)) {
		std::fprintf(stderr, "vorn-collect: %s\n", fail.text.c_str());
		return collect_failed;
	}
	if (already)
		std::printf("vorn-collect: already collected in %s\n",
			    target.c_str());
	else
		std::printf("vorn-collect: %zu regions collected in %s "
			    "(snapshot %s)\n",
			    l.regions.size(), target.c_str(),
			    status_name(rep.status));
	if (!already && o.collected) {
		// Puts the line above out before anything the callback prints.
		std::fflush(stdout);
		o.collected(rep, target);
	}
	if (!o.erase)
		return collect_done;
	// Reached for a boot found already collected too, so a run whose erase failed can simply be
	// repeated.
	if (!erase_collected(o.source, l, &fail)) {
		std::fprintf(stderr, "vorn-collect: cannot erase: %s\n",
			     fail.text.c_str());
		return collect_failed;
	}
	std::printf("vorn-collect: erased from the store what %s holds\n",
		    target.c_str());
	return collect_done;
}

} // namespace vorn::report::cmd
