/* Opening, checking and growing a store file. Everything here runs in
 * process context; the write path (region_store.cpp) only ever touches
 * what these functions have mapped and allocated. */
#include "store_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::store_file
{

namespace
{

constexpr std::array<uint32_t, 256> make_crc_table()
{
	std::array<uint32_t, 256> table{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
		table[i] = c;
	}
	return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

/* A reservation past the end by more than this cannot come from writers
 * (each overshoots by one record at most); the file is damaged. */
constexpr uint64_t k_overshoot_limit = uint64_t(1) << 24;

uint64_t align_up(uint64_t v, uint64_t to)
{
	return (v + to - 1) / to * to;
}

/* Bytes an area for capacity text bytes takes: the text, then its record
 * index on an 8-byte boundary, the whole rounded up to a page. */
uint64_t area_length(uint32_t capacity)
{
	return align_up(align_up(capacity, 8) + uint64_t(capacity) * 4, k_page);
}

uint32_t header_sum(const file_header *h)
{
	return crc32(h, offsetof(file_header, header_checksum));
}

uint32_t record_sum(const region_record *r)
{
	return crc32(r, offsetof(region_record, fixed_checksum));
}

void seal_header(mapped_file *f)
{
	f->header()->header_checksum = header_sum(f->header());
}

void seal_record(mapped_file *f, int id)
{
	region_record *r = f->record(id);
	r->fixed_checksum = record_sum(r);
}

std::string errno_text(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

bool map_fd(mapped_file *f, std::string *error)
{
	int prot = PROT_READ | (f->writable ? PROT_WRITE : 0);
	void *p = mmap(nullptr, k_map_length, prot, MAP_SHARED | MAP_NORESERVE,
		       f->fd, 0);
	if (p == MAP_FAILED) {
		*error = errno_text("cannot map region store " + f->path);
		return false;
	}
	f->base = static_cast<char *>(p);
	return true;
}

/* Areas are handed out in file order and never move; the file grows to
 * cover the new one. */
int allocate_area(mapped_file *f, uint32_t capacity, area_ref *out)
{
	file_header *h = f->header();
	uint64_t offset = h->areas_end;
	uint64_t end = offset + area_length(capacity);
	if (end > k_map_length)
		return -k_store_enospc;
	if (ftruncate(f->fd, static_cast<off_t>(end)) != 0)
		return -k_store_enospc;
	h->areas_end = end;
	seal_header(f);
	out->offset = offset;
	out->capacity = capacity;
	out->pad = 0;
	return 0;
}

/* Faults every page of [p, p + len) in now. */
void populate(char *p, uint64_t len)
{
#ifdef MADV_POPULATE_WRITE
	if (madvise(p, len, MADV_POPULATE_WRITE) == 0)
		return;
#endif
	/* Kernels before 5.14 (and valgrind) know no populate advice: a
	 * write of what a page holds faults it in for writing just as well. */
	for (uint64_t off = 0; off < len; off += k_page) {
		volatile char *c = p + off;
		*c = *c;
	}
}

/* Makes an area ready for a new content once per load, in process
 * context, so that no write of a pass waits for a page: the index entries
 * of the records its last content reserved are zeroed (an entry must read
 * as "not complete" until its writer publishes it; the others are zero
 * already), and every page is faulted in. The memory is kept: a page
 * given back here would be faulted in again by the next pass. */
void ready_area(mapped_file *f, const area_ref &a, uint64_t stale_records)
{
	char *area = f->area(a);
	uint64_t n = stale_records < a.capacity ? stale_records : a.capacity;
	std::memset(area_index(area, a.capacity), 0, n * sizeof(uint32_t));
	populate(area, area_length(a.capacity));
}

void reset_counts(content_counts &c)
{
	live_word(c.full_after_reserve).store(0, std::memory_order_relaxed);
	live_word(c.full_before_reserve).store(0, std::memory_order_relaxed);
	live_word(c.dropped_bytes).store(0, std::memory_order_relaxed);
	live_word(c.reserve).store(0, std::memory_order_release);
}

bool name_ok(const char *name)
{
	size_t n = strnlen(name, ZARN_REGION_NAME_LEN);
	return n > 0 && n < ZARN_REGION_NAME_LEN;
}

bool area_ok(const file_header *h, const area_ref &a, uint32_t size)
{
	return a.offset >= k_areas_offset && a.offset % k_page == 0 &&
	       a.capacity <= k_store_max_region_size && size <= a.capacity &&
	       a.offset + area_length(a.capacity) <= h->areas_end;
}

bool counts_ok(const content_counts &c, uint32_t size)
{
	uint32_t records = reserved_records(c.reserve);
	uint32_t bytes = reserved_bytes(c.reserve);
	/* Each record reserves one byte at least, so a sound reservation
	 * never has more records than bytes; the write path relies on it to
	 * keep every index entry inside its area. */
	return records <= bytes && bytes <= size + k_overshoot_limit;
}

/* Why the mapped file is no store we wrote, or empty when it is one. */
std::string check(const mapped_file &f, uint64_t file_size)
{
	if (file_size < k_areas_offset)
		return "too short for a store header";
	const file_header *h = f.header();
	if (std::memcmp(h->magic, k_magic, sizeof(k_magic)) != 0)
		return "no store magic";
	if (h->version != k_version)
		return "format version " + std::to_string(h->version) +
		       ", expected " + std::to_string(k_version);
	if (h->header_checksum != header_sum(h))
		return "header checksum mismatch";
	if (h->record_size != k_record_size ||
	    h->max_regions != uint32_t(k_store_max_regions) ||
	    h->max_region_size != k_store_max_region_size)
		return "store geometry differs";
	if (h->region_count < 1 ||
	    h->region_count > uint32_t(k_store_max_regions))
		return "bad region count";
	if (h->areas_end < k_areas_offset || h->areas_end > file_size ||
	    h->areas_end > k_map_length)
		return "truncated: areas end past the file";
	for (uint32_t id = 0; id < h->region_count; id++) {
		const region_record *r = f.record(int(id));
		std::string which = "region " + std::to_string(id);
		if (r->fixed_checksum != record_sum(r))
			return which + ": checksum mismatch";
		if (!name_ok(r->name))
			return which + ": bad name";
		if (id == 0 &&
		    std::strcmp(r->name, k_store_default_region_name))
			return which + ": is not " +
			       k_store_default_region_name;
		for (uint32_t j = 0; j < id; j++)
			if (!std::strcmp(f.record(int(j))->name, r->name))
				return which + ": name used twice";
		if (r->current > 1 || r->size < 1 ||
		    !area_ok(h, r->areas[r->current], r->size))
			return which + ": bad current area";
		if (!counts_ok(r->live, r->size))
			return which + ": bad reservation";
		if (r->has_previous > 1 ||
		    (r->has_previous &&
		     (!area_ok(h, r->areas[1 - r->current], r->previous_size) ||
		      !counts_ok(r->previous, r->previous_size))))
			return which + ": bad previous content";
	}
	return "";
}

/* Takes the writer's lock on the store file. A process that has just
 * died can hold it for a moment longer (its mapping goes after it), so a
 * busy lock is tried again for a short while before giving up. */
bool lock_file(const mapped_file &f, std::string *error)
{
	for (int tries = 0; tries < 100; tries++) {
		if (flock(f.fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK)
			break;
		usleep(5000);
	}
	*error = "region store " + f.path + " is in use by another process";
	return false;
}

/* Lays out an empty store with only "zarn_default" in a file that has
 * just been created (and locked). */
bool init_fresh(mapped_file *f, std::string *error)
{
	if (ftruncate(f->fd, static_cast<off_t>(k_areas_offset)) != 0) {
		*error = errno_text("cannot size region store " + f->path);
		return false;
	}
	if (!map_fd(f, error))
		return false;
	file_header *h = f->header();
	std::memcpy(h->magic, k_magic, sizeof(k_magic));
	h->version = k_version;
	h->record_size = k_record_size;
	h->max_regions = k_store_max_regions;
	h->max_region_size = k_store_max_region_size;
	h->region_count = 0;
	h->areas_end = k_areas_offset;
	seal_header(f);
	if (add_region(f, k_store_default_region_name,
		       k_store_default_region_size) != 0) {
		*error = errno_text("cannot grow region store " + f->path);
		return false;
	}
	return true;
}

/* Maps an opened store file and checks it. False, with *error, when that
 * cannot be done; otherwise *reason is empty for a valid store and says
 * why it is none for any other file. */
bool map_checked(mapped_file *f, std::string *reason, std::string *error)
{
	struct stat st;
	if (fstat(f->fd, &st) != 0) {
		*error = errno_text("cannot stat region store " + f->path);
		return false;
	}
	if (!map_fd(f, error))
		return false;
	*reason = check(*f, uint64_t(st.st_size));
	return true;
}

bool create_fresh(const std::string &path, mapped_file *out, std::string *error)
{
	mapped_file f;
	f.path = path;
	f.writable = true;
	f.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (f.fd < 0) {
		*error = errno_text("cannot create region store " + path);
		return false;
	}
	if (!lock_file(f, error)) {
		close_file(&f);
		return false;
	}
	if (!init_fresh(&f, error)) {
		close_file(&f);
		return false;
	}
	*out = f;
	return true;
}

} // namespace

content_counts load_counts(content_counts &c)
{
	content_counts out;
	out.reserve = live_word(c.reserve).load(std::memory_order_acquire);
	out.full_after_reserve =
		live_word(c.full_after_reserve).load(std::memory_order_relaxed);
	out.full_before_reserve = live_word(c.full_before_reserve)
					  .load(std::memory_order_relaxed);
	out.dropped_bytes =
		live_word(c.dropped_bytes).load(std::memory_order_relaxed);
	return out;
}

uint32_t crc32(const void *data, size_t len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	uint32_t c = 0xffffffffu;
	for (size_t i = 0; i < len; i++)
		c = crc_table[(c ^ p[i]) & 0xff] ^ (c >> 8);
	return c ^ 0xffffffffu;
}

uint32_t *area_index(char *area, uint32_t capacity)
{
	return reinterpret_cast<uint32_t *>(area + align_up(capacity, 8));
}

bool open_for_writing(const std::string &path, mapped_file *out,
		      std::string *notice, std::string *error)
{
	mapped_file f;
	f.path = path;
	f.writable = true;
	f.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (f.fd < 0 && errno == ENOENT)
		return create_fresh(path, out, error);
	if (f.fd < 0) {
		*error = errno_text("cannot open region store " + path);
		return false;
	}
	if (!lock_file(f, error)) {
		close_file(&f);
		return false;
	}
	std::string reason;
	if (!map_checked(&f, &reason, error)) {
		close_file(&f);
		return false;
	}
	if (reason.empty()) {
		*out = f;
		return true;
	}
	close_file(&f);
	std::string aside = path + ".corrupt";
	if (rename(path.c_str(), aside.c_str()) != 0) {
		*error = errno_text("region store " + path + " is not valid (" +
				    reason + ") and cannot be set aside");
		return false;
	}
	*notice = "region store " + path + " is not valid (" + reason +
		  "): kept as " + aside + ", starting a fresh store";
	std::fprintf(stderr, "%s\n", notice->c_str());
	return create_fresh(path, out, error);
}

bool open_anonymous(mapped_file *out, std::string *error)
{
	mapped_file f;
	f.path = "(anonymous)";
	f.writable = true;
	f.fd = memfd_create("zarn_store", MFD_CLOEXEC);
	if (f.fd < 0) {
		*error = errno_text("cannot create an anonymous region store");
		return false;
	}
	if (!init_fresh(&f, error)) {
		close_file(&f);
		return false;
	}
	*out = f;
	return true;
}

bool open_readonly(const std::string &path, mapped_file *out,
		   std::string *error)
{
	mapped_file f;
	f.path = path;
	f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (f.fd < 0) {
		*error = errno_text("cannot open region store " + path);
		return false;
	}
	std::string reason;
	if (!map_checked(&f, &reason, error)) {
		close_file(&f);
		return false;
	}
	if (!reason.empty()) {
		*error = "region store " + path + " is not valid (" + reason +
			 ")";
		close_file(&f);
		return false;
	}
	*out = f;
	return true;
}

void close_file(mapped_file *f)
{
	if (f->base)
		munmap(f->base, k_map_length);
	if (f->fd >= 0)
		close(f->fd);
	*f = mapped_file();
}

int find_region(const mapped_file &f, const char *name)
{
	uint32_t count = f.header()->region_count;
	for (uint32_t id = 0; id < count; id++)
		if (!std::strncmp(f.record(int(id))->name, name,
				  ZARN_REGION_NAME_LEN))
			return int(id);
	return -1;
}

int add_region(mapped_file *f, const char *name, uint32_t size)
{
	file_header *h = f->header();
	int id = int(h->region_count);
	if (id >= k_store_max_regions)
		return -k_store_enospc;
	area_ref a;
	int r = allocate_area(f, size, &a);
	if (r)
		return r;
	ready_area(f, a, 0);
	/* The record is complete and sealed before the count takes it in,
	 * so a process killed in between leaves the store as it was. */
	region_record *rec = f->record(id);
	std::memset(rec, 0, k_record_size);
	std::strncpy(rec->name, name, ZARN_REGION_NAME_LEN - 1);
	rec->size = size;
	rec->current = 0;
	rec->areas[0] = a;
	seal_record(f, id);
	h->region_count = uint32_t(id) + 1;
	seal_header(f);
	return id;
}

/* True when a write has reached the current content of region id. */
static bool holds_something(const mapped_file &f, int id)
{
	content_counts c = load_counts(f.record(id)->live);
	return reserved_records(c.reserve) > 0 || c.full_before_reserve > 0;
}

int start_new_content(mapped_file *f, int id, uint32_t size)
{
	region_record *r = f->record(id);
	uint32_t cur = r->current;
	if (!holds_something(*f, id)) {
		/* Nothing to keep: the empty content only changes size. */
		area_ref &a = r->areas[cur];
		if (size > a.capacity) {
			int e = allocate_area(f, size, &a);
			if (e)
				return e;
			ready_area(f, a, 0);
		} else {
			/* What an earlier process left unpublished. */
			ready_area(f, a, a.capacity);
		}
		r->size = size;
		seal_record(f, id);
		return 0;
	}
	uint32_t next = 1 - cur;
	area_ref &a = r->areas[next];
	if (a.offset && a.capacity >= size) {
		/* The area holds the previous content, which goes now. */
		ready_area(f, a,
			   r->has_previous
				   ? reserved_records(r->previous.reserve)
				   : a.capacity);
	} else {
		int e = allocate_area(f, size, &a);
		if (e)
			return e;
		ready_area(f, a, 0);
	}
	if (r->has_previous)
		r->previous_replaced++;
	r->has_previous = 1;
	r->previous = load_counts(r->live);
	r->previous_size = r->size;
	r->current = next;
	r->size = size;
	reset_counts(r->live);
	seal_record(f, id);
	return 0;
}

} // namespace sim::store_file
