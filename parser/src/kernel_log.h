/* Reading the store's kernel-log region ("zarn_kmsg") into
 * report::klog, and the text of one of its lines. */
#ifndef VORN_REPORT_KERNEL_LOG_H
#define VORN_REPORT_KERNEL_LOG_H

#include <string_view>

#include "vorn_report/report.h"

namespace vorn::report::detail
{

void parse_kernel_log(report *r, int region, std::string_view text);

/* A kernel log line without the time stamp printk puts before it
 * ("[    5.123456] ", and the caller field "[    T1] " when the kernel
 * has one). */
std::string_view log_text(std::string_view line);

} // namespace vorn::report::detail

#endif /* VORN_REPORT_KERNEL_LOG_H */
