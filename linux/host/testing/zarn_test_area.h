/* An area of RAM for the store's image in userspace, and a reset that can
 * be made to strike at a chosen moment: after a given number of bytes
 * written into the area, or at one of the image's named points. The image
 * code is left where the reset struck (as a board's CPU would be) and the
 * test opens the area anew, as the next boot does. */
#ifndef ZARN_TEST_AREA_H
#define ZARN_TEST_AREA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarn_craft.h"
#include "zarn_image.h"

namespace zarn_test
{

struct area {
	explicit area(size_t bytes) : mem(bytes, 0)
	{
	}
	std::vector<char> mem;
	std::unique_ptr<zarn_image> img = std::make_unique<zarn_image>();

	/* A boot: takes whatever the area holds. */
	int open()
	{
		*img = zarn_image{};
		return zarn_image_open(img.get(), mem.data(), mem.size());
	}
	zarn_meta *copy(int which)
	{
		return reinterpret_cast<zarn_meta *>(
			mem.data() + size_t(which) * ZARN_COPY_SIZE);
	}
};

/* What the next reset waits for. */
struct reset_plan {
	bool armed = false;
	/* Area bytes that may still be written; the write that would pass
	 * this is cut there and the reset strikes. */
	int64_t budget = INT64_MAX;
	/* Or: strike the skip-th time (0 first) this point is reached. */
	int point = -1;
	int skip = 0;
	/* Runs once at that point before the reset, as another CPU would
	 * (null: nothing). */
	void (*at_point)(void *ctx) = nullptr;
	void *ctx = nullptr;
};

/* Runs op(ctx) with the plan armed; true when the reset struck (op was
 * left in the middle), false when op ran to its end. */
bool run_until_reset(const reset_plan &plan, void (*op)(void *ctx), void *ctx);

/* Every area write, persist and point since the last clear, in order. */
struct env_event {
	enum kind_t { write, persist, point };
	kind_t kind;
	size_t offset; /* from the area's start (write, persist) */
	size_t len;
	int which_point;
};
void record_events(const char *area_base, std::vector<env_event> *out);

std::string content_text(const zarn_image &img, int id, uint32_t which);

/* The image calls the tests make most, on area a. */
int create(area &a, const std::string &name, uint32_t size);
int put(area &a, int id, const std::string &text);
/* Region name's current / previous text; "<no region>" when there is
 * none, "<none>" for no previous content. */
std::string current(area &a, const std::string &name);
std::string previous(area &a, const std::string &name);

} // namespace zarn_test

#endif /* ZARN_TEST_AREA_H */
