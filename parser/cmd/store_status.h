/* The region store's status file, as the Linux host's readback serves it
 * (and vorn-collect keeps it as store-status): the store-wide counts, the
 * boot number, and per region its name, whether it is left from an
 * earlier boot, and the counts and boot of its current and previous
 * contents. And which contents the boot before this one left, the one
 * rule vorn-collect collects by and vorn-report reads a collected
 * directory by.
 *
 *   regions 7 unplaced 0 records 0 bytes
 *   boot 3, previous boot unplaced 0 records 0 bytes
 *   region 2 ks_main (from an earlier boot)
 *     current: size 507904 used 401188 records 12 unfinished 0 dropped 0
 * records 0 bytes boot 2 previous: ... previous replaced 0 region 5 (damaged
 * when found, dropped: bad name)
 *
 * A status of an older store without boot numbers reads too: its earlier
 * boot is what is marked "(from an earlier boot)", else the previous
 * contents. */
#ifndef VORN_REPORT_CMD_STORE_STATUS_H
#define VORN_REPORT_CMD_STORE_STATUS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::report::cmd
{

struct status_content {
	bool present = false;
	uint64_t size = 0, used = 0, records = 0, unfinished = 0;
	uint64_t dropped_records = 0, dropped_bytes = 0;
	bool boot_known = false;
	uint32_t boot = 0;
};

struct status_region {
	int id = -1;
	std::string name;
	bool earlier = false; /* not created since this boot's load */
	status_content current, previous;
};

struct store_status {
	bool valid = false; /* its first line was read */
	uint64_t unplaced_records = 0, unplaced_bytes = 0;
	bool boot_known = false;
	uint32_t boot = 0;
	uint64_t earlier_unplaced_records = 0, earlier_unplaced_bytes = 0;
	std::vector<status_region> regions; /* in the store's order */
	/* Regions the store dropped, as "region N: why". */
	std::vector<std::string> dropped;
};

/* Lines it cannot read are passed over; a region whose name is not of
 * the store's safe set is left out (it cannot be a file's name). */
store_status parse_status(std::string_view text);

/* One content chosen: the region's, current or previous. */
struct chosen_content {
	const status_region *region;
	bool previous;
	const status_content *content;
	/* The file the readback serves it as: the name, or
	 * "<name>.previous". */
	std::string file() const
	{
		return region->name + (previous ? ".previous" : "");
	}
};

/* What the boot before this one left, in the store's order: of every
 * content an earlier boot wrote (the current content of a region not
 * created since, a previous content older than this boot), those of the
 * newest such boot. Without boot numbers: the current content of every
 * region marked as from an earlier boot, else its previous content. */
std::vector<chosen_content> previous_boot(const store_status &s);

} // namespace vorn::report::cmd

#endif /* VORN_REPORT_CMD_STORE_STATUS_H */
