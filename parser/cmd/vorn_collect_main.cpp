/* vorn-collect: after a reboot, copies the snapshot the previous boot left
 * in the region store out of its readback files into a directory of its
 * own, with the summary and the JSON report beside the regions, as a
 * board's boot-time archiver does for the kernel's persistent-RAM store.
 *
 * Which text belongs to the previous boot comes from the store's status
 * file: a region marked "(from an earlier boot)" holds it as its current
 * content (nothing has created the region since the reboot); a region
 * created again since holds it as "<name>.previous".
 *
 * The directory is named by the snapshot itself: the main block's time
 * when it has one, and a hash of every region's name and text, so a second
 * run finds the boot already collected and changes nothing. It is written
 * under a temporary name and renamed into place whole.
 */
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "read_file.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace
{

namespace fs = std::filesystem;
namespace vr = vorn::report;
using vorn::report::cmd::read_file;

enum exit_code {
	exit_done = 0, /* collected, already collected, or nothing to collect */
	exit_failed = 1,
	exit_usage = 64,
};

const char *k_usage =
	"usage: vorn-collect [--source DIR] [--dest DIR]\n"
	"Copies the previous boot's regions out of the region store's\n"
	"readback files (default /sys/kernel/debug/zarn) into a directory\n"
	"per boot under DEST (default /var/lib/vorn-snapshot), with\n"
	"summary.txt and report.json beside them. A boot already collected\n"
	"is left as it is.\n"
	"exit status: 0 done (or nothing to collect), 1 failed, 64 usage\n";

struct region_file {
	std::string name; /* the region's */
	std::string file; /* in the source directory */
	std::string text;
};

bool write_file(const fs::path &path, const std::string &text,
		std::string *error)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
	out.flush();
	if (!out) {
		*error = path.string() + ": cannot write";
		return false;
	}
	return true;
}

/* A region name becomes a file name: nothing that could leave the
 * directory or hide a file. */
bool safe_name(const std::string &n)
{
	if (n.empty() || n.size() > 31 || n[0] == '.')
		return false;
	for (char c : n)
		if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
		      c == '-' || c == '.'))
			return false;
	return true;
}

/* The previous boot's region files, from the store's status. */
std::vector<region_file> previous_boot(const std::string &status)
{
	std::vector<region_file> out;
	std::istringstream in(status);
	std::string line;
	region_file *open = nullptr;
	bool earlier = false;
	while (std::getline(in, line)) {
		int id = 0;
		char name[64] = {};
		if (std::sscanf(line.c_str(), "region %d %63s", &id, name) ==
		    2) {
			open = nullptr;
			if (!safe_name(name))
				continue;
			earlier = line.find(" (from an earlier boot)") !=
				  std::string::npos;
			out.push_back({name, earlier ? name : "", ""});
			open = &out.back();
		} else if (open && !earlier &&
			   line.rfind("  previous:", 0) == 0) {
			open->file = open->name + ".previous";
		}
	}
	std::vector<region_file> kept;
	for (region_file &r : out)
		if (!r.file.empty())
			kept.push_back(std::move(r));
	return kept;
}

uint64_t fnv1a64(const std::vector<region_file> &regions)
{
	uint64_t h = 14695981039346656037ull;
	auto add = [&h](const std::string &s) {
		for (unsigned char c : s)
			h = (h ^ c) * 1099511628211ull;
		h = (h ^ 0xff) * 1099511628211ull;
	};
	for (const region_file &r : regions) {
		add(r.name);
		add(r.text);
	}
	return h;
}

/* "20261223T235001Z-0123456789abcdef", or only the hash when the main
 * block has no time. */
std::string boot_name(const vr::report &rep, uint64_t hash)
{
	char buf[64];
	std::string name;
	for (const vr::main_block &m : rep.mains)
		if (m.time.has_stamp) {
			std::snprintf(buf, sizeof(buf),
				      "%04d%02d%02dT%02d%02d%02dZ-",
				      int(m.time.year), int(m.time.month),
				      int(m.time.day), int(m.time.hour),
				      int(m.time.minute), int(m.time.second));
			name = buf;
			break;
		}
	std::snprintf(buf, sizeof(buf), "%016" PRIx64, hash);
	return name + buf;
}

int collect(const fs::path &source, const fs::path &dest)
{
	std::string error, status;
	if (!read_file(source / "status", &status, &error)) {
		std::fprintf(stderr, "vorn-collect: %s\n", error.c_str());
		return exit_failed;
	}
	std::vector<region_file> regions = previous_boot(status);
	bool any = false;
	for (region_file &r : regions) {
		if (!read_file(source / r.file, &r.text, &error)) {
			std::fprintf(stderr, "vorn-collect: %s\n",
				     error.c_str());
			return exit_failed;
		}
		any = any || !r.text.empty();
	}
	if (!any) {
		std::printf(
			"vorn-collect: no snapshot of an earlier boot in %s\n",
			source.c_str());
		return exit_done;
	}

	/* The report covers the snapshot's own regions; the store's region
	 * (what was written before they existed) is copied beside them. */
	std::vector<vr::region_input> inputs;
	for (const region_file &r : regions) {
		int32_t cpu = -1;
		if (vr::kind_of_region(r.name, &cpu) != vr::region_kind::other)
			inputs.push_back({r.name, r.text});
	}
	vr::report rep = vr::parse_regions(inputs);
	fs::path target = dest / boot_name(rep, fnv1a64(regions));
	std::error_code ec;
	if (fs::exists(target, ec)) {
		std::printf("vorn-collect: already collected in %s\n",
			    target.c_str());
		return exit_done;
	}

	fs::create_directories(dest, ec);
	fs::path tmp = dest / (".partial-" + target.filename().string());
	fs::remove_all(tmp, ec);
	if (!fs::create_directory(tmp, ec)) {
		std::fprintf(stderr, "vorn-collect: %s: %s\n", tmp.c_str(),
			     ec.message().c_str());
		return exit_failed;
	}
	bool ok = true;
	for (const region_file &r : regions)
		ok = ok && write_file(tmp / r.name, r.text, &error);
	ok = ok && write_file(tmp / "store-status", status, &error) &&
	     write_file(tmp / "summary.txt", vr::to_summary(rep), &error) &&
	     write_file(tmp / "report.json", vr::to_json(rep), &error);
	if (ok) {
		fs::rename(tmp, target, ec);
		if (ec)
			error = target.string() + ": " + ec.message();
	}
	if (!ok || ec) {
		std::fprintf(stderr, "vorn-collect: %s\n", error.c_str());
		fs::remove_all(tmp, ec);
		return exit_failed;
	}
	std::printf("vorn-collect: %zu regions collected in %s (snapshot %s)\n",
		    regions.size(), target.c_str(),
		    vr::status_name(rep.status));
	return exit_done;
}

} // namespace

int main(int argc, char **argv)
{
	fs::path source = "/sys/kernel/debug/zarn";
	fs::path dest = "/var/lib/vorn-snapshot";
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if ((a == "--source" || a == "--dest") && i + 1 < argc) {
			(a == "--source" ? source : dest) = argv[++i];
		} else if (a == "--help" || a == "-h") {
			std::fputs(k_usage, stdout);
			return exit_done;
		} else {
			std::fputs(k_usage, stderr);
			return exit_usage;
		}
	}
	return collect(source, dest);
}
