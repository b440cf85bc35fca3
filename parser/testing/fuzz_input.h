/* What the fuzzer checks for one input, shared with the hostile-input test
 * that runs every input the fuzzer ever failed on: the input is split into
 * regions at each "\0\1" pair, named ks_main, ks_0, ks_1 and so on (the
 * first byte picks whether the first region is the main one), parsed, and
 * rendered as JSON, which must be valid, and as a summary, in which no
 * byte may reach a terminal raw. */
#ifndef VORN_REPORT_TESTING_FUZZ_INPUT_H
#define VORN_REPORT_TESTING_FUZZ_INPUT_H

#include <string>
#include <string_view>

namespace vorn::report::fixture
{

/* True when the input passes; otherwise *why says what failed. */
bool check_fuzz_input(std::string_view data, std::string *why);

} // namespace vorn::report::fixture

#endif /* VORN_REPORT_TESTING_FUZZ_INPUT_H */
