/* The report as JSON, in the versioned schema of docs/report-json.md. */
#ifndef VORN_REPORT_JSON_H
#define VORN_REPORT_JSON_H

#include <iosfwd>
#include <string>

#include "vorn_report/report.h"

namespace vorn::report
{

constexpr int k_json_schema_version = 3;

/* Written as it is made: memory beyond the report is one element's. */
void write_json(const report &r, std::ostream &os);
std::string to_json(const report &r);

} // namespace vorn::report

#endif /* VORN_REPORT_JSON_H */
