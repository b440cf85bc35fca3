#include "checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "alloc.h"
#include "ks_state.h"
#include "stack_area.h"

std::string store_path_problem(const std::string &path, bool for_reading)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0) {
		if (S_ISDIR(st.st_mode))
			return "is a directory, not a store file";
		/* A FIFO would hold the open up, a device is no file to keep
		 * a store in. */
		if (!S_ISREG(st.st_mode))
			return "is not a regular file, so it cannot be a store "
			       "file";
		if (access(path.c_str(), for_reading ? R_OK : R_OK | W_OK) != 0)
			return std::string(for_reading ? "cannot be read"
						       : "cannot be written") +
			       " (" + std::strerror(errno) + ")";
		return {};
	}
	if (errno != ENOENT)
		return std::strerror(errno);
	if (for_reading)
		return "no such file";
	std::filesystem::path parent =
		std::filesystem::path(path).parent_path();
	if (parent.empty())
		parent = ".";
	if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
		return "its directory " + parent.string() + " does not exist";
	if (access(parent.c_str(), W_OK | X_OK) != 0)
		return "its directory " + parent.string() +
		       " is not writable (" + std::strerror(errno) + ")";
	return {};
}

size_t threads_the_machine_holds()
{
	/* A task set starts its stacks over from the bottom of the area and
	 * gives the idle task of every possible CPU one of its own first. */
	size_t blocks = sim::stack_area_size() / sim::k_thread_size - 1;
	// Both counts are unsigned: without the comparison, a small area would wrap to a huge
	// capacity.
	return blocks > KS_NR_CPUS ? blocks - KS_NR_CPUS : 0;
}

std::string leak_after_unload()
{
	sim::alloc_stats s = sim::allocator_stats();
	if (s.live_count == 0)
		return {};
	return std::to_string(s.live_count) + " kernel block(s) (" +
	       std::to_string(s.live_bytes) +
	       " bytes) are still allocated after the module's unload: the "
	       "module leaked them";
}
