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
 * under a temporary name and renamed into place whole. Each boot collected
 * gets one journal entry (journal_entry.h).
 */
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_setup.h"
#include "journal_entry.h"
#include "read_file.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace
{

namespace fs = std::filesystem;
namespace vr = vorn::report;
namespace cmd = vorn::report::cmd;
using vorn::report::cmd::read_file;

enum exit_code {
	exit_done = 0, /* collected, already collected, or nothing to collect */
	exit_failed = 1,
	exit_usage = cmd::k_exit_usage,
};

struct collect_options {
	std::string source = "/sys/kernel/debug/zarn";
	std::string dest = "/var/lib/vorn-snapshot";
	bool no_journal = false;
	std::string journal_export;
};

const char k_description[] =
	"vorn-collect: copy the previous boot's regions out of the region "
	"store's readback files into a directory per boot under DEST, with "
	"summary.txt and report.json beside them, and write one journal "
	"entry for the boot (its title, signature and directory). A boot "
	"already collected is left as it is.";

const char k_footer[] =
	"Exit status: 0 done (or nothing to collect, or collected already); "
	"1 failed (the store's files could not be read or the directory not "
	"written); 64 a usage error. A journal that cannot take the entry is "
	"said on stderr and fails nothing.";

void build(CLI::App &app, collect_options &o)
{
	cmd::setup_app(app, "vorn-collect", k_description, k_footer);
	app.add_option("--source", o.source,
		       "the store's readback files (default "
		       "/sys/kernel/debug/zarn)")
		->type_name("DIR")
		->group("Files");
	app.add_option("--dest", o.dest,
		       "where each boot's directory goes (default "
		       "/var/lib/vorn-snapshot)")
		->type_name("DIR")
		->group("Files");
	app.add_flag("--no-journal", o.no_journal,
		     cmd::journal_available()
			     ? "write no journal entry"
			     : "write no journal entry (this build has no "
			       "journal: it never writes one)")
		->group("Journal");
	app.add_option("--journal-export", o.journal_export,
		       "also write the entry in the journal export format "
		       "to FILE (for systemd-journal-remote)")
		->type_name("FILE")
		->group("Journal");
}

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

/* The boot's journal entry: to the journal unless told not to, and in
 * the export format to a file when asked. Neither fails the collection. */
void report_to_journal(const collect_options &o, const vr::report &rep,
		       const fs::path &target)
{
	std::error_code ec;
	fs::path where = fs::absolute(target, ec);
	std::vector<cmd::journal_field> fields =
		cmd::collected_entry(rep, target.filename().string(),
				     (ec ? target : where).string());
	std::string error;
	/* A build without the journal (the static one for the target) says
	 * so in --help, not on every boot. */
	if (!o.no_journal && cmd::journal_available() &&
	    !cmd::send_to_journal(fields, &error))
		std::fprintf(stderr, "vorn-collect: journal: %s\n",
			     error.c_str());
	if (o.journal_export.empty())
		return;
	uint64_t now_us = uint64_t(
		std::chrono::duration_cast<std::chrono::microseconds>(
			std::chrono::system_clock::now().time_since_epoch())
			.count());
	if (!write_file(o.journal_export, cmd::journal_export(fields, now_us),
			&error))
		std::fprintf(stderr, "vorn-collect: %s\n", error.c_str());
}

int collect(const collect_options &o)
{
	const fs::path source = o.source, dest = o.dest;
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
		vr::region_kind kind = vr::kind_of_region(r.name, &cpu);
		if (kind == vr::region_kind::main ||
		    kind == vr::region_kind::cpu ||
		    kind == vr::region_kind::kernel_log)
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
	report_to_journal(o, rep, target);
	return exit_done;
}

} // namespace

int main(int argc, char **argv)
{
	collect_options o;
	CLI::App app;
	build(app, o);
	return cmd::command_main(app, argc, argv, [&o] { return collect(o); });
}
