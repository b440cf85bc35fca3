/* The zarn_* functions of ks_host.h over the mapped store file, the per-CPU
 * selection, and opening and closing the store this process writes. */
#include "region_store.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_internal.h"
#include "store_file.h"

namespace sim
{

namespace sf = store_file;

namespace
{

/* Where a region's current content is, as the sealed table said when it
 * was last created: what a write needs, in one place, instead of a walk
 * from the table through the entry to the area and its counters. Never
 * changed once published; a creation publishes a new one. */
struct write_view {
	char *text;
	uint32_t *index;
	uint32_t size;
	sf::content_counts *counts;
};

struct open_store {
	sf::mapped_file file;
	/* Regions this process may write: created since the store was
	 * opened, and "zarn_default". */
	std::atomic<bool> writable[k_store_max_regions];
	/* The current content of each writable region; published before
	 * its writable flag is raised, and again at each creation. */
	std::atomic<const write_view *> view[k_store_max_regions];
	/* Every view published, freed with the store: a writer may still
	 * hold an earlier one. */
	std::vector<std::unique_ptr<write_view>> views;
	std::map<std::string, int> create_failures;
};

/* Publishes where region id's current content is, from the active table:
 * process context, under admin_lock (or before the store is active). */
void publish_view(open_store *s, int id)
{
	const sf::region_entry &e = s->file.active_table()->entries[id];
	uint32_t cur = e.current;
	const sf::area_ref a = e.areas[cur];
	auto v = std::make_unique<write_view>();
	v->text = s->file.area(a);
	v->index = sf::area_index(v->text, a.capacity);
	v->size = a.size;
	v->counts = s->file.live(id, cur);
	s->view[id].store(v.get(), std::memory_order_release);
	s->views.push_back(std::move(v));
}

/* Open, close, creation and readback: process context, one at a time. */
std::mutex admin_lock;
/* Set last by store_open (release); the write path loads it once. */
std::atomic<open_store *> active{nullptr};
std::atomic<int> selected[KS_NR_CPUS];

void select_default_everywhere()
{
	for (auto &s : selected)
		s.store(0, std::memory_order_relaxed);
}

store_open_result activate(const sf::mapped_file &file)
{
	auto *s = new open_store;
	s->file = file;
	for (auto &w : s->writable)
		w.store(false, std::memory_order_relaxed);
	for (auto &v : s->view)
		v.store(nullptr, std::memory_order_relaxed);
	/* Each open is a new boot for the store's own region: what the
	 * last one left there becomes its previous content. */
	store_open_result res;
	int e = sf::start_new_content(&s->file, 0, k_store_default_region_size);
	if (e) {
		res.error = "cannot start a new content in " +
			    std::string(k_store_default_region_name) +
			    " of region store " + file.path;
		sf::close_file(&s->file);
		delete s;
		return res;
	}
	publish_view(s, 0);
	s->writable[0].store(true, std::memory_order_relaxed);
	select_default_everywhere();
	active.store(s, std::memory_order_release);
	res.ok = true;
	return res;
}

void count_unplaced(open_store *s, unsigned int len, unsigned int records = 1)
{
	sf::superblock *h = s->file.super();
	sf::live_word(h->unplaced_records)
		.fetch_add(records, std::memory_order_relaxed);
	sf::live_word(h->unplaced_bytes)
		.fetch_add(len, std::memory_order_relaxed);
}

/* The selection slot of the calling CPU, or null (and a BUG) on a thread
 * that is no CPU. */
std::atomic<int> *selection_of_caller(const char *fn)
{
	int cpu = sim_this_cpu();
	if (cpu < 0 || cpu >= KS_NR_CPUS) {
		sim_bug("BUG: %s called on a thread that is no CPU", fn);
		return nullptr;
	}
	return &selected[cpu];
}

} // namespace

store_open_result store_open(const std::string &path)
{
	std::lock_guard<std::mutex> guard(admin_lock);
	store_open_result res;
	if (active.load(std::memory_order_relaxed)) {
		res.error = "a region store is open already";
		return res;
	}
	sf::mapped_file file;
	if (!sf::open_for_writing(path, &file, &res.notice, &res.error))
		return res;
	std::string notice = res.notice;
	res = activate(file);
	res.notice = notice;
	return res;
}

store_open_result store_open_anonymous()
{
	std::lock_guard<std::mutex> guard(admin_lock);
	store_open_result res;
	if (active.load(std::memory_order_relaxed)) {
		res.error = "a region store is open already";
		return res;
	}
	sf::mapped_file file;
	if (!sf::open_anonymous(&file, &res.error))
		return res;
	return activate(file);
}

void store_close()
{
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.exchange(nullptr, std::memory_order_acq_rel);
	if (!s)
		return;
	sf::close_file(&s->file);
	delete s;
}

bool store_is_open()
{
	return active.load(std::memory_order_acquire) != nullptr;
}

void store_fail_create(const std::string &name, int error)
{
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.load(std::memory_order_relaxed);
	if (!s)
		return;
	if (error > 0)
		s->create_failures[name] = error;
	else
		s->create_failures.erase(name);
}

store_readback store_read()
{
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.load(std::memory_order_relaxed);
	return s ? sf::read_back(s->file) : store_readback();
}

} // namespace sim

using namespace sim;

int sim_store_selected(int cpu)
{
	if (cpu < 0 || cpu >= KS_NR_CPUS)
		return -1;
	return selected[cpu].load(std::memory_order_relaxed);
}

extern "C" int zarn_create_region(struct zarn_region_desc *desc)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!desc)
		return -KS_EINVAL;
	size_t n = strnlen(desc->name, ZARN_REGION_NAME_LEN);
	if (n == 0 || n == ZARN_REGION_NAME_LEN || desc->size < 1 ||
	    desc->size > k_store_max_region_size)
		return -KS_EINVAL;
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.load(std::memory_order_relaxed);
	if (!s)
		return -KS_ENODEV;
	auto failure = s->create_failures.find(desc->name);
	if (failure != s->create_failures.end())
		return -failure->second;
	int id = sf::find_region(s->file, desc->name);
	if (id == 0)
		return -KS_EEXIST;
	if (id < 0)
		id = sf::add_region(&s->file, desc->name, desc->size);
	else if (int e = sf::start_new_content(&s->file, id, desc->size))
		id = e;
	if (id > 0) {
		publish_view(s, id);
		s->writable[id].store(true, std::memory_order_release);
	}
	return id;
}

extern "C" uint32_t zarn_get_region_size(const char *name)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!name)
		return 0;
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.load(std::memory_order_relaxed);
	if (!s)
		return 0;
	int id = sf::find_region(s->file, name);
	if (id < 0)
		return 0;
	const sf::region_entry &e = s->file.active_table()->entries[id];
	return e.areas[e.current].size;
}

extern "C" int set_zarn_region(int id)
{
	sim_interrupt_point(SIM_POINT_CALL);
	std::atomic<int> *sel = selection_of_caller("set_zarn_region");
	if (!sel)
		return -1;
	return sel->exchange(id, std::memory_order_relaxed);
}

extern "C" void restore_zarn_region(int id)
{
	sim_interrupt_point(SIM_POINT_CALL);
	std::atomic<int> *sel = selection_of_caller("restore_zarn_region");
	if (sel)
		sel->store(id, std::memory_order_relaxed);
}

extern "C" int get_zarn_region(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	std::atomic<int> *sel = selection_of_caller("get_zarn_region");
	return sel ? sel->load(std::memory_order_relaxed) : -1;
}

/* Lock-free append: reserve (index and offset in one atomic add), copy,
 * publish the index entry. A nested write from a fast interrupt simply
 * reserves after the interrupted one or before it. */
extern "C" int zarn_write(int id, const char *data, unsigned int len)
{
	sim_interrupt_point(SIM_POINT_REGION_WRITE);
	if (!data || len == 0 || len > k_store_max_record)
		return -KS_EINVAL;
	open_store *s = active.load(std::memory_order_acquire);
	if (!s)
		return -KS_ENODEV;
	if (id < 0 || id >= k_store_max_regions ||
	    !s->writable[id].load(std::memory_order_acquire)) {
		count_unplaced(s, len);
		return -KS_ENODEV;
	}
	/* One view of the region for the whole record: a creation publishes
	 * a new one only once its table is sealed. */
	const write_view &v = *s->view[id].load(std::memory_order_acquire);
	uint32_t size = v.size;
	sf::content_counts &c = *v.counts;
	auto reserve = sf::live_word(c.reserve);
	if (sf::reserved_bytes(reserve.load(std::memory_order_relaxed)) >=
	    size) {
		/* Already full: reserve nothing, so the offset cannot creep
		 * towards overflow however long writers keep trying. */
		sf::live_word(c.full_before_reserve)
			.fetch_add(1, std::memory_order_relaxed);
		sf::live_word(c.dropped_bytes)
			.fetch_add(len, std::memory_order_relaxed);
		return -k_store_enospc;
	}
	uint64_t got = reserve.fetch_add(sf::reservation(1, len),
					 std::memory_order_relaxed);
	uint32_t offset = sf::reserved_bytes(got);
	if (uint64_t(offset) + len > size) {
		sf::live_word(c.full_after_reserve)
			.fetch_add(1, std::memory_order_relaxed);
		sf::live_word(c.dropped_bytes)
			.fetch_add(len, std::memory_order_relaxed);
		return -k_store_enospc;
	}
	sf::copy_record(v.text + offset, data, len);
	sf::index_entry(v.index[sf::reserved_records(got)])
		.store(offset << sf::k_entry_len_bits | len,
		       std::memory_order_release);
	return int(len);
}

/* Whether region id takes nothing more: its reservation has reached its
 * size, which a refused record always leaves it at or past. */
extern "C" int zarn_region_full(int id)
{
	sim_interrupt_point(SIM_POINT_CALL);
	open_store *s = active.load(std::memory_order_acquire);
	if (!s || id < 0 || id >= k_store_max_regions ||
	    !s->writable[id].load(std::memory_order_acquire))
		return 0;
	const sf::region_entry &e = s->file.active_table()->entries[id];
	uint32_t cur = e.current;
	uint64_t reserve = sf::live_word(s->file.live(id, cur)->reserve)
				   .load(std::memory_order_relaxed);
	return sf::reserved_bytes(reserve) >= e.areas[cur].size;
}

/* A record refused before it was formatted counts as one that found the
 * region full before reserving, with its least length as its bytes; a
 * block of them as that many. */
extern "C" int zarn_count_refused(int id, unsigned int min_bytes)
{
	return zarn_count_refused_records(id, 1, min_bytes);
}

extern "C" int zarn_count_refused_records(int id, unsigned int records,
					  unsigned int min_bytes)
{
	sim_interrupt_point(SIM_POINT_CALL);
	open_store *s = active.load(std::memory_order_acquire);
	if (!s)
		return -KS_ENODEV;
	if (id < 0 || id >= k_store_max_regions ||
	    !s->writable[id].load(std::memory_order_acquire)) {
		count_unplaced(s, min_bytes, records);
		return -KS_ENODEV;
	}
	const sf::region_entry &e = s->file.active_table()->entries[id];
	sf::content_counts &c = *s->file.live(id, e.current);
	sf::live_word(c.full_before_reserve)
		.fetch_add(records, std::memory_order_relaxed);
	sf::live_word(c.dropped_bytes)
		.fetch_add(min_bytes, std::memory_order_relaxed);
	return -k_store_enospc;
}
