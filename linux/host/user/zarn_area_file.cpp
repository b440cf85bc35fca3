/* Reading an area image out of a file: the table and counters into a
 * reservation the size of the area, the store's own checks over them,
 * then the text of each content the table places, straight from the file. */
#include "zarn_area_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn_file
{

namespace
{

// The bytes go through unsigned char because a plain char of 0x80 or more could be negative and
// would spoil the shifts. Working byte by byte also lets p have any alignment: 00 01 00 00 gives
// 65536 on every host.
uint32_t be_word(const char *p)
{
	const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
	return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 |
	       uint32_t(b[2]) << 8 | b[3];
}

/* Fills dst with n bytes at off; false on a short read (the file got
 * shorter) or an error, with errno set. */
bool read_at(int fd, char *dst, size_t n, uint64_t off)
{
	// pread may return less than asked, so dst, n and off move on together until nothing is left;
	// with n of 0 no read is made and the result is true.
	while (n) {
		ssize_t got = pread(fd, dst, n, off_t(off));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			// End of file leaves errno as it was, perhaps 0, and read_fd takes an error of 0 for
			// success.
			if (got == 0)
				errno = EIO;
			return false;
		}
		dst += got;
		n -= size_t(got);
		off += uint64_t(got);
	}
	return true;
}

content
content_of(const zarn_image &img, int id, uint32_t which,
	   const std::function<bool(const zarn_content &, std::string *)> &text)
{
	zarn_content c;
	zarn_image_content(&img, id, which, &c);
	content out;
	out.size = c.size;
	out.used = c.used;
	// Reserved less finished: with 100 bytes used and 80 completed, 20 are unfinished.
	out.unfinished_bytes = c.used - c.completed;
	out.records = c.records;
	out.dropped_records = c.dropped_records;
	out.dropped_bytes = c.dropped_bytes;
	out.boot = c.boot;
	// An empty content never reaches the callback. A failed one keeps its counters but loses its
	// text, and the callback itself must remember the error, since nothing here passes it on.
	if (c.used && !text(c, &out.text))
		out.text.clear();
	return out;
}

/* Everything img holds; text(c, out) gets the bytes of content c. */
bool collect(
	const zarn_image &img, image *out,
	const std::function<bool(const zarn_content &, std::string *)> &text)
{
	*out = image();
	out->area_size = img.size;
	out->boot = img.meta.boot;
	out->found = img.found;
	for (uint32_t id = 0; id < img.meta.count; id++) {
		// This comes before the test for an empty name, so a dropped region whose slot is now a
		// hole is still reported.
		if (img.dropped[id] != ZARN_OK)
			out->dropped.push_back(
				"region " + std::to_string(id) + ": " +
				zarn_fault_text(img.dropped[id]));
		const zarn_slot &s = img.meta.slot[id];
		if (!s.name[0])
			continue;
		region r;
		r.id = int(id);
		// A name that fills the whole array has no NUL after it, hence the bounded length.
		r.name.assign(s.name, strnlen(s.name, sizeof(s.name)));
		r.current = content_of(img, int(id), s.cur, text);
		r.has_previous = s.has_prev != 0;
		// A region has two buffers, and the previous content is in the one cur does not select:
		// cur 0 gives 1, cur 1 gives 0.
		if (r.has_previous)
			r.previous = content_of(img, int(id), s.cur ^ 1, text);
		r.previous_replaced = s.prev_replaced;
		out->regions.push_back(std::move(r));
	}
	zarn_image_unplaced(&img, 0, &out->unplaced_records,
			    &out->unplaced_bytes);
	zarn_image_unplaced(&img, 1, &out->earlier_unplaced_records,
			    &out->earlier_unplaced_bytes);
	return true;
}

// Unmaps on every return from read_fd. base is set only after mmap succeeded, so MAP_FAILED never
// reaches munmap.
struct reservation {
	char *base = nullptr;
	size_t len = 0;
	~reservation()
	{
		if (base)
			munmap(base, len);
	}
};

result read_fd(int fd, uint64_t size, image *out, std::string *why)
{
	*why = no_store_in(fd, size);
	if (!why->empty())
		return result::not_an_image;
	/* Address space for the whole area, of which only the table and
	 * the counters are filled: the store's checks read nothing else. */
	reservation area;
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED) {
		*why = std::string("no memory for the area: ") +
		       std::strerror(errno);
		return result::unreadable;
	}
	area.base = static_cast<char *>(p);
	area.len = size;
	if (!read_at(fd, area.base, ZARN_DATA_START, 0)) {
		*why = std::strerror(errno);
		return result::unreadable;
	}
	auto img = std::make_unique<zarn_image>();
	// no_store_in has just accepted a copy from the same file, so a refusal now means the bytes
	// differ between the two reads.
	if (zarn_image_view(img.get(), area.base, size)) {
		*why = "its table changed while it was read";
		return result::unreadable;
	}
	// collect goes on after a failed read, so the error is kept here and checked once at the end;
	// out is then partly filled and the result is unreadable.
	int err = 0;
	collect(*img, out, [&](const zarn_content &c, std::string *t) {
		t->resize(c.used);
		// The file begins where the area begins, so a content's offset in the area is also its
		// offset in the file.
		if (read_at(fd, t->data(), c.used, c.off))
			return true;
		err = errno;
		return false;
	});
	if (err) {
		*why = std::strerror(err);
		return result::unreadable;
	}
	return result::ok;
}

} // namespace

std::string no_store_in(int fd, uint64_t size)
{
	if (size < ZARN_MIN_AREA || size > ZARN_MAX_AREA)
		return std::to_string(size) +
		       " bytes long, and a store's area is 64 KiB to 1 GiB";
	auto wire = std::make_unique<zarn_meta>();
	auto m = std::make_unique<zarn_meta>();
	bool magic = false;
	std::string why;
	for (uint32_t c = 0; c < 2; c++) {
		enum zarn_fault f = ZARN_BAD_MAGIC;
		if (read_at(fd, reinterpret_cast<char *>(wire.get()),
			    sizeof(*wire), uint64_t(c) * ZARN_COPY_SIZE))
			f = zarn_check_copy(wire.get(), size, m.get(), nullptr);
		// One acceptable copy is enough, and a torn one counts; reasons gathered for copy 0 are
		// discarded if copy 1 passes.
		if (f == ZARN_OK || f == ZARN_TORN)
			return "";
		magic = magic || f != ZARN_BAD_MAGIC;
		why += std::string(c ? ", " : "") + "copy " +
		       std::to_string(c) + ": " + zarn_fault_text(f);
	}
	if (!magic)
		return "no store magic";
	return "no copy of its table checks (" + why + ")";
}

bool has_magic(const char *head, size_t n)
{
	// The length is tested before each word is read: a 4-byte head can show only the first copy's
	// magic, and the second needs ZARN_COPY_SIZE + 4 bytes.
	for (size_t at : {size_t(0), size_t(ZARN_COPY_SIZE)})
		if (n >= at + 4 && be_word(head + at) == ZARN_MAGIC)
			return true;
	return false;
}

result read_image_file(const std::string &path, image *out, std::string *why)
{
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		*why = std::strerror(errno);
		return result::unreadable;
	}
	// Type and length come from the open descriptor, so they belong to the file being read even if
	// the path is renamed meanwhile.
	struct stat st;
	result r;
	if (fstat(fd, &st) != 0) {
		*why = std::strerror(errno);
		r = result::unreadable;
	} else if (!S_ISREG(st.st_mode)) {
		*why = "not a regular file";
		r = result::unreadable;
	} else {
		r = read_fd(fd, uint64_t(st.st_size), out, why);
	}
	close(fd);
	return r;
}

void read_taken(const zarn_image &img, image *out)
{
	// The length is the used count held in c, so text appended during the copy is left out.
	collect(img, out, [](const zarn_content &c, std::string *t) {
		t->assign(c.text, c.used);
		return true;
	});
}

} // namespace zarn_file
