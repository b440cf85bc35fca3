/* A copy of every record the store is asked to write into one region, in
 * the order they arrive, with whether the store took it. The bench binary
 * is linked with zarn_write() wrapped, so each write from the core and
 * from the host's own printers passes here first. Unarmed, a write costs
 * one relaxed load more than the store's own.
 *
 * Arm it only while one CPU writes into the region it watches: the
 * records are kept without a lock. */
#ifndef BENCH_RECORD_CAPTURE_H
#define BENCH_RECORD_CAPTURE_H

#include <string>
#include <vector>

namespace bench
{

struct captured_record {
	std::string text;
	bool stored;
};

/* Starts keeping the records written into region id (and forgets those
 * kept before). */
void capture_region(int id);
/* Stops keeping records; returns those kept. */
std::vector<captured_record> end_capture();

} // namespace bench

#endif /* BENCH_RECORD_CAPTURE_H */
