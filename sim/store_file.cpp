/* Opening, locking, making and mapping a store file, and the host's side
 * of the image code (its area writes and points). Everything here but the
 * area writes runs in process context. */
#include "store_file.h"

#include "zarn_area_file.h"
#include "zarn_shim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::store_file
{

namespace
{

std::atomic<int> kill_target{int(kill_point::none)};
std::atomic<int> kill_skip{0};
std::atomic<int> reached[6];
/* The mapped image, for telling a table copy's write from the rest. */
std::atomic<const char *> mapped_base{nullptr};

/* Whether the process dies at p now. */
bool due(kill_point p)
{
	reached[int(p)].fetch_add(1, std::memory_order_relaxed);
	if (kill_target.load(std::memory_order_relaxed) != int(p))
		return false;
	return kill_skip.fetch_sub(1) <= 0;
}

void die()
{
	kill(getpid(), SIGKILL);
	for (;;)
		pause();
}

std::string errno_text(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

/* Takes the writer's lock on the store file. A process that has just
 * died can hold it for a moment longer (its mapping goes after it), so a
 * busy lock is tried again for a short while before giving up. */
bool lock_file(int fd, const std::string &path, std::string *error)
{
	for (int tries = 0; tries < 100; tries++) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK)
			break;
		usleep(5000);
	}
	*error = "region store " + path + " is in use by another process";
	return false;
}

/* Gives the file its whole length on the disk, holes included. A length
 * over the process's file-size limit is an error like a full disk, not
 * the signal that would end the process. */
bool make_whole(int fd, uint64_t size, const std::string &path,
		std::string *error)
{
	struct sigaction ignore = {}, was = {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGXFSZ, &ignore, &was);
	int r = posix_fallocate(fd, 0, off_t(size));
	sigaction(SIGXFSZ, &was, nullptr);
	if (r == 0)
		return true;
	errno = r;
	*error = errno_text("cannot give region store " + path + " its " +
			    std::to_string(size) + " bytes");
	return false;
}

bool map_image(mapped_file *f, zarn_image *img, std::string *error)
{
	void *p = mmap(nullptr, f->size, PROT_READ | PROT_WRITE, MAP_SHARED,
		       f->fd, 0);
	if (p == MAP_FAILED) {
		*error = errno_text("cannot map region store " + f->path);
		return false;
	}
	f->base = static_cast<char *>(p);
	mapped_base.store(f->base, std::memory_order_relaxed);
	if (zarn_image_open(img, f->base, f->size) != 0) {
		*error = "region store " + f->path + " has no usable length";
		return false;
	}
	return true;
}

bool create_fresh(const std::string &path, mapped_file *out, zarn_image *img,
		  std::string *error)
{
	mapped_file f;
	f.path = path;
	f.size = k_new_area_size;
	f.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (f.fd < 0) {
		*error = errno_text("cannot create region store " + path);
		return false;
	}
	if (!lock_file(f.fd, path, error) ||
	    !make_whole(f.fd, f.size, path, error) ||
	    !map_image(&f, img, error)) {
		close_file(&f);
		unlink(path.c_str());
		return false;
	}
	*out = f;
	return true;
}

} // namespace

void kill_at(kill_point p, int skip)
{
	kill_skip.store(skip);
	kill_target.store(int(p));
}

int kill_point_count(kill_point p)
{
	return reached[int(p)].load(std::memory_order_relaxed);
}

bool open_for_writing(const std::string &path, mapped_file *out,
		      zarn_image *img, std::string *notice, std::string *error)
{
	mapped_file f;
	f.path = path;
	/* Without waiting: a FIFO must not hold the open up. */
	f.fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (f.fd < 0 && errno == ENOENT)
		return create_fresh(path, out, img, error);
	if (f.fd < 0) {
		*error = errno_text("cannot open region store " + path);
		return false;
	}
	struct stat st;
	if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		*error = "region store " + path + " is not a regular file";
		close_file(&f);
		return false;
	}
	if (!lock_file(f.fd, path, error)) {
		close_file(&f);
		return false;
	}
	f.size = uint64_t(st.st_size);
	std::string reason = zarn_file::no_store_in(f.fd, f.size);
	if (!reason.empty()) {
		close_file(&f);
		std::string aside = path + ".corrupt";
		if (rename(path.c_str(), aside.c_str()) != 0) {
			*error = errno_text("region store " + path +
					    " is not valid (" + reason +
					    ") and cannot be set aside");
			return false;
		}
		*notice = "region store " + path + " is not valid (" + reason +
			  "): kept as " + aside + ", starting a fresh store";
		std::fprintf(stderr, "%s\n", notice->c_str());
		return create_fresh(path, out, img, error);
	}
	if (!make_whole(f.fd, f.size, path, error) ||
	    !map_image(&f, img, error)) {
		close_file(&f);
		return false;
	}
	if (img->dropped_regions) {
		*notice = "region store " + path + ": ";
		bool first = true;
		for (uint32_t id = 0; id < ZARN_MAX_REGIONS; id++) {
			if (img->dropped[id] == ZARN_OK)
				continue;
			*notice += (first ? "" : ", ") +
				   std::string("region ") + std::to_string(id) +
				   ": " + zarn_fault_text(img->dropped[id]);
			first = false;
		}
		*notice += ": dropped, the other regions kept";
		std::fprintf(stderr, "%s\n", notice->c_str());
	}
	*out = f;
	return true;
}

bool open_anonymous(mapped_file *out, zarn_image *img, uint64_t size,
		    std::string *error)
{
	if (size < ZARN_MIN_AREA || size > ZARN_MAX_AREA) {
		*error = "an area of " + std::to_string(size) +
			 " bytes cannot be a region store";
		return false;
	}
	mapped_file f;
	f.path = "(anonymous)";
	f.size = size;
	void *p = mmap(nullptr, f.size, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		*error = errno_text("cannot make an anonymous region store");
		return false;
	}
	f.base = static_cast<char *>(p);
	mapped_base.store(f.base, std::memory_order_relaxed);
	zarn_image_open(img, f.base, f.size);
	*out = f;
	return true;
}

void close_file(mapped_file *f)
{
	if (f->base) {
		munmap(f->base, f->size);
		mapped_base.store(nullptr, std::memory_order_relaxed);
	}
	if (f->fd >= 0)
		close(f->fd);
	*f = mapped_file();
}

} // namespace sim::store_file

using namespace sim::store_file;

/* The image code's area writes. A write of a table copy is where a kill
 * can tear it: between two of its entries in use, so that every entry
 * checks on its own and only the table's checksum can tell the copy is
 * torn (a tear at any byte is the image tests' matter). */
extern "C" void zarn_env_copy(void *dst, const void *src, size_t n)
{
	const char *base = mapped_base.load(std::memory_order_relaxed);
	const char *d = static_cast<const char *>(dst);
	if (base && d >= base && d < base + ZARN_FILLS_START &&
	    n == sizeof(zarn_meta) && due(kill_point::table_torn)) {
		const zarn_meta *wire = static_cast<const zarn_meta *>(src);
		uint32_t count = be32toh(wire->count);
		size_t cut = offsetof(zarn_meta, slot) +
			     sizeof(zarn_slot) *
				     std::min<uint32_t>(count - count / 3,
							ZARN_MAX_REGIONS);
		std::memcpy(dst, src, cut);
		die();
	}
	std::memcpy(dst, src, n);
}

extern "C" void zarn_env_zero(void *dst, size_t n)
{
	std::memset(dst, 0, n);
}

/* A shared mapping needs no flush to outlive the process: the page cache
 * holds every store a killed process made, each thread's in its order, so
 * a record's text is there before its count. The full barrier the image
 * code relies on is given where it does: after a writer's copy of the
 * counters, which must be seen before it looks at them again. */
extern "C" void zarn_env_persist(const void *p, size_t)
{
#ifdef ZARN_TSAN
	/* Its accesses are sequentially consistent there already. */
	(void)p;
	std::atomic_signal_fence(std::memory_order_seq_cst);
#else
	const char *base = mapped_base.load(std::memory_order_relaxed);
	const char *at = static_cast<const char *>(p);
	if (base && at >= base + ZARN_DATA_START)
		std::atomic_thread_fence(std::memory_order_release);
	else
		std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

extern "C" void zarn_env_point(enum zarn_point p)
{
	kill_point k = kill_point::none;
	switch (p) {
	case ZARN_AT_PREVIOUS_DROPPED:
		k = kill_point::previous_dropped;
		break;
	case ZARN_AT_CONTENT_CLEARED:
		k = kill_point::content_cleared;
		break;
	case ZARN_AT_COPY_WRITTEN:
		k = kill_point::table_written;
		break;
	case ZARN_AT_RECORD_RESERVED:
		/* Every record passes here: only a test that waits for it
		 * pays for more than the load. */
		if (kill_target.load(std::memory_order_relaxed) !=
			    int(kill_point::record_reserved) ||
		    !due(kill_point::record_reserved))
			return;
		for (;;)
			pause();
	case ZARN_AT_RECORD_COPIED:
		return;
	}
	if (due(k))
		die();
}
