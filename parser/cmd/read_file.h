/* Files as the commands read and write them: inputs are regular files
 * only (opened without waiting, so a FIFO or a device is refused, never
 * read) and never longer than a bound, so no input can make a command
 * wait or take memory without end; outputs are written through a file
 * descriptor so they can be synced before they are published. */
#ifndef VORN_REPORT_CMD_READ_FILE_H
#define VORN_REPORT_CMD_READ_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <streambuf>
#include <string>

namespace vorn::report::cmd
{

/* The longest file read as one region's text: 16 times the largest
 * region a store holds (4 MiB). */
constexpr uint64_t k_max_region_file = uint64_t(64) << 20;

/* The file's bytes in *text, at most max of them; false with *error
 * ("PATH: reason") when it is no regular file, is longer, or cannot be
 * opened or read. A file whose length the system does not know ahead
 * (sysfs gives 0 or a page) is read to its end within the same bound. */
bool read_file(const std::filesystem::path &path, std::string *text,
	       std::string *error, uint64_t max = k_max_region_file);

/* An output stream's buffer over a file descriptor it does not own.
 * failed() tells whether a write went wrong (errno then says why). */
class fd_buffer : public std::streambuf
{
      public:
	explicit fd_buffer(int fd);
	~fd_buffer() override;
	bool failed() const
	{
		return failed_;
	}
	int error() const
	{
		return error_;
	}

      protected:
	int_type overflow(int_type c) override;
	int sync() override;
	std::streamsize xsputn(const char *s, std::streamsize n) override;

      private:
	bool drain();
	int fd_;
	bool failed_ = false;
	int error_ = 0;
	char buf_[1 << 16];
};

} // namespace vorn::report::cmd

#endif /* VORN_REPORT_CMD_READ_FILE_H */
