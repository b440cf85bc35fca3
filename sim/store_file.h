/* The simulated region store's file: a file that holds the store's image
 * exactly as a board's reserved area holds it (linux/host/zarn_image.h),
 * byte for byte, so the board's code checks and changes it, and a board's
 * area dumped into a file can be opened like any store file. The
 * zarn_* functions (region_store.cpp) work on the image this file maps.
 *
 * What the file adds to an area of RAM:
 *
 * - One writer at a time: the file is locked while it is open for
 *   writing; a reader needs no lock.
 * - Kill safety: the file is mapped shared, so what a writer completed
 *   before the process died (even by SIGKILL) is in the file, as it is in
 *   a board's RAM across a reset; a change killed before its seal leaves
 *   the last sealed table, by the image's own rules.
 * - Room before use: a new file is given its whole length on the disk
 *   (posix_fallocate) before it is mapped, and so is an existing one with
 *   holes, so a full filesystem is an error message, never a SIGBUS from
 *   a store into the mapping; a file that could not be made whole is
 *   removed again.
 * - A clear error for what cannot be a store file: something that is no
 *   regular file (a FIFO, a device) is refused, never opened for writing;
 *   a regular file that holds no store (of a length no area has, or with
 *   no table that checks) is set aside as PATH.corrupt and a fresh store
 *   takes its place.
 */
#ifndef SIM_STORE_FILE_H
#define SIM_STORE_FILE_H

#include <cstdint>
#include <string>

#include "zarn_image.h"

namespace sim::store_file
{

/* The length of a new store file: the board's area by default. */
constexpr uint64_t k_new_area_size = uint64_t(16) << 20;

/* The image mapped into this process, and what it lies in. */
struct mapped_file {
	int fd = -1; /* -1 for a store in memory */
	char *base = nullptr;
	uint64_t size = 0;
	std::string path;
};

/* Opens path for writing (creating it when missing) and takes its image
 * into *img as a board's load takes its area. *notice tells of a file
 * set aside or of regions dropped (and goes to stderr). False with
 * *error when the file cannot be opened, locked, made or mapped. */
bool open_for_writing(const std::string &path, mapped_file *out,
		      zarn_image *img, std::string *notice, std::string *error);
/* A fresh store in memory of size bytes, gone when it is closed. */
bool open_anonymous(mapped_file *out, zarn_image *img, uint64_t size,
		    std::string *error);
void close_file(mapped_file *f);

/* The moments where a test makes the process die by SIGKILL, the
 * skip-th time (0 first) one is reached: the image's points between a
 * change and its seal, and the write of a table copy, cut between two
 * of its entries in use (the last third of them not written). At
 * record_reserved the writing thread stops for good instead, as a CPU
 * that died there, and the others go on. */
enum class kill_point {
	none,
	previous_dropped, /* the replaced previous content let go */
	content_cleared,  /* the new content's buffer and counters cleared */
	table_torn,	  /* a table copy written up to an entry in use */
	table_written,	  /* the copy whole, not yet the state in use */
	record_reserved,  /* a record's bytes reserved, not yet copied */
};
void kill_at(kill_point p, int skip = 0);
/* How often each point has been reached since the process started. */
int kill_point_count(kill_point p);

} // namespace sim::store_file

#endif /* SIM_STORE_FILE_H */
