/* libFuzzer entry: the input is split into regions at each "\0\1" pair,
 * named ks_main, ks_0, ks_1 and so on (the first byte picks whether the
 * first region is the main one), then parsed, and the report is written
 * as JSON, which must always be valid, and as a summary. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace vorn::report;
	if (size == 0)
		return 0;
	std::string_view all(reinterpret_cast<const char *>(data) + 1,
			     size - 1);
	bool main_first = data[0] & 1;
	std::vector<std::string> names;
	std::vector<region_input> regions;
	size_t start = 0;
	for (int n = 0; start <= all.size() && n < 10; n++) {
		size_t cut = all.find(std::string_view("\0\1", 2), start);
		size_t end = cut == std::string_view::npos ? all.size() : cut;
		int cpu = main_first ? n - 1 : n;
		region_input in;
		in.name = cpu < 0 ? "ks_main" : "ks_" + std::to_string(cpu);
		in.text = all.substr(start, end - start);
		regions.push_back(in);
		if (cut == std::string_view::npos)
			break;
		start = cut + 2;
	}
	report r = parse_regions(regions);
	std::string json = to_json(r);
	std::string error;
	if (!fixture::parse_json(json, &error)) {
		std::fprintf(stderr, "invalid JSON: %s\n", error.c_str());
		std::abort();
	}
	std::string summary = to_summary(r);
	for (char c : summary)
		if (c != '\n' && (c < 0x20 || c == 0x7f))
			std::abort();
	return 0;
}
