/* The store's image read out of a file, through the store's own checks
 * (zarn_image.c): a board's area dumped by a debugger, by dd of the range
 * through /dev/mem or by QEMU's pmemsave, or the simulator's store file,
 * which holds the same image. Nothing is written, to the file or to the
 * image.
 *
 * What a file may be: a regular file (opened without waiting, so a FIFO
 * or a device is refused, never read) whose length is an area's (64 KiB
 * to 1 GiB). Only the table, the counters and the text the table places
 * are read, so memory follows the text held (at most 128 contents of at
 * most 4 MiB each), not the file's length.
 */
#ifndef ZARN_AREA_FILE_H
#define ZARN_AREA_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zarn_image.h"

namespace zarn_file
{

struct content {
	uint32_t size = 0;    /* bytes it could hold */
	uint32_t used = 0;    /* bytes reserved by writers */
	uint64_t records = 0; /* complete records */
	/* Records (and their bytes) that did not fit. */
	uint64_t dropped_records = 0;
	uint64_t dropped_bytes = 0;
	/* Bytes whose writer reserved them and never finished (killed in
	 * the middle, or still writing): NULs in the text. */
	uint64_t unfinished_bytes = 0;
	uint32_t boot = 0; /* the store's boot it began in */
	std::string text;  /* the used bytes, in order */
};

struct region {
	int id = -1;
	std::string name;
	content current;
	bool has_previous = false;
	content previous;
	/* Earlier contents pushed out by a newer previous content. */
	uint32_t previous_replaced = 0;
};

struct image {
	uint64_t area_size = 0;
	uint32_t boot = 0; /* the boot that wrote last */
	enum zarn_found found = ZARN_FOUND_NEW;
	/* Writes that went to -1 or to an id with no region to take them,
	 * in the last boot and in the one before it. */
	uint64_t unplaced_records = 0;
	uint64_t unplaced_bytes = 0;
	uint64_t earlier_unplaced_records = 0;
	uint64_t earlier_unplaced_bytes = 0;
	std::vector<region> regions; /* by id; dropped and erased left out */
	/* Regions whose entry did not check, as "region N: why". */
	std::vector<std::string> dropped;
};

enum class result {
	ok,
	not_an_image, /* the file holds no store: why says what */
	unreadable,   /* it cannot be opened or read: why says so */
};

/* Whether the first bytes of a file hold the store's magic where a copy
 * of its table begins (so the file is meant as an area image). */
bool has_magic(const char *head, size_t n);

/* Why the regular file fd of size bytes holds no store: "" when a copy
 * of its table checks (whatever its regions hold), else the reason ("no
 * store magic", a length no area has, why each copy fails). */
std::string no_store_in(int fd, uint64_t size);

/* Reads the image in the file at path. */
result read_image_file(const std::string &path, image *out, std::string *why);

/* The same from an image already taken (the simulator's open store);
 * the caller keeps writers of new regions away meanwhile. */
void read_taken(const zarn_image &img, image *out);

} // namespace zarn_file

#endif /* ZARN_AREA_FILE_H */
