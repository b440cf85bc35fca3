/* What the reader commands read:
 *
 * - an area image: a board's reserved area dumped into a file (a
 *   debugger's dump, dd of the range through /dev/mem, QEMU's pmemsave)
 *   or the simulator's store file, which holds the same image; read
 *   through the store's own checks (linux/host/zarn_image.c), with the
 *   store's counts;
 * - a directory the Linux host's readback serves (/sys/kernel/zarn, or a
 *   copy): one file per region, named by the region, "<name>.previous"
 *   for the content an earlier load left, and "status", whose counts and
 *   list of regions it is read with;
 * - a directory vorn-collect wrote: the regions the boot before left,
 *   read by its "store-status" (summary.txt and report.json are its
 *   output, not regions);
 * - single text files, each a region named by its file name (or given as
 *   NAME=PATH).
 *
 * Only regular files are read (a FIFO or a device is refused, never
 * waited on), a region's file up to k_max_region_file bytes and an image
 * up to an area's largest (1 GiB; only the text it places is read). */
#ifndef VORN_REPORT_CMD_REPORT_INPUT_H
#define VORN_REPORT_CMD_REPORT_INPUT_H

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "store_status.h"
#include "vorn_report/parse.h"

namespace vorn::report::cmd
{

struct loaded_regions {
	/* Owns the texts the regions point into. */
	std::deque<std::string> texts;
	/* Every region read, the store's own ("zarn_default",
	 * "zarn_kmsg") among them when they hold text: the reader tells them
	 * apart by name. */
	std::vector<region_input> regions;
	/* What the store said: its counts, the regions it holds, the ones
	 * it dropped. */
	store_info store;
};

/* Adds the regions of one argument; false with *error when it cannot be
 * read. previous picks the contents an earlier load left. */
bool load_argument(const std::string &arg, bool previous, loaded_regions *out,
		   std::string *error);

/* Adds the chosen contents of a status, each read from dir: from the file
 * the readback serves it as (readback_names), else from one named by its
 * region (a collected directory). A file that is not there is left out;
 * the store's list of regions then says it is missing. The store's
 * counts come with them: what went to no region in this boot
 * (this_boot), else in the boot before when the contents are its. */
bool load_chosen(const std::filesystem::path &dir, const store_status &status,
		 const std::vector<chosen_content> &chosen, bool readback_names,
		 bool this_boot, loaded_regions *out, std::string *error);

} // namespace vorn::report::cmd

#endif /* VORN_REPORT_CMD_REPORT_INPUT_H */
