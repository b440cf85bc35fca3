/* The reserved area of kernel stacks below 4 GiB.
 *
 * The area is reserved once per process with no access and never given
 * back; a stack is made readable and writable when it is allocated, and
 * dropped and made inaccessible again when it is freed. The first try is
 * at k_area_hint; when something else lives there the search moves up in
 * steps until the area fits below 4 GiB. MAP_FIXED_NOREPLACE keeps the
 * search from clobbering other mappings (and a kernel that ignores the
 * flag shows it by answering with another address, which is given back).
 *
 * One mutex guards the slot table and every access to stack memory, so a
 * stack cannot be unmapped while a reader copies from it. No interrupt
 * point is passed and nothing is reported while it is held. */
#include "stack_area.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace sim
{

namespace
{

constexpr uintptr_t k_area_hint = 0x20000000u;
constexpr uintptr_t k_area_step = 0x10000000u;
constexpr uintptr_t k_address_limit = 0x100000000ull;
/* 131072 blocks: room for the 100,000-thread benchmark. Only allocated
 * stacks are mapped; the rest is reserved address space. */
constexpr uint32_t k_area_size = 1u << 30;
constexpr uint32_t k_slots = k_area_size / k_thread_size;
/* Slot 0 is the never-mapped guard block. */
constexpr uint32_t k_first_slot = 1;

struct area {
	std::mutex lock;
	uintptr_t base = 0;
	bool tried = false;
	std::vector<bool> used;
	uint32_t lowest_free = k_first_slot;
	size_t in_use = 0;
};

area &the_area()
{
	/* Never destroyed: CPU threads may still read stacks while the
	 * process exits. */
	static area *a = new area();
	return *a;
}

void reserve_locked(area &a)
{
	if (a.tried)
		return;
	a.tried = true;
	for (uintptr_t hint = k_area_hint;
	     hint + k_area_size <= k_address_limit; hint += k_area_step) {
		void *p = mmap(reinterpret_cast<void *>(hint), k_area_size,
			       PROT_NONE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
				       MAP_FIXED_NOREPLACE,
			       -1, 0);
		if (p == MAP_FAILED)
			continue;
		if (reinterpret_cast<uintptr_t>(p) != hint) {
			munmap(p, k_area_size);
			continue;
		}
		a.base = hint;
		a.used.assign(k_slots, false);
		return;
	}
	fprintf(stderr, "sim: no room below 4 GiB for the kernel stacks (%s)\n",
		strerror(errno));
}

uintptr_t slot_address(const area &a, uint32_t slot)
{
	return a.base + (uintptr_t)slot * k_thread_size;
}

/* The slot that holds [addr, addr + len) whole and is allocated, or -1. */
long live_slot_locked(const area &a, unsigned long addr, size_t len)
{
	if (!a.base || addr < a.base || len > k_thread_size)
		return -1;
	unsigned long off = addr - a.base;
	if (off >= k_area_size)
		return -1;
	uint32_t slot = (uint32_t)(off / k_thread_size);
	unsigned long in_block = off % k_thread_size;
	if (in_block + len > k_thread_size)
		return -1;
	if (!a.used[slot])
		return -1;
	return slot;
}

void release_locked(area &a, uint32_t slot)
{
	void *p = reinterpret_cast<void *>(slot_address(a, slot));
	madvise(p, k_thread_size, MADV_DONTNEED);
	mprotect(p, k_thread_size, PROT_NONE);
	a.used[slot] = false;
	a.in_use--;
	if (slot < a.lowest_free)
		a.lowest_free = slot;
}

} // namespace

uint32_t alloc_stack()
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	reserve_locked(a);
	if (!a.base)
		return 0;
	for (uint32_t slot = a.lowest_free; slot < k_slots; slot++) {
		if (a.used[slot])
			continue;
		void *p = reinterpret_cast<void *>(slot_address(a, slot));
		if (mprotect(p, k_thread_size, PROT_READ | PROT_WRITE) != 0)
			return 0;
		/* Dropped pages come back zero; a fresh block is zero. */
		a.used[slot] = true;
		a.in_use++;
		a.lowest_free = slot + 1;
		return (uint32_t)slot_address(a, slot);
	}
	return 0;
}

void free_stack(uint32_t base)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	long slot = live_slot_locked(a, base, k_thread_size);
	if (slot < 0 || slot_address(a, (uint32_t)slot) != base)
		return;
	release_locked(a, (uint32_t)slot);
}

void free_all_stacks()
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	if (!a.base)
		return;
	for (uint32_t slot = k_first_slot; slot < k_slots; slot++)
		if (a.used[slot])
			release_locked(a, slot);
	a.lowest_free = k_first_slot;
}

bool stack_read(unsigned long addr, void *dst, size_t len)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	if (live_slot_locked(a, addr, len) < 0)
		return false;
	memcpy(dst, reinterpret_cast<const void *>(addr), len);
	return true;
}

bool stack_write(unsigned long addr, const void *src, size_t len)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	if (live_slot_locked(a, addr, len) < 0)
		return false;
	memcpy(reinterpret_cast<void *>(addr), src, len);
	return true;
}

bool stack_read_word(unsigned long addr, uint32_t *value)
{
	return stack_read(addr, value, sizeof(*value));
}

bool stack_write_word(unsigned long addr, uint32_t value)
{
	return stack_write(addr, &value, sizeof(value));
}

bool stack_range_mapped(unsigned long addr, size_t len)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	return live_slot_locked(a, addr, len) >= 0;
}

void *stack_host_pointer(uint32_t addr)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	if (live_slot_locked(a, addr, 1) < 0)
		return nullptr;
	return reinterpret_cast<void *>((uintptr_t)addr);
}

uint32_t stack_area_base()
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	reserve_locked(a);
	return (uint32_t)a.base;
}

uint32_t stack_area_size()
{
	return k_area_size;
}

uint32_t unmapped_stack_address()
{
	/* Word-aligned, in the middle of the guard block. */
	return stack_area_base() + k_thread_size / 2;
}

size_t stacks_in_use()
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	return a.in_use;
}

} // namespace sim
