/* Running vorn-report from a test: its output and exit status, bounded
 * by a time-out so a hang fails. */
#ifndef VORN_REPORT_TESTS_COMMAND_TEST_H
#define VORN_REPORT_TESTS_COMMAND_TEST_H

#include <string>
#include <vector>

namespace vorn::report::fixture
{

struct command_result {
	int status = -1; /* the exit status; 124 when it timed out */
	std::string out;
	std::string err;
};

command_result run_report(const std::vector<std::string> &args);

/* A fresh directory under the system's temporary directory. */
std::string make_temp_dir();
void write_file(const std::string &path, const std::string &text);
/* A file's bytes, "" when it cannot be read; read_fixture() the same for
 * a path under tests/fixtures. */
std::string slurp(const std::string &path);
std::string read_fixture(const std::string &rel);

/* The smallest whole snapshot: one task ("sh", pid 42, one frame) in the
 * main block and on CPU 0. */
struct one_task_snapshot {
	std::string main; /* ks_main's text */
	std::string cpu0; /* ks_0's text */
};
one_task_snapshot make_one_task_snapshot();

} // namespace vorn::report::fixture

#endif /* VORN_REPORT_TESTS_COMMAND_TEST_H */
