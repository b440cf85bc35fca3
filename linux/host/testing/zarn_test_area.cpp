/* The userspace host of the store's image: area writes, persists and
 * named points, with a reset that strikes where a test asks. */
#include "zarn_test_area.h"

#include <csetjmp>
#include <cstring>

namespace zarn_test
{

namespace
{

reset_plan active;
std::jmp_buf reset_jump;
const char *events_base = nullptr;
std::vector<env_event> *events = nullptr;

void note(env_event::kind_t kind, const void *p, size_t n, int which)
{
	if (!events)
		return;
	size_t off = static_cast<const char *>(p) - events_base;
	events->push_back({kind, off, n, which});
}

/* Writes n bytes through fill (memcpy or memset) unless the budget ends
 * inside them: then the part that fits lands and the reset strikes. */
template <typename Fill> void area_write(void *dst, size_t n, Fill fill)
{
	if (active.armed && int64_t(n) > active.budget) {
		fill(dst, size_t(active.budget));
		active.armed = false;
		std::longjmp(reset_jump, 1);
	}
	if (active.armed)
		active.budget -= int64_t(n);
	fill(dst, n);
}

} // namespace

bool run_until_reset(const reset_plan &plan, void (*op)(void *ctx), void *ctx)
{
	active = plan;
	active.armed = true;
	if (setjmp(reset_jump)) {
		active = reset_plan();
		return true;
	}
	op(ctx);
	active = reset_plan();
	return false;
}

void record_events(const char *area_base, std::vector<env_event> *out)
{
	events_base = area_base;
	events = out;
}

std::string content_text(const zarn_image &img, int id, uint32_t which)
{
	zarn_content c;
	zarn_image_content(&img, id, which, &c);
	return c.text ? std::string(c.text, c.used) : std::string();
}

int create(area &a, const std::string &name, uint32_t size)
{
	return zarn_image_create(a.img.get(), name.c_str(), size);
}

int put(area &a, int id, const std::string &text)
{
	return zarn_image_write(a.img.get(), id, text.data(),
				unsigned(text.size()));
}

std::string current(area &a, const std::string &name)
{
	int id = zarn_image_find(a.img.get(), name.c_str());
	if (id < 0)
		return "<no region>";
	return content_text(*a.img, id, a.img->meta.slot[id].cur);
}

std::string previous(area &a, const std::string &name)
{
	int id = zarn_image_find(a.img.get(), name.c_str());
	if (id < 0)
		return "<no region>";
	const zarn_slot &s = a.img->meta.slot[id];
	if (!s.has_prev)
		return "<none>";
	return content_text(*a.img, id, s.cur ^ 1);
}

} // namespace zarn_test

using namespace zarn_test;

extern "C" void zarn_env_copy(void *dst, const void *src, size_t n)
{
	note(env_event::write, dst, n, -1);
	area_write(dst, n,
		   [src](void *d, size_t len) { std::memcpy(d, src, len); });
}

extern "C" void zarn_env_zero(void *dst, size_t n)
{
	note(env_event::write, dst, n, -1);
	area_write(dst, n, [](void *d, size_t len) { std::memset(d, 0, len); });
}

extern "C" void zarn_env_persist(const void *p, size_t n)
{
	note(env_event::persist, p, n, -1);
}

extern "C" void zarn_env_point(enum zarn_point p)
{
	note(env_event::point, events_base, 0, int(p));
	if (!active.armed || active.point != int(p))
		return;
	if (active.skip-- > 0)
		return;
	/* Disarmed first: what the other CPU does passes the same points. */
	active.armed = false;
	if (active.at_point)
		active.at_point(active.ctx);
	std::longjmp(reset_jump, 1);
}
