/* The simulated host's persistent region store.
 *
 * The C side is the zarn_* family of ks_host.h; this is the C++ side the
 * rest of the simulator, the tests and the command-line program use: open
 * and close the store, read every region back, print a store file.
 *
 * The store is the Linux host's own image (linux/host/zarn_image.h) over a
 * file instead of a board's reserved RAM (store_file.h): the same bytes,
 * checked, sealed and appended to by the same code. So its policies are
 * the board's:
 *
 * - Regions live in a file that outlives the process; whatever a writer
 *   completed before the process died (even by SIGKILL) is read back, and
 *   a process killed in the middle of creating a region leaves the table
 *   as it was last sealed. A file that is no store at all is never read
 *   as one: opening it for writing sets it aside as PATH.corrupt and
 *   starts a fresh store. A region whose entry does not check (a crafted
 *   or damaged file) is left out, and the others are kept.
 *
 * - Each open of the store is a boot for it: "zarn_default" (id 0,
 *   k_store_default_region_size bytes) exists from the store's creation,
 *   is what every CPU has selected until it selects something else, so
 *   records written before any region of the module exists are kept
 *   there, and starts a new content at every open. Every content records
 *   the boot it began in.
 *
 * - zarn_create_region() with a name that exists (from this process or an
 *   earlier one) keeps its id. If the region holds something, that becomes
 *   its previous content (read back, never written again) and the region
 *   starts empty at the size now asked for; a previous content replaced
 *   this way is counted. A region that holds nothing only takes the new
 *   size, so loading twice without a snapshot in between loses nothing.
 *   A creation that finds no room fails with -28 and changes nothing.
 *   Creating "zarn_default" is refused with -17, a name outside the safe
 *   set (A-Z a-z 0-9 _ -) with -22.
 *
 * - Writes go only to regions created since the store was opened (and to
 *   "zarn_default"): a region left by an earlier process keeps its text
 *   untouched until a load creates it again. A write to -1, to an id that
 *   does not exist or to such a region stores nothing, is counted as
 *   written to no region (per boot), and returns -19.
 *
 * - A record is stored whole or not at all. Once a record has not fitted,
 *   the region counts as full and every later record is dropped too, so
 *   that no text ever follows a gap; dropped records and their bytes are
 *   counted and a write that is dropped returns -28. zarn_region_full()
 *   tells a writer so before it formats a record, and zarn_count_refused()
 *   counts a record it then did not format, with the least bytes it could
 *   have had: past that point the dropped bytes are a lower bound.
 *
 * - The write path takes no lock and never blocks: a record reserves its
 *   bytes with one compare-and-swap, copies them and counts them complete,
 *   so any number of CPUs (and a fast interrupt nested inside a write) can
 *   append to one region at once. Bytes a writer reserved and never
 *   finished read back as NULs, counted as unfinished.
 *
 * - The selection is per CPU (sim_this_cpu()); set/restore/get from a
 *   thread that is no CPU is a BUG.
 *
 * Open, close, region creation and readback run in process context, one at
 * a time; the store must not be closed while a CPU may still write. With no
 * store open, zarn_create_region() and zarn_write() return -19 and
 * zarn_get_region_size() 0.
 */
#ifndef SIM_REGION_STORE_H
#define SIM_REGION_STORE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_host.h"
#include "zarn_area_file.h"

namespace sim
{

/* Regions a store holds, "zarn_default" included. */
constexpr int k_store_max_regions = 64;
/* zarn_create_region() takes 1 byte to this many. */
constexpr uint32_t k_store_max_region_size = 4u << 20;
/* zarn_write() takes 1 byte to this many. */
constexpr unsigned k_store_max_record = 440;
constexpr uint32_t k_store_default_region_size = 16u << 10;
constexpr const char *k_store_default_region_name = "zarn_default";
/* The error (negated) when the table or the area is full, or a record is
 * dropped because its region is full. */
constexpr int k_store_enospc = KS_ENOSPC;

struct store_open_result {
	bool ok = false;
	/* Why the store could not be opened (ok false). */
	std::string error;
	/* Set when an invalid file was set aside and a fresh store started;
	 * the same text has gone to stderr. */
	std::string notice;
};

/* Opens the store file at path, creating it when it does not exist, and
 * makes it the store the zarn_* functions use. Every CPU then has
 * "zarn_default" selected. Only one store is open at a time; the file is
 * locked against other processes while it is. */
store_open_result store_open(const std::string &path);
/* The same over a file without a name, for tests that need no
 * persistence; its content goes with store_close(). size is its area's
 * (ZARN_MIN_AREA to ZARN_MAX_AREA); 0, the board's default area. */
store_open_result store_open_anonymous(uint64_t size = 0);
/* Unmaps the store; the zarn_* functions then find none (-19). */
void store_close();
bool store_is_open();

/* Test hook: zarn_create_region() of name fails with -error (error > 0)
 * until cleared (error 0) or the store is closed. */
void store_fail_create(const std::string &name, int error);
/* Lets go of what earlier boots (opens) left in region name, as the
 * board's readback does when told to erase it: 0, -2 (nothing of an
 * earlier boot there), -22 (no such region), -19 (no store open). */
int store_erase(const std::string &name);

/* What a store holds, as read back: the board's own reading of its image
 * (linux/host/user/zarn_area_file.h). */
using region_text = zarn_file::content;
using region_readback = zarn_file::region;

struct store_readback : zarn_file::image {
	std::string path;

	const region_readback *find(std::string_view name) const;
};

/* Everything the open store holds. Records still being written show as
 * unfinished; read after the writers are quiet for exact counts. */
store_readback store_read();
/* Reads a store file (or a board's area dumped into a file) without
 * opening it as the active store and without changing it (the read after
 * a reboot). Empty with *error set when the file is missing, no regular
 * file or no valid store. */
std::optional<store_readback> store_open_readonly(const std::string &path,
						  std::string *error);
/* Every region of a store under a header naming it, with its previous
 * content and what was dropped or left unfinished. */
std::string store_format(const store_readback &store);

} // namespace sim

#endif /* SIM_REGION_STORE_H */
