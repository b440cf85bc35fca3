/* vorn-collect's work: after a reboot, the regions the boot before left
 * in the region store copied out of its readback into a directory of
 * their own, with the store's status, the summary and the JSON report
 * beside them, as a board's boot-time archiver does for the kernel's
 * persistent-RAM store; then, when asked, those regions erased from the
 * store, as systemd's pstore archiver deletes what it archived.
 *
 * Which contents are the boot before's comes from the store's status
 * (previous_boot()): the kernel log of its crash ("zarn_kmsg") and what
 * was written before the module's regions existed ("zarn_default") are
 * kept beside the snapshot's regions.
 *
 * The directory is named by the snapshot itself: the main block's time
 * when it has one, and a hash of every region's name and text, so a second
 * run finds the boot already collected and changes nothing. It is written
 * under a temporary name, every file and the directory synced, renamed
 * into place whole, and the parent synced; only then may the store let
 * the regions go. */
#ifndef VORN_REPORT_CMD_COLLECT_H
#define VORN_REPORT_CMD_COLLECT_H

#include <filesystem>
#include <functional>
#include <string>

#include "vorn_report/report.h"

namespace vorn::report::cmd
{

struct collect_options {
	/* The store's readback. */
	std::filesystem::path source = "/sys/kernel/zarn";
	std::filesystem::path dest = "/var/lib/vorn-snapshot";
	/* Once the collection is safely written (or found collected), the
	 * collected regions are erased from the store through
	 * SOURCE/erase. */
	bool erase = false;
	/* Called once for a boot this run collected (not for one found
	 * collected already), with its report and its directory, before
	 * any erase: vorn-collect writes the boot's journal entry there. */
	std::function<void(const report &, const std::filesystem::path &)>
		collected;
};

enum collect_status {
	collect_done = 0, /* collected, already collected, or nothing to */
	collect_failed = 1,
};

/* Does the collection; what it did goes to standard output, what went
 * wrong to standard error, each with its cause. */
collect_status collect(const collect_options &o);

} // namespace vorn::report::cmd

#endif /* VORN_REPORT_CMD_COLLECT_H */
