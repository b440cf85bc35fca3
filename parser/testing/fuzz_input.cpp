/*
 * Cuts one byte string into named regions, runs them through parse_regions, and checks the JSON
 * and summary made from the resulting report.
 */
#include "fuzz_input.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "vorn_report/json.h"
#include "vorn_report/parse.h"
#include "vorn_report/summary.h"

namespace vorn::report::fixture
{

bool check_fuzz_input(std::string_view data, std::string *why)
{
	if (data.empty())
		return true;
	std::string_view all = data.substr(1);
	bool main_first = data[0] & 1;
	std::vector<region_input> regions;
	size_t start = 0;
	for (int n = 0; start <= all.size() && n < 10; n++) {
		// The explicit length 2 matters: built from the bare literal, the view would stop at the
		// NUL and be empty.
		size_t cut = all.find(std::string_view("\0\1", 2), start);
		size_t end = cut == std::string_view::npos ? all.size() : cut;
		// With the low bit of the first byte set, n = 0 gives cpu -1, hence ks_main, and n = 1
		// gives ks_0.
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
	if (!nlohmann::json::accept(to_json(r))) {
		*why = "the JSON is not valid";
		return false;
	}
	std::string summary = to_summary(r);
	for (size_t i = 0; i < summary.size(); i++) {
		unsigned char c = (unsigned char)summary[i];
		if (c != '\n' && (c < 0x20 || c >= 0x7f)) {
			*why = "the summary holds the raw byte " +
			       std::to_string(c) + " at offset " +
			       std::to_string(i);
			return false;
		}
	}
	return true;
}

} // namespace vorn::report::fixture
