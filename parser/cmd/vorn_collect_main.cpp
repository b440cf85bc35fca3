/* vorn-collect: after a reboot, copies the snapshot the previous boot
 * left in the region store out of its readback into a directory of its
 * own, with the summary and the JSON report beside the regions, and when
 * asked erases them from the store once they are safely written. The
 * work is collect.cpp; this is its command line. */
#include <cstdio>
#include <string>

#include "collect.h"

namespace
{

namespace cmd = vorn::report::cmd;

constexpr int exit_usage = 64;

const char *k_usage =
	"usage: vorn-collect [--source DIR] [--dest DIR] [--erase]\n"
	"Copies the previous boot's regions out of the region store's\n"
	"readback (default /sys/kernel/zarn) into a directory per boot\n"
	"under DEST (default /var/lib/vorn-snapshot), with store-status,\n"
	"summary.txt and report.json beside them, every file synced before\n"
	"the directory is renamed into place. A boot already collected is\n"
	"left as it is.\n"
	"  --erase  then erase those regions from the store (SOURCE/erase),\n"
	"           only once the collection is safely on disk\n"
	"exit status: 0 done (or nothing to collect), 1 failed, 64 usage\n";

} // namespace

int main(int argc, char **argv)
{
	cmd::collect_options o;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if ((a == "--source" || a == "--dest") && i + 1 < argc) {
			(a == "--source" ? o.source : o.dest) = argv[++i];
		} else if (a == "--erase") {
			o.erase = true;
		} else if (a == "--help" || a == "-h") {
			std::fputs(k_usage, stdout);
			return 0;
		} else {
			std::fputs(k_usage, stderr);
			return exit_usage;
		}
	}
	return cmd::collect(o);
}
