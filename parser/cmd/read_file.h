/* A whole file read into memory, for the commands' inputs. */
#ifndef VORN_REPORT_CMD_READ_FILE_H
#define VORN_REPORT_CMD_READ_FILE_H

#include <filesystem>
#include <string>

namespace vorn::report::cmd
{

/* The file's bytes in *text; false with *error ("PATH: reason") when it
 * cannot be opened or read. */
bool read_file(const std::filesystem::path &path, std::string *text,
	       std::string *error);

} // namespace vorn::report::cmd

#endif /* VORN_REPORT_CMD_READ_FILE_H */
