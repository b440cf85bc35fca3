/* Opening, checking and growing a store file. Everything here runs in
 * process context; the write path (region_store.cpp) only ever touches
 * what these functions have checked, mapped and allocated. */
#include "store_file.h"

#include <array>
#include <cerrno>
#include <csignal>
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
	std::array<uint32_t, 256> t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
		t[i] = c;
	}
	return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

/* A reservation past the end by more than this cannot come from writers
 * (each overshoots by one record at most); the content is damaged. */
constexpr uint64_t k_overshoot_limit = uint64_t(1) << 24;

std::atomic<int> kill_target{int(kill_point::none)};
std::atomic<int> kill_skip{0};

void maybe_die(kill_point p)
{
	if (kill_target.load() != int(p))
		return;
	if (kill_skip.fetch_sub(1) > 0)
		return;
	kill(getpid(), SIGKILL);
}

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

uint32_t super_sum(const superblock *s)
{
	return crc32(s, offsetof(superblock, checksum));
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

/* Writes w as the next sealed state into the copy not in use, then uses
 * it. A kill in the middle leaves the copy in use as it was. */
void seal(mapped_file *f, table &w)
{
	int target = 1 - f->active->load(std::memory_order_relaxed);
	w.seq = f->active_table()->seq + 1;
	seal_table(&w);
	char *dst = reinterpret_cast<char *>(f->table_copy(target));
	const char *src = reinterpret_cast<const char *>(&w);
	/* Written front to back; a kill can cut it anywhere, shown here in
	 * the middle of the first region after the store's own. */
	size_t cut = offsetof(table, entries) + sizeof(region_entry) * 3 / 2;
	std::memcpy(dst, src, cut);
	maybe_die(kill_point::table_torn);
	std::memcpy(dst + cut, src + cut, sizeof(w) - cut);
	maybe_die(kill_point::table_written);
	f->active->store(target, std::memory_order_release);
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

/* An area after the last one of w, cleared (a killed change may have left
 * bytes there that no sealed table refers to). */
int allocate_area(mapped_file *f, table &w, uint32_t capacity, area_ref *out)
{
	uint64_t offset = w.areas_end;
	uint64_t end = offset + area_length(capacity);
	if (end > k_map_length)
		return -k_store_enospc;
	struct stat st;
	if (fstat(f->fd, &st) != 0)
		return -k_store_enospc;
	if (uint64_t(st.st_size) < end &&
	    ftruncate(f->fd, static_cast<off_t>(end)) != 0)
		return -k_store_enospc;
	w.areas_end = end;
	out->offset = offset;
	out->capacity = capacity;
	out->size = 0;
	/* Past the file's old end the area reads as zeros; below it a killed
	 * change may have left index entries no sealed table accounts for. */
	bool fresh = uint64_t(st.st_size) <= offset;
	ready_area(f, *out, fresh ? 0 : capacity);
	return 0;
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

/* An area lies wholly among the allocated areas; none is a used area
 * without room. */
bool area_ok(const table &t, const area_ref &a)
{
	if (a.offset == 0)
		return a.capacity == 0 && a.size == 0;
	return a.offset >= k_areas_offset && a.offset % k_page == 0 &&
	       a.capacity >= 1 && a.capacity <= k_store_max_region_size &&
	       a.size <= a.capacity &&
	       a.offset + area_length(a.capacity) <= t.areas_end;
}

bool overlap(const area_ref &a, const area_ref &b)
{
	return a.offset && b.offset &&
	       a.offset < b.offset + area_length(b.capacity) &&
	       b.offset < a.offset + area_length(a.capacity);
}

bool counts_ok(const content_counts &c, const area_ref &a)
{
	uint32_t records = reserved_records(c.reserve);
	uint32_t bytes = reserved_bytes(c.reserve);
	/* Each record reserves one byte at least, so a sound reservation
	 * never has more records than bytes; the write path relies on it to
	 * keep every index entry inside its area. */
	return records <= bytes && bytes <= a.size + k_overshoot_limit &&
	       records <= a.capacity;
}

/* Why entry id of t cannot be used, or empty. Earlier entries that were
 * found sound (fault empty) are what it must not clash with. */
std::string entry_fault(const mapped_file &f, const table &t, uint32_t id,
			const std::vector<std::string> &faults)
{
	const region_entry &e = t.entries[id];
	if (is_hole(e))
		return id == 0 ? "is not " +
					 std::string(
						 k_store_default_region_name)
			       : "";
	if (e.checksum != entry_sum(e))
		return "checksum mismatch";
	if (!name_ok(e.name))
		return "bad name";
	/* The store's own region is id 0 and no other: a damaged first
	 * region is made anew, and a later one of its name would then stand
	 * twice. */
	if (id == 0 && std::strcmp(e.name, k_store_default_region_name))
		return std::string("is not ") + k_store_default_region_name;
	if (id != 0 && !std::strcmp(e.name, k_store_default_region_name))
		return std::string("takes the name ") +
		       k_store_default_region_name;
	if (e.current > 1 || e.has_previous > 1 || !area_ok(t, e.areas[0]) ||
	    !area_ok(t, e.areas[1]))
		return "area outside the file's areas";
	const area_ref &cur = e.areas[e.current];
	if (!cur.offset || cur.size < 1 ||
	    (e.has_previous && !e.areas[1 - e.current].offset))
		return "content without an area";
	if (overlap(e.areas[0], e.areas[1]))
		return "its areas overlap";
	for (uint32_t i = 0; i < 2; i++)
		if (e.areas[i].offset &&
		    !counts_ok(*f.live(int(id), i), e.areas[i]))
			return "bad reservation";
	for (uint32_t j = 0; j < id; j++) {
		const region_entry &o = t.entries[j];
		if (!faults[j].empty() || is_hole(o))
			continue;
		if (!std::strncmp(o.name, e.name, ZARN_REGION_NAME_LEN))
			return "name used twice";
		for (const area_ref &a : e.areas)
			for (const area_ref &b : o.areas)
				if (overlap(a, b))
					return "area shared with region " +
					       std::to_string(j);
	}
	return "";
}

enum class table_state { bad, damaged, whole };

/* How copy t of the table reads: bad (its header does not check),
 * damaged (some entries do not: faults says which), or whole. */
table_state check_table(const mapped_file &f, const table &t,
			uint64_t file_size, std::vector<std::string> *faults)
{
	faults->assign(k_store_max_regions, "");
	if (t.head_checksum != crc32(&t, offsetof(table, head_checksum)))
		return table_state::bad;
	if (t.region_count < 1 ||
	    t.region_count > uint32_t(k_store_max_regions))
		return table_state::bad;
	if (t.areas_end < k_areas_offset || t.areas_end > file_size ||
	    t.areas_end > k_map_length || t.areas_end % k_page)
		return table_state::bad;
	bool whole = t.entries_checksum ==
		     crc32(t.entries, t.region_count * sizeof(region_entry));
	for (uint32_t id = 0; id < t.region_count; id++) {
		(*faults)[id] = entry_fault(f, t, id, *faults);
		if (!(*faults)[id].empty())
			whole = false;
	}
	return whole ? table_state::whole : table_state::damaged;
}

/* Why the mapped file is no store at all, or empty when it is one; then
 * *pick is the copy to use, and *faults its entries that do not check. */
std::string check(const mapped_file &f, uint64_t file_size, int *pick,
		  std::vector<std::string> *faults)
{
	if (file_size < k_areas_offset)
		return "too short for a store header";
	const superblock *s = f.super();
	if (std::memcmp(s->magic, k_magic, sizeof(k_magic)) != 0)
		return "no store magic";
	if (s->version != k_version)
		return "format version " + std::to_string(s->version) +
		       ", expected " + std::to_string(k_version);
	if (s->checksum != super_sum(s))
		return "header checksum mismatch";
	if (s->entry_size != k_entry_size ||
	    s->max_regions != uint32_t(k_store_max_regions) ||
	    s->max_region_size != k_store_max_region_size)
		return "store geometry differs";
	std::vector<std::string> fault[2];
	table_state state[2];
	for (int c = 0; c < 2; c++)
		state[c] =
			check_table(f, *f.table_copy(c), file_size, &fault[c]);
	auto newer = [&](int a, int b) {
		return f.table_copy(a)->seq > f.table_copy(b)->seq;
	};
	*pick = -1;
	for (table_state want : {table_state::whole, table_state::damaged}) {
		for (int c = 0; c < 2; c++)
			if (state[c] == want && (*pick < 0 || newer(c, *pick)))
				*pick = c;
		if (*pick >= 0) {
			*faults = fault[*pick];
			return "";
		}
	}
	return "no table copy checks";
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
	superblock *s = f->super();
	std::memcpy(s->magic, k_magic, sizeof(k_magic));
	s->version = k_version;
	s->entry_size = k_entry_size;
	s->max_regions = k_store_max_regions;
	s->max_region_size = k_store_max_region_size;
	s->checksum = super_sum(s);
	table *t = f->table_copy(0);
	t->seq = 1;
	t->region_count = 0;
	t->areas_end = k_areas_offset;
	seal_table(t);
	f->active->store(0);
	if (add_region(f, k_store_default_region_name,
		       k_store_default_region_size) != 0) {
		*error = errno_text("cannot grow region store " + f->path);
		return false;
	}
	return true;
}

/* Maps an opened store file and checks it. False, with *error, when that
 * cannot be done; otherwise *reason is empty for a store and says why it
 * is none for any other file. */
bool map_checked(mapped_file *f, std::string *reason,
		 std::vector<std::string> *faults, std::string *error)
{
	struct stat st;
	if (fstat(f->fd, &st) != 0) {
		*error = errno_text("cannot stat region store " + f->path);
		return false;
	}
	if (!map_fd(f, error))
		return false;
	int pick = 0;
	*reason = check(*f, uint64_t(st.st_size), &pick, faults);
	if (reason->empty())
		f->active->store(pick);
	f->dropped.clear();
	f->dropped_ids.clear();
	for (size_t id = 0; id < faults->size(); id++) {
		if ((*faults)[id].empty())
			continue;
		f->dropped.push_back("region " + std::to_string(id) + ": " +
				     (*faults)[id]);
		f->dropped_ids.push_back(int(id));
	}
	return true;
}

/* Seals the table in use without the entries that did not check; a new
 * "zarn_default" replaces a damaged one. */
int drop_damaged(mapped_file *f, const std::vector<std::string> &faults)
{
	table w = *f->active_table();
	for (uint32_t id = 0; id < w.region_count; id++)
		if (!faults[id].empty())
			std::memset(&w.entries[id], 0, sizeof(region_entry));
	if (!faults[0].empty()) {
		region_entry &e = w.entries[0];
		std::strncpy(e.name, k_store_default_region_name,
			     ZARN_REGION_NAME_LEN - 1);
		if (int r = allocate_area(f, w, k_store_default_region_size,
					  &e.areas[0]))
			return r;
		e.areas[0].size = k_store_default_region_size;
		reset_counts(*f->live(0, 0));
		reset_counts(*f->live(0, 1));
	}
	seal(f, w);
	f->dropped_ids.clear();
	return 0;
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

void kill_at(kill_point p, int skip)
{
	kill_skip.store(skip);
	kill_target.store(int(p));
}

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

uint32_t entry_sum(const region_entry &e)
{
	return crc32(&e, offsetof(region_entry, checksum));
}

void seal_table(table *t)
{
	uint32_t count =
		std::min<uint32_t>(t->region_count, k_store_max_regions);
	for (uint32_t id = 0; id < count; id++)
		if (!is_hole(t->entries[id]))
			t->entries[id].checksum = entry_sum(t->entries[id]);
	t->entries_checksum = crc32(t->entries, count * sizeof(region_entry));
	t->head_checksum = crc32(t, offsetof(table, head_checksum));
}

bool is_hole(const region_entry &e)
{
	static const region_entry empty{};
	return std::memcmp(&e, &empty, sizeof(e)) == 0;
}

/* Out of line, so that the copy is the C library's: inlined where the
 * length is known to be at most a record, the compiler makes it a string
 * instruction, several times slower for records of a few dozen bytes. */
void copy_record(char *dst, const char *src, unsigned len)
{
	std::memcpy(dst, src, len);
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
	std::vector<std::string> faults;
	if (!map_checked(&f, &reason, &faults, error)) {
		close_file(&f);
		return false;
	}
	if (reason.empty()) {
		if (!f.dropped.empty()) {
			if (drop_damaged(&f, faults)) {
				*error = errno_text(
					"cannot grow region store " + path);
				close_file(&f);
				return false;
			}
			*notice = "region store " + path + ": ";
			for (size_t i = 0; i < f.dropped.size(); i++)
				*notice += (i ? ", " : "") + f.dropped[i];
			*notice += ": dropped, the other regions kept";
			std::fprintf(stderr, "%s\n", notice->c_str());
		}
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
	std::vector<std::string> faults;
	if (!map_checked(&f, &reason, &faults, error)) {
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
	const table *t = f.active_table();
	for (uint32_t id = 0; id < t->region_count; id++)
		if (!is_hole(t->entries[id]) &&
		    !std::strncmp(t->entries[id].name, name,
				  ZARN_REGION_NAME_LEN))
			return int(id);
	return -1;
}

int add_region(mapped_file *f, const char *name, uint32_t size)
{
	table w = *f->active_table();
	int id = int(w.region_count);
	if (id >= k_store_max_regions)
		return -k_store_enospc;
	area_ref a;
	if (int r = allocate_area(f, w, size, &a))
		return r;
	a.size = size;
	/* Beyond the sealed count: nothing sealed refers to these. */
	reset_counts(*f->live(id, 0));
	reset_counts(*f->live(id, 1));
	region_entry &e = w.entries[id];
	std::memset(&e, 0, sizeof(e));
	std::strncpy(e.name, name, ZARN_REGION_NAME_LEN - 1);
	e.areas[0] = a;
	maybe_die(kill_point::content_cleared);
	w.region_count = uint32_t(id) + 1;
	seal(f, w);
	return id;
}

/* True when a write has reached the current content of region id. */
static bool holds_something(const mapped_file &f, int id)
{
	const region_entry &e = f.active_table()->entries[id];
	content_counts c = load_counts(*f.live(id, e.current));
	return reserved_records(c.reserve) > 0 || c.full_before_reserve > 0;
}

int start_new_content(mapped_file *f, int id, uint32_t size)
{
	uint32_t cur = f->active_table()->entries[id].current;
	uint32_t next = cur;
	if (holds_something(*f, id)) {
		next = 1 - cur;
		if (f->active_table()->entries[id].has_previous) {
			/* The area the new content takes holds the previous
			 * content: let it go in a sealed state of its own
			 * before its bytes are cleared. */
			table w = *f->active_table();
			w.entries[id].has_previous = 0;
			w.entries[id].previous_replaced++;
			seal(f, w);
			maybe_die(kill_point::previous_dropped);
		}
	}
	table w = *f->active_table();
	region_entry &e = w.entries[id];
	area_ref &a = e.areas[next];
	if (a.offset && a.capacity >= size) {
		/* Its last content's index entries must read as "not
		 * complete" again; the live counts still say how many it
		 * reserved (checked against the index when the file was
		 * opened). */
		content_counts old = load_counts(*f->live(id, next));
		ready_area(f, a, reserved_records(old.reserve));
	} else if (int r = allocate_area(f, w, size, &a)) {
		return r;
	}
	a.size = size;
	reset_counts(*f->live(id, next));
	maybe_die(kill_point::content_cleared);
	if (next != cur) {
		e.current = next;
		e.has_previous = 1;
	}
	seal(f, w);
	return 0;
}

} // namespace sim::store_file
