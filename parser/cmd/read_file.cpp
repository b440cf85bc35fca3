/*
 * Reads a whole file into a string within a size bound, and gives output streams a buffer over a
 * file descriptor.
 */
#include "read_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::report::cmd
{

bool read_file(const std::filesystem::path &path, std::string *text,
	       std::string *error, uint64_t max)
{
	auto fail = [&](const std::string &why) {
		*error = path.string() + ": " + why;
		return false;
	};
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return fail(std::strerror(errno));
	struct stat st;
	if (fstat(fd, &st) != 0) {
		// Saved because close() may overwrite errno.
		int e = errno;
		close(fd);
		return fail(std::strerror(e));
	}
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		return fail("not a regular file");
	}
	if (uint64_t(st.st_size) > max) {
		close(fd);
		return fail(std::to_string(st.st_size) +
			    " bytes, more than the " + std::to_string(max) +
			    " an input may have");
	}
	text->clear();
	text->reserve(size_t(st.st_size));
	char chunk[1 << 16];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int e = errno;
			close(fd);
			return fail(std::strerror(e));
		}
		if (n == 0)
			break;
		// Checked again while reading, since the size from fstat() may be too small or the file
		// may grow.
		if (text->size() + size_t(n) > max) {
			close(fd);
			return fail("longer than the " + std::to_string(max) +
				    " bytes an input may have");
		}
		text->append(chunk, size_t(n));
	}
	close(fd);
	return true;
}

fd_buffer::fd_buffer(int fd) : fd_(fd)
{
	setp(buf_, buf_ + sizeof(buf_));
}

// Sends what is left, but an error here reaches nobody: flush and ask failed() first.
fd_buffer::~fd_buffer()
{
	drain();
}

// Writes out the buffer, going on after short writes. The buffer is emptied even on failure, and
// failed_ stays set, so later calls write nothing more.
bool fd_buffer::drain()
{
	const char *p = pbase();
	while (p < pptr() && !failed_) {
		ssize_t n = write(fd_, p, size_t(pptr() - p));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			failed_ = true;
			error_ = n < 0 ? errno : EIO;
			break;
		}
		p += n;
	}
	setp(buf_, buf_ + sizeof(buf_));
	return !failed_;
}

fd_buffer::int_type fd_buffer::overflow(int_type c)
{
	if (!drain())
		return traits_type::eof();
	// drain() has just emptied the buffer, so c fits; end-of-file means there is no character to
	// store.
	if (c != traits_type::eof()) {
		*pptr() = char(c);
		pbump(1);
	}
	return traits_type::not_eof(c);
}

int fd_buffer::sync()
{
	return drain() ? 0 : -1;
}

std::streamsize fd_buffer::xsputn(const char *s, std::streamsize n)
{
	std::streamsize done = 0;
	while (done < n) {
		// With an empty buffer, 100,000 bytes go in as 65,536, a drain, then 34,464 that stay
		// buffered.
		std::streamsize room = epptr() - pptr();
		if (room == 0) {
			if (!drain())
				return done;
			continue;
		}
		std::streamsize k = std::min(room, n - done);
		std::memcpy(pptr(), s + done, size_t(k));
		pbump(int(k));
		done += k;
	}
	return done;
}

} // namespace vorn::report::cmd
