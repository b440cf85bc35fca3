/* What vorn-sim checks around a run, apart from the options: that a store
 * path can be a store file, that the machine holds the task set, and that
 * the module left no kernel memory behind. */
#ifndef VORN_SIM_CHECKS_H
#define VORN_SIM_CHECKS_H

#include <cstddef>
#include <string>

/* Why path cannot be a store file (a directory, a FIFO, a device, in a
 * missing directory, not writable; for reading: missing or not
 * readable), or "". */
std::string store_path_problem(const std::string &path, bool for_reading);

/* How many threads a task set of the simulated machine can hold: the
 * stack area's 8 KiB blocks (its first is never handed out) less the idle
 * tasks' stacks. */
size_t threads_the_machine_holds();

/* After the unload: "" when no kernel block is live, else the message. */
std::string leak_after_unload();

#endif /* VORN_SIM_CHECKS_H */
