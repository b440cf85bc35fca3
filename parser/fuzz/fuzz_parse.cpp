/* libFuzzer entry: every input goes through the checks of
 * testing/fuzz_input.h; a failure aborts, and libFuzzer keeps the input. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string why;
	if (!vorn::report::fixture::check_fuzz_input(
		    std::string_view(reinterpret_cast<const char *>(data),
				     size),
		    &why)) {
		std::fprintf(stderr, "fuzz: %s\n", why.c_str());
		std::abort();
	}
	return 0;
}
