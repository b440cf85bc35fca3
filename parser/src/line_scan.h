/* A small scanner for the fixed line formats of a snapshot. A format is
 * literal text with these conversions, each matched in full:
 *
 *   %d  signed decimal, int32_t *      %D  signed decimal, int64_t *
 *   %u  unsigned decimal, uint32_t *   %U  unsigned decimal, uint64_t *
 *   %x  1 to 8 hex digits, uint32_t *  %X  1 to 16 hex digits, uint64_t *
 *       (hex digits are lower case: 0-9, a-f)
 *   %c  any one byte, char *           %%  a '%'
 *
 * Numbers that do not fit their type do not match. Nothing is skipped:
 * a blank in the format matches exactly one blank.
 */
#ifndef VORN_REPORT_LINE_SCAN_H
#define VORN_REPORT_LINE_SCAN_H

#include <cstddef>
#include <string_view>

namespace vorn::report::detail
{

constexpr size_t k_no_match = static_cast<size_t>(-1);

/* True when the whole of s matches fmt; the outputs are then set. */
bool scan(std::string_view s, const char *fmt, ...);
/* The number of bytes of s that a match of fmt takes from its start, or
 * k_no_match. */
size_t scan_prefix(std::string_view s, const char *fmt, ...);

} // namespace vorn::report::detail

#endif /* VORN_REPORT_LINE_SCAN_H */
