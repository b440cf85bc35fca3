/* The report as JSON, in the versioned schema of docs/report-json.md. */
#ifndef VORN_REPORT_JSON_H
#define VORN_REPORT_JSON_H

#include <string>

#include "vorn_report/report.h"

namespace vorn::report
{

constexpr int k_json_schema_version = 3;

std::string to_json(const report &r);

} // namespace vorn::report

#endif /* VORN_REPORT_JSON_H */
