/* What vorn-report reads: a simulator store file, a directory of readback
 * files copied off a board (one file per region, named by the region;
 * "<name>.previous" for the content an earlier load left), or single text
 * files, each a region named by its file name (or by NAME=PATH). */
#ifndef VORN_REPORT_CMD_REPORT_INPUT_H
#define VORN_REPORT_CMD_REPORT_INPUT_H

#include <deque>
#include <string>
#include <vector>

#include "vorn_report/parse.h"

namespace vorn::report::cmd
{

struct loaded_regions {
	/* Owns the texts the regions point into. */
	std::deque<std::string> texts;
	std::vector<region_input> regions;
	/* What a store file counted over all its regions. */
	store_info store;
};

/* Adds the regions of one argument; false with *error when it cannot be
 * read. previous picks the contents an earlier load left. */
bool load_argument(const std::string &arg, bool previous, loaded_regions *out,
		   std::string *error);

} // namespace vorn::report::cmd

#endif /* VORN_REPORT_CMD_REPORT_INPUT_H */
