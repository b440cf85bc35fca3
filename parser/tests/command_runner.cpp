/*
 * Runs the report program through the shell under a time limit. Both output streams go to files in
 * a fresh directory, which are read back before the directory is removed. The other helpers read
 * and write whole files byte for byte and build a small snapshot from the fake structures.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command_test.h"
#include "snapshot_text.h"

namespace vorn::report::fixture
{

namespace
{

std::string quoted(const std::string &s)
{
	// A single quote cannot stand inside single quotes, so each one closes them, adds an escaped
	// quote and reopens them: it's becomes 'it'\''s'.
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

} // namespace

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

std::string read_fixture(const std::string &rel)
{
	return slurp(std::string(VORN_REPORT_FIXTURES) + "/" + rel);
}

std::string make_temp_dir()
{
	std::string tmpl =
		(std::filesystem::temp_directory_path() / "vorn-report.XXXXXX")
			.string();
	// mkdtemp() writes the chosen name over the X's in place, so tmpl must be mutable; on failure
	// the result is an empty string.
	char *dir = mkdtemp(tmpl.data());
	return dir ? std::string(dir) : std::string();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

one_task_snapshot make_one_task_snapshot()
{
	fake_task t;
	t.pid = 42;
	t.comm = "sh";
	t.regs = counting_regs(0);
	t.frames = {{0xc0001000u, 0xc0002000u, "schedule+0x10/0x20"}};
	fake_main m;
	m.tasks = {t};
	return {main_block_text(m), cpu_block_text(0, t)};
}

command_result run_report(const std::vector<std::string> &args)
{
	std::string dir = make_temp_dir();
	std::string cmd = "timeout 30 " + quoted(VORN_REPORT_COMMAND);
	for (const std::string &a : args) {
		cmd += ' ';
		cmd += quoted(a);
	}
	cmd += " >";
	cmd += quoted(dir + "/out");
	cmd += " 2>";
	cmd += quoted(dir + "/err");
	int raw = std::system(cmd.c_str());
	command_result r;
	r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
	r.out = slurp(dir + "/out");
	r.err = slurp(dir + "/err");
	std::filesystem::remove_all(dir);
	return r;
}

} // namespace vorn::report::fixture
