/* The on-disk form of the simulated region store, and the operations on a
 * mapped store file. The zarn_* functions (region_store.cpp) and the
 * readback (store_readback.cpp) work on what this file maps.
 *
 * Layout of a store file:
 *
 *   0       file header (one page): magic, format version, geometry,
 *           region count, end of the allocated areas, checksum; then the
 *           store-wide counters, which writers change without a lock and
 *           so stand outside the checksum.
 *   4096    region records, one per id (k_store_max_regions of them): the
 *           region's fixed description under its own checksum, then the
 *           live counters of its current content.
 *   after   text areas, handed out in order as regions are created or
 *           grow. Each area holds the text bytes of one content and, after
 *           them, its record index: one 32-bit entry per record, written
 *           when the record's bytes are complete.
 *
 * A region has two areas: one for the content being written (current),
 * one for the content an earlier load left (previous). A new load that
 * finds content makes it previous and writes into the other area.
 *
 * The whole file is mapped once, MAP_SHARED, over a fixed virtual length,
 * so that the mapping never moves while CPUs write and a process killed at
 * any point leaves in the file everything its writers completed. The file
 * grows only when a region is created, in process context.
 */
#ifndef SIM_STORE_FILE_H
#define SIM_STORE_FILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "region_store.h"

namespace sim::store_file
{

constexpr char k_magic[8] = {'Z', 'A', 'R', 'N', 'S', 'T', 'O', 'R'};
constexpr uint32_t k_version = 1;
constexpr uint32_t k_page = 4096;
constexpr uint32_t k_record_size = 256;
constexpr uint64_t k_records_offset = k_page;
constexpr uint64_t k_areas_offset =
	k_records_offset + uint64_t(k_store_max_regions) * k_record_size;
/* Room for every region at the largest size in both of its areas, with
 * plenty left for areas given up when a region grows. Only address space:
 * the file is as long as its areas. */
constexpr uint64_t k_map_length = uint64_t(4) << 30;

/* A record index entry: the record's offset in the area shifted left by
 * k_entry_len_bits, or'ed with its length. Zero means "not complete". */
constexpr unsigned k_entry_len_bits = 9;
static_assert(k_store_max_record <= (1u << k_entry_len_bits) - 1);
static_assert(uint64_t(k_store_max_region_size) << k_entry_len_bits <=
	      UINT32_MAX);

/* The reservation word of a content: records reserved so far in the high
 * half, bytes reserved so far in the low half. One fetch_add takes a
 * record's index and its offset together. */
constexpr uint64_t reservation(uint32_t records, uint32_t bytes)
{
	return uint64_t(records) << 32 | bytes;
}
constexpr uint32_t reserved_records(uint64_t word)
{
	return uint32_t(word >> 32);
}
constexpr uint32_t reserved_bytes(uint64_t word)
{
	return uint32_t(word);
}

/* What one content has taken in. Live for the current content (changed by
 * writers with atomic operations); a frozen copy for the previous one. */
struct content_counts {
	uint64_t reserve;
	/* Records that found the region full after reserving their place,
	 * and records that found it full before (the region was already
	 * past its end, so they reserved nothing). */
	uint64_t full_after_reserve;
	uint64_t full_before_reserve;
	uint64_t dropped_bytes;
};

struct area_ref {
	uint64_t offset;   /* from the start of the file; 0 when none */
	uint32_t capacity; /* text bytes the area can hold */
	uint32_t pad;
};

struct region_record {
	/* Fixed part, covered by fixed_checksum. */
	char name[ZARN_REGION_NAME_LEN];
	uint32_t size;	  /* of the current content */
	uint32_t current; /* index into areas of the current content */
	area_ref areas[2];
	uint32_t has_previous;
	uint32_t previous_size;
	uint32_t previous_replaced;
	uint32_t pad0;
	content_counts previous;
	uint32_t fixed_checksum;
	uint32_t pad1;
	/* Live part. */
	content_counts live;
};
static_assert(sizeof(region_record) <= k_record_size);
static_assert(offsetof(region_record, live) % 8 == 0);

struct file_header {
	/* Fixed part, covered by header_checksum. */
	char magic[8];
	uint32_t version;
	uint32_t record_size;
	uint32_t max_regions;
	uint32_t max_region_size;
	uint32_t region_count;
	uint32_t pad0;
	uint64_t areas_end; /* first byte after the last allocated area */
	uint32_t header_checksum;
	uint32_t pad1;
	/* Live part. */
	uint64_t unplaced_records;
	uint64_t unplaced_bytes;
};
static_assert(sizeof(file_header) <= k_page);
static_assert(offsetof(file_header, unplaced_records) % 8 == 0);

/* Counters in the mapping that writers change without a lock. */
inline std::atomic_ref<uint64_t> live_word(uint64_t &word)
{
	return std::atomic_ref<uint64_t>(word);
}
inline std::atomic_ref<uint32_t> index_entry(uint32_t &entry)
{
	return std::atomic_ref<uint32_t>(entry);
}

/* A copy of a content's counters, read as writers may be changing them. */
content_counts load_counts(content_counts &c);

/* The record index of an area for capacity text bytes. */
uint32_t *area_index(char *area, uint32_t capacity);

uint32_t crc32(const void *data, size_t len);

/* A store file mapped into this process. */
struct mapped_file {
	int fd = -1;
	char *base = nullptr;
	bool writable = false;
	std::string path;

	file_header *header() const
	{
		return reinterpret_cast<file_header *>(base);
	}
	region_record *record(int id) const
	{
		return reinterpret_cast<region_record *>(
			base + k_records_offset + uint64_t(id) * k_record_size);
	}
	char *area(const area_ref &a) const
	{
		return base + a.offset;
	}
};

/* Opens path for writing, creating the store when the file is missing.
 * A file that is no valid store is renamed to path + ".corrupt" and a
 * fresh store takes its place; *notice then tells so. False with *error
 * when the file cannot be opened, locked or created. */
bool open_for_writing(const std::string &path, mapped_file *out,
		      std::string *notice, std::string *error);
/* A store in a file that has no name and goes when it is closed. */
bool open_anonymous(mapped_file *out, std::string *error);
/* Maps path read-only; false with *error when it is no valid store. The
 * file is left as it is. */
bool open_readonly(const std::string &path, mapped_file *out,
		   std::string *error);
void close_file(mapped_file *f);

/* The id of the region called name, or -1. */
int find_region(const mapped_file &f, const char *name);
/* Adds a region with an empty content; its id, or a negative error. */
int add_region(mapped_file *f, const char *name, uint32_t size);
/* Starts an empty current content of the given size in region id. When
 * the current content holds something it becomes the previous content
 * (replacing an earlier previous one, which is counted). 0 or a negative
 * error. */
int start_new_content(mapped_file *f, int id, uint32_t size);
/* Everything the mapped file holds (store_readback.cpp). */
store_readback read_back(const mapped_file &f);

} // namespace sim::store_file

#endif /* SIM_STORE_FILE_H */
