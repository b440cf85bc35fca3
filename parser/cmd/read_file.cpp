/*
 * Copies a file's raw bytes through a string stream, setting *text only on success.
 */
#include "read_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vorn::report::cmd
{

bool read_file(const std::filesystem::path &path, std::string *text,
	       std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		*error = path.string() + ": " + std::strerror(errno);
		return false;
	}
	std::ostringstream s;
	// An empty file sets failbit on s alone, so the result is still true with empty text.
	s << in.rdbuf();
	if (in.bad()) {
		*error = path.string() + ": read error";
		return false;
	}
	*text = std::move(s).str();
	return true;
}

} // namespace vorn::report::cmd
