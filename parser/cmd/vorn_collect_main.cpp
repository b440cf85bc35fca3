/* vorn-collect: after a reboot, copies the snapshot the previous boot
 * left in the region store out of its readback into a directory of its
 * own, with the summary and the JSON report beside the regions, writes
 * one journal entry for each boot it collects (journal_entry.h), and when
 * asked erases them from the store once they are safely written. The
 * work is collect.cpp; this is its command line. */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_setup.h"
#include "collect.h"
#include "journal_entry.h"

namespace
{

namespace fs = std::filesystem;
namespace vr = vorn::report;
namespace cmd = vorn::report::cmd;

struct options {
	cmd::collect_options collect;
	std::string source = "/sys/kernel/zarn";
	std::string dest = "/var/lib/vorn-snapshot";
	bool no_journal = false;
	std::string journal_export;
};

const char k_description[] =
	"vorn-collect: copy the previous boot's regions (and the kernel log "
	"of its crash) out of the region store's readback into a directory "
	"per boot under DEST, with store-status, summary.txt and report.json "
	"beside them, every file synced before the directory is renamed "
	"into place, and write one journal entry for the boot (its title, "
	"signature and directory). A boot already collected is left as it "
	"is.";

const char k_footer[] =
	"Exit status: 0 done (or nothing to collect, or collected already); "
	"1 failed (no store to read, its files could not be read, the "
	"directory not written or the erase refused); 64 a usage error. A "
	"journal that cannot take the entry is said on stderr and fails "
	"nothing.";

void build(CLI::App &app, options &o)
{
	cmd::setup_app(app, "vorn-collect", k_description, k_footer);
	app.add_option("--source", o.source,
		       "the store's readback (default /sys/kernel/zarn)")
		->type_name("DIR")
		->group("Files");
	app.add_option("--dest", o.dest,
		       "where each boot's directory goes (default "
		       "/var/lib/vorn-snapshot)")
		->type_name("DIR")
		->group("Files");
	app.add_flag("--erase", o.collect.erase,
		     "then erase the collected regions from the store "
		     "(SOURCE/erase), only once the collection is safely on "
		     "disk")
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

/* The boot's journal entry: to the journal unless told not to, and in
 * the export format to a file when asked. Neither fails the collection. */
void report_to_journal(const options &o, const vr::report &rep,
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
	std::ofstream out(o.journal_export, std::ios::binary | std::ios::trunc);
	out << cmd::journal_export(fields, now_us);
	out.flush();
	if (!out)
		std::fprintf(stderr, "vorn-collect: %s: cannot write\n",
			     o.journal_export.c_str());
}

int run(options &o)
{
	o.collect.source = o.source;
	o.collect.dest = o.dest;
	o.collect.collected = [&o](const vr::report &rep,
				   const fs::path &target) {
		report_to_journal(o, rep, target);
	};
	return cmd::collect(o.collect);
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	CLI::App app;
	build(app, o);
	return cmd::command_main(app, argc, argv, [&o] { return run(o); });
}
