/* The journal entry vorn-collect writes for each boot it collects, as
 * systemd's own pstore archiver reports what it archives: a message id of
 * the project's own, the title and signature of what happened, the boot
 * and where its files are, so the log shipping a fleet already runs
 * (systemd-journal-upload, a log collector's journal input) carries it to
 * wherever the fleet counts its faults.
 *
 * The entry goes to the journal through libsystemd's journal API when the
 * build has it (VORN_COLLECT_JOURNAL; off for the static build for the
 * target, where libsystemd is not available static). Its journal export
 * format (what systemd-journal-remote reads) is written without
 * libsystemd. */
#ifndef VORN_REPORT_CMD_JOURNAL_ENTRY_H
#define VORN_REPORT_CMD_JOURNAL_ENTRY_H

#include <string>
#include <vector>

#include "vorn_report/report.h"

namespace vorn::report::cmd
{

/* MESSAGE_ID of the entry: a snapshot of an earlier boot was collected. */
constexpr const char *k_collected_message_id =
	"4e55620bc91f4257bd7d6996efb3612a";

struct journal_field {
	std::string name;  /* upper case, digits and '_' */
	std::string value; /* any bytes */
};

/* The entry's fields for the report of a boot collected as boot (the
 * directory's name) into path. */
std::vector<journal_field> collected_entry(const report &r,
					   const std::string &boot,
					   const std::string &path);

/* Whether this build sends to the journal. */
bool journal_available();

/* Sends the entry to the journal; false with *error when it cannot (no
 * journal in this build, or the journal refused it). Where no journal
 * daemon runs, libsystemd drops the entry and reports success. */
bool send_to_journal(const std::vector<journal_field> &fields,
		     std::string *error);

/* The entry in the journal export format, with its time stamp
 * (__REALTIME_TIMESTAMP, microseconds since 1970) first. */
std::string journal_export(const std::vector<journal_field> &fields,
			   uint64_t realtime_us);

} // namespace vorn::report::cmd

#endif /* VORN_REPORT_CMD_JOURNAL_ENTRY_H */
