/* The wrapper of zarn_write() the bench binary is linked with
 * (-Wl,--wrap=zarn_write), and the capture it feeds. */
#include "record_capture.h"

#include <atomic>
#include <utility>

#include "ks_host.h"

extern "C" int __real_zarn_write(int id, const char *data, unsigned int len);
extern "C" int __wrap_zarn_write(int id, const char *data, unsigned int len);

namespace bench
{

namespace
{

constexpr int k_not_watching = -2;

std::atomic<int> watched{k_not_watching};
std::vector<captured_record> records;

} // namespace

void capture_region(int id)
{
	records.clear();
	watched.store(id, std::memory_order_release);
}

std::vector<captured_record> end_capture()
{
	watched.store(k_not_watching, std::memory_order_release);
	return std::exchange(records, {});
}

} // namespace bench

extern "C" int __wrap_zarn_write(int id, const char *data, unsigned int len)
{
	int r = __real_zarn_write(id, data, len);
	if (bench::watched.load(std::memory_order_acquire) == id && id >= 0)
		bench::records.push_back({std::string(data, len), r >= 0});
	return r;
}
