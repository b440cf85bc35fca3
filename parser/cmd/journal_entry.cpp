/*
 * Turns a report into a list of journal fields and delivers that list in one of two ways.
 * collected_entry() builds the fields; send_to_journal() hands them to libsystemd where the build
 * has it, and journal_export() writes the same fields as text and bytes without that library.
 */
#include "journal_entry.h"

#include <sys/uio.h>

#include <cstring>

#ifdef VORN_COLLECT_JOURNAL
#include <systemd/sd-journal.h>
#endif

#include "vorn_report/summary.h"

namespace vorn::report::cmd
{

namespace
{

/* A verdict from the kernel's own reports or the detectors is an error
 * a fleet alerts on; a snapshot taken on request is a notice. */
const char *priority_of(const verdict &v)
{
	// Syslog levels: 3 is error, 5 is notice. A source not listed here, an empty one included, is
	// a notice.
	if (v.source == "kernel_log" || v.source == "softlockup" ||
	    v.source == "hung_task" || v.source == "unresponsive")
		return "3";
	return "5";
}

} // namespace

std::vector<journal_field> collected_entry(const report &r,
					   const std::string &boot,
					   const std::string &path)
{
	const verdict &v = r.what;
	std::string title = v.title.empty() ? "no snapshot" : v.title;
	std::vector<journal_field> f = {
		{"MESSAGE",
		 "vorn_snapshot of an earlier boot: " + title +
			 (v.signature.empty() ? std::string()
					      : " [" + v.signature + "]") +
			 ", collected in " + path},
		{"MESSAGE_ID", k_collected_message_id},
		{"PRIORITY", priority_of(v)},
		{"SYSLOG_IDENTIFIER", "vorn-collect"},
		{"VORN_TITLE", title},
		{"VORN_SIGNATURE", v.signature},
		{"VORN_KIND", v.kind},
		{"VORN_SOURCE", v.source},
		{"VORN_STATUS", status_name(r.status)},
		{"VORN_BOOT", boot},
		{"VORN_DIRECTORY", path},
	};
	if (!v.function.empty())
		f.push_back({"VORN_FUNCTION", v.function});
	// The first main block with a usable time gives the field; without one it is left out.
	for (const main_block &m : r.mains) {
		std::string iso = iso8601(m.time);
		if (!iso.empty()) {
			f.push_back({"VORN_SNAPSHOT_TIME", iso});
			break;
		}
	}
	if (r.klog.present && r.klog.dumps)
		f.push_back({"VORN_KERNEL_LOG_REASON", r.klog.reason});
	return f;
}

bool journal_available()
{
#ifdef VORN_COLLECT_JOURNAL
	return true;
#else
	return false;
#endif
}

bool send_to_journal(const std::vector<journal_field> &fields,
		     std::string *error)
{
#ifdef VORN_COLLECT_JOURNAL
	std::vector<std::string> items;
	std::vector<iovec> iov;
	items.reserve(fields.size());
	for (const journal_field &f : fields)
		items.push_back(f.name + "=" + f.value);
	// A second pass, because each iovec points into its string: the strings must all be in place
	// before their addresses are taken, and must outlive the send.
	for (std::string &s : items)
		iov.push_back({s.data(), s.size()});
	// The call returns a negative errno value, hence strerror(-r) below.
	int r = sd_journal_sendv(iov.data(), int(iov.size()));
	if (r < 0) {
		*error = std::string("the journal refused the entry: ") +
			 std::strerror(-r);
		return false;
	}
	return true;
#else
	(void)fields;
	*error = "this build of vorn-collect has no journal support";
	return false;
#endif
}

std::string journal_export(const std::vector<journal_field> &fields,
			   uint64_t realtime_us)
{
	std::string out =
		"__REALTIME_TIMESTAMP=" + std::to_string(realtime_us) + "\n";
	for (const journal_field &f : fields) {
		// The NAME=value form ends at the first line end, so it fits only values without one.
		if (f.value.find('\n') == std::string::npos) {
			out += f.name + "=" + f.value + "\n";
			continue;
		}
		/* A value with line ends: the name, its length as 64-bit
		 * little-endian, the bytes. */
		out += f.name + "\n";
		uint64_t n = f.value.size();
		// Shifting gives the low byte first on any host: a length of 300 goes out as 2c 01 and six
		// zero bytes.
		for (int i = 0; i < 8; i++)
			out.push_back(char(n >> (8 * i) & 0xff));
		out += f.value + "\n";
	}
	// The empty line ends the entry.
	return out + "\n";
}

} // namespace vorn::report::cmd
