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
#include "zarn_area_file.h"

// zarn_create_region(), zarn_write() and others return what the zarn_image_* calls give them
// without translating it, so the two sets of error numbers have to agree.
static_assert(ZARN_ENOSPC == KS_ENOSPC && ZARN_ENODEV == KS_ENODEV &&
	      ZARN_EINVAL == KS_EINVAL && ZARN_EEXIST == KS_EEXIST);
// The limits checked in this file are the k_store_* ones, while the image code has its own; a
// difference would let one layer accept what the other refuses.
static_assert(sim::k_store_max_regions == ZARN_MAX_REGIONS &&
	      sim::k_store_max_region_size == ZARN_MAX_REGION_SIZE &&
	      sim::k_store_max_record == ZARN_MAX_RECORD &&
	      sim::k_store_default_region_size == ZARN_DEFAULT_SIZE);

namespace sim
{

namespace sf = store_file;

namespace
{

// One store from opening to store_close(), owned through active. The injected failures live here
// too, so they end with the store.
struct open_store {
	sf::mapped_file file;
	std::unique_ptr<zarn_image> img = std::make_unique<zarn_image>();
	std::map<std::string, int> create_failures;
};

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

// The caller holds admin_lock and has filled in the image. The release store comes last and pairs
// with the acquire load in zarn_write(): a CPU that sees the new store also sees its image
// complete and the selections reset.
void activate(open_store *s)
{
	select_default_everywhere();
	active.store(s, std::memory_order_release);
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

store_readback readback_of(const zarn_file::image &img, const std::string &path)
{
	store_readback out;
	// Assigning through the base reference copies the image part alone; the path, which only the
	// derived type has, follows separately.
	static_cast<zarn_file::image &>(out) = img;
	out.path = path;
	return out;
}

} // namespace

store_open_result store_open(const std::string &path)
{
	std::lock_guard<std::mutex> guard(admin_lock);
	store_open_result res;
	// Relaxed is enough here, because active changes only under admin_lock.
	if (active.load(std::memory_order_relaxed)) {
		res.error = "a region store is open already";
		return res;
	}
	auto *s = new open_store;
	// On failure nothing has been published yet, so the half-built store can simply be deleted;
	// the caller gets the notice and error texts in res.
	if (!sf::open_for_writing(path, &s->file, s->img.get(), &res.notice,
				  &res.error)) {
		delete s;
		return res;
	}
	activate(s);
	res.ok = true;
	return res;
}

store_open_result store_open_anonymous(uint64_t size)
{
	std::lock_guard<std::mutex> guard(admin_lock);
	store_open_result res;
	if (active.load(std::memory_order_relaxed)) {
		res.error = "a region store is open already";
		return res;
	}
	auto *s = new open_store;
	if (!sf::open_anonymous(&s->file, s->img.get(),
				size ? size : sf::k_new_area_size,
				&res.error)) {
		delete s;
		return res;
	}
	activate(s);
	res.ok = true;
	return res;
}

// The pointer is taken away before the file is closed, so later calls find no store. A lock-free
// writer that loaded it earlier would still use the deleted image, so the writers must have
// stopped first. A second close finds null and does nothing.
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

// With no store open the request is dropped, not kept for the next one. An error of 28 makes
// zarn_create_region() of that name return -28 each time; zero or a negative number clears it.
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

int store_erase(const std::string &name)
{
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.load(std::memory_order_relaxed);
	if (!s)
		return -KS_ENODEV;
	// The id is passed on unchecked, so refusing an unknown name is left to zarn_image_erase().
	int id = zarn_image_find(s->img.get(), name.c_str());
	return zarn_image_erase(s->img.get(), id);
}

// Works on a local image only and touches neither admin_lock nor active, so it can run while
// another store is open. Both failures end in an empty optional, and error may be null.
std::optional<store_readback> store_open_readonly(const std::string &path,
						  std::string *error)
{
	zarn_file::image img;
	std::string why;
	switch (zarn_file::read_image_file(path, &img, &why)) {
	case zarn_file::result::ok:
		return readback_of(img, path);
	case zarn_file::result::not_an_image:
		why = "region store " + path + " is not valid (" + why + ")";
		break;
	case zarn_file::result::unreadable:
		why = "cannot read region store " + path + ": " + why;
		break;
	}
	if (error)
		*error = why;
	return std::nullopt;
}

store_readback store_read()
{
	// The lock keeps creation, erasing and closing out during the copy, but not zarn_write(),
	// which doesn't take it.
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.load(std::memory_order_relaxed);
	if (!s)
		return store_readback();
	zarn_file::image img;
	zarn_file::read_taken(*s->img, &img);
	return readback_of(img, s->file.path);
}

} // namespace sim

using namespace sim;

// -1 means a bad CPU number, but can also be a real selection, since set_zarn_region() stores any
// id it is given.
int sim_store_selected(int cpu)
{
	if (cpu < 0 || cpu >= KS_NR_CPUS)
		return -1;
	return selected[cpu].load(std::memory_order_relaxed);
}

extern "C" int zarn_create_region(struct zarn_region_desc *desc)
{
	// Passed before admin_lock is taken, so that the point is not reached with a non-recursive
	// mutex held.
	sim_interrupt_point(SIM_POINT_CALL);
	if (!desc)
		return -KS_EINVAL;
	// The request is checked before the store, so a bad name or size gives -KS_EINVAL even with no
	// store open. Sizes run from 1 to 4194304 bytes.
	if (!zarn_name_ok(desc->name, sizeof(desc->name)) || desc->size < 1 ||
	    desc->size > k_store_max_region_size)
		return -KS_EINVAL;
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.load(std::memory_order_relaxed);
	if (!s)
		return -KS_ENODEV;
	// An injected failure returns before zarn_image_create() is reached, so the image stays as it
	// was.
	auto failure = s->create_failures.find(desc->name);
	if (failure != s->create_failures.end())
		return -failure->second;
	return zarn_image_create(s->img.get(), desc->name, desc->size);
}

// Zero serves for a null name, no store and an unknown region alike; it can't be mistaken for a
// created region's size, which is at least 1.
extern "C" uint32_t zarn_get_region_size(const char *name)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!name)
		return 0;
	std::lock_guard<std::mutex> guard(admin_lock);
	open_store *s = active.load(std::memory_order_relaxed);
	if (!s)
		return 0;
	int id = zarn_image_find(s->img.get(), name);
	if (id < 0)
		return 0;
	const zarn_slot &slot = s->img->meta.slot[id];
	return slot.buf[slot.cur].size;
}

// Returns the id it replaces, for the caller to give back to restore_zarn_region(): with 0
// selected, set_zarn_region(3) returns 0. The id is not checked here, so a wrong one shows only
// when it is used.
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

/* The board's lock-free append, on the board's image. */
extern "C" int zarn_write(int id, const char *data, unsigned int len)
{
	sim_interrupt_point(SIM_POINT_REGION_WRITE);
	if (!data || len == 0 || len > k_store_max_record)
		return -KS_EINVAL;
	// Loaded once and without admin_lock, so a write never waits for a creation or readback in
	// progress.
	open_store *s = active.load(std::memory_order_acquire);
	if (!s)
		return -KS_ENODEV;
	return zarn_image_write(s->img.get(), id, data, len);
}

extern "C" int zarn_region_full(int id)
{
	sim_interrupt_point(SIM_POINT_CALL);
	open_store *s = active.load(std::memory_order_acquire);
	// With no store the answer is "not full", so a writer goes on to zarn_write() and gets
	// -KS_ENODEV there.
	return s ? zarn_image_full(s->img.get(), id) : 0;
}

/* A record refused before it was formatted counts as one that found the
 * region full, with its least length as its bytes; a block of them as
 * that many, in one count. */
extern "C" int zarn_count_refused(int id, unsigned int min_bytes)
{
	// No interrupt point of its own: the call below passes one, and a second would make this
	// function differ from the others.
	return zarn_count_refused_records(id, 1, min_bytes);
}

extern "C" int zarn_count_refused_records(int id, unsigned int records,
					  unsigned int min_bytes)
{
	sim_interrupt_point(SIM_POINT_CALL);
	open_store *s = active.load(std::memory_order_acquire);
	if (!s)
		return -KS_ENODEV;
	return zarn_image_count_refused(s->img.get(), id, records, min_bytes);
}
