/* The on-disk form of the simulated region store, and the operations on a
 * mapped store file. The zarn_* functions (region_store.cpp) and the
 * readback (store_readback.cpp) work on what this file maps.
 *
 * Layout of a store file:
 *
 *   0       superblock (one page): magic, format version, geometry under
 *           a checksum; then the store-wide counters, which writers change
 *           without a lock and so stand outside it.
 *   4096    region table, copy 0 }  one entry per region id: name, where
 *   16384   region table, copy 1 }  its two contents lie and how long they
 *           are, each entry under its own checksum; a sequence number and
 *           a checksum over the whole table.
 *   28672   live counters: two per region, one for each of its contents.
 *   32768   text areas, handed out in order as regions are created or
 *           grow. Each area holds the text bytes of one content and, after
 *           them, its record index: one 32-bit entry per record, written
 *           when the record's bytes are complete.
 *
 * A region has two areas: one for the content being written (current),
 * one for the content an earlier load left (previous). A new load that
 * finds content makes it previous and writes into the other area.
 *
 * A change to the table is written whole into the copy that does not hold
 * the newest state, with the sequence number one higher, and only then is
 * that copy used: a process killed at any moment leaves the last sealed
 * table readable (the newer copy is either whole or fails its checksum).
 * Nothing found in a file is trusted: every area of every region, used or
 * not, must lie inside the file's areas and apart from all others before
 * the store reads or writes any of it. A table whose header checks but
 * some of whose regions do not is used for the regions that do.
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
#include <memory>
#include <string>
#include <vector>

#include "region_store.h"

namespace sim::store_file
{

constexpr char k_magic[8] = {'Z', 'A', 'R', 'N', 'S', 'T', 'O', 'R'};
constexpr uint32_t k_version = 2;
constexpr uint32_t k_page = 4096;
constexpr uint32_t k_entry_size = 128;
constexpr uint64_t k_table_offset[2] = {k_page, 4 * k_page};
constexpr uint32_t k_table_size = 3 * k_page;
constexpr uint64_t k_live_offset = 7 * k_page;
constexpr uint64_t k_areas_offset = 8 * k_page;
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

/* What one content has taken in, changed by writers with atomic
 * operations while it is current; frozen once it is previous. */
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
	uint32_t size;	   /* of the content it holds, at most capacity */
};

struct region_entry {
	char name[ZARN_REGION_NAME_LEN];
	uint32_t current; /* index into areas of the current content */
	uint32_t has_previous;
	uint32_t previous_replaced;
	uint32_t pad;
	area_ref areas[2];
	uint32_t checksum; /* of everything above */
};
static_assert(sizeof(region_entry) <= k_entry_size);

struct table {
	uint64_t seq; /* one higher with each sealed change */
	uint32_t region_count;
	uint32_t pad;
	uint64_t areas_end; /* first byte after the last allocated area */
	uint32_t entries_checksum; /* of entries[0] to [region_count - 1] */
	uint32_t head_checksum;	   /* of everything above */
	region_entry entries[k_store_max_regions];
};
static_assert(sizeof(table) <= k_table_size);
static_assert(k_table_offset[1] >= k_table_offset[0] + k_table_size);
static_assert(k_live_offset >= k_table_offset[1] + k_table_size);

struct superblock {
	/* Fixed when the file is made, covered by checksum. */
	char magic[8];
	uint32_t version;
	uint32_t entry_size;
	uint32_t max_regions;
	uint32_t max_region_size;
	uint32_t checksum;
	uint32_t pad;
	/* Live part. */
	uint64_t unplaced_records;
	uint64_t unplaced_bytes;
};
static_assert(sizeof(superblock) <= k_page);
static_assert(offsetof(superblock, unplaced_records) % 8 == 0);
static_assert(k_live_offset + uint64_t(k_store_max_regions) * 2 *
				      sizeof(content_counts) <=
	      k_areas_offset);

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

/* Copies a record's text into its reserved place. */
void copy_record(char *dst, const char *src, unsigned len);

/* The record index of an area for capacity text bytes. */
uint32_t *area_index(char *area, uint32_t capacity);

uint32_t crc32(const void *data, size_t len);
/* The checksums the table carries, for the tests that craft files. */
uint32_t entry_sum(const region_entry &e);
void seal_table(table *t);

/* A region slot that a salvage emptied (all zero): its id stays taken so
 * that the live counters of the others stay where they are. */
bool is_hole(const region_entry &e);

/* A store file mapped into this process. */
struct mapped_file {
	int fd = -1;
	char *base = nullptr;
	bool writable = false;
	std::string path;
	/* The table copy that holds the newest sealed state; writers load
	 * it once per record. */
	std::shared_ptr<std::atomic<int>> active =
		std::make_shared<std::atomic<int>>(0);
	/* Regions of the found table that did not check, as "region N:
	 * why" (they are holes now). */
	std::vector<std::string> dropped;
	std::vector<int> dropped_ids;

	superblock *super() const
	{
		return reinterpret_cast<superblock *>(base);
	}
	table *table_copy(int which) const
	{
		return reinterpret_cast<table *>(base + k_table_offset[which]);
	}
	table *active_table() const
	{
		return table_copy(active->load(std::memory_order_acquire));
	}
	content_counts *live(int id, uint32_t which) const
	{
		return reinterpret_cast<content_counts *>(base +
							  k_live_offset) +
		       size_t(id) * 2 + which;
	}
	char *area(const area_ref &a) const
	{
		return base + a.offset;
	}
};

/* Opens path for writing, creating the store when the file is missing.
 * A file that is no store at all is renamed to path + ".corrupt" and a
 * fresh store takes its place; *notice then tells so, as it tells of
 * regions dropped from a damaged table. False with *error when the file
 * cannot be opened, locked or created. */
bool open_for_writing(const std::string &path, mapped_file *out,
		      std::string *notice, std::string *error);
/* A store in a file that has no name and goes when it is closed. */
bool open_anonymous(mapped_file *out, std::string *error);
/* Maps path read-only; false with *error when it is no store at all. The
 * file is left as it is (a damaged region is only left out). */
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

/* The moments between a change and its seal. A test makes the process
 * die by SIGKILL the skip-th time (0 first) one of them is reached. */
enum class kill_point {
	none,
	previous_dropped, /* the replaced previous content let go */
	content_cleared,  /* the new content's area and counters cleared */
	table_torn,	  /* the new copy written up to the middle of entry 1 */
	table_written,	  /* the new copy whole, not yet the one in use */
};
void kill_at(kill_point p, int skip = 0);

} // namespace sim::store_file

#endif /* SIM_STORE_FILE_H */
