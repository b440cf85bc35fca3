/* Reading the regions of a snapshot into a report. The reader never fails:
 * whatever it cannot place becomes an issue of the report, with where it
 * stands. It takes time linear in the size of its input (a region cut or
 * garbled anywhere included) and allocates in proportion to it.
 */
#ifndef VORN_REPORT_PARSE_H
#define VORN_REPORT_PARSE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_report/report.h"

namespace vorn::report
{

/* One region as read back: its name ("ks_main", "ks_3", anything else)
 * and its text. The counts are the store's, when it keeps them. */
struct region_input {
	std::string name;
	std::string_view text;
	bool counts_known = false;
	uint64_t dropped_records = 0;
	uint64_t dropped_bytes = 0;
	/* Bytes reserved by writers that never finished (NULs in text). */
	uint64_t unfinished_bytes = 0;
};

/* Parses every region, groups the threads by stack and works out the
 * status of the snapshot. The texts must stay valid during the call only.
 * store is what the store counted over all its regions, when it says.
 * A region that should be there and is not (listed by the store, or
 * named by the snapshot: ks_main, a CPU that collected a report) makes
 * the snapshot partial with an issue naming it; so does each region the
 * store dropped. */
report parse_regions(const std::vector<region_input> &regions,
		     const store_info &store = {});

/* The kind of region a name gives: "ks_main", "ks_<n>" (cpu set), other. */
region_kind kind_of_region(std::string_view name, int32_t *cpu);

} // namespace vorn::report

#endif /* VORN_REPORT_PARSE_H */
