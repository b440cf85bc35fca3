/* libFuzzer entry for the store's image check: a valid image of four
 * regions with text, overlaid with the input, then read as a reader of a
 * dumped area reads it (without a change), taken as a boot takes it,
 * read back whole, written to, created in, erased and dumped into, and
 * taken again.
 *
 * Input: byte 0 holds flags (bit 0: recompute every checksum of both
 * copies afterwards, so that damage reaches the structure checks, as a
 * writer of the image can; bit 1: lay the input over both copies alike),
 * bytes 1-2 the offset of the overlay in the first 20 KiB of the area,
 * the rest the bytes laid there. The area is allocated to its exact
 * size, so any access outside it is a sanitizer report. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zarn_craft.h"
#include "zarn_image.h"

extern "C" void zarn_env_copy(void *dst, const void *src, size_t n)
{
	std::memcpy(dst, src, n);
}

extern "C" void zarn_env_zero(void *dst, size_t n)
{
	std::memset(dst, 0, n);
}

extern "C" void zarn_env_persist(const void *, size_t)
{
}

extern "C" void zarn_env_point(enum zarn_point)
{
}

namespace
{

constexpr size_t k_area = 256u << 10;

/* Everything a reader can be shown, touched byte by byte; and what is
 * kept must lie apart, inside the area. */
void read_all(const zarn_image &img)
{
	unsigned sum = 0;
	if (img.meta.count > ZARN_MAX_REGIONS)
		std::abort();
	for (uint32_t id = 0; id < img.meta.count; id++) {
		const zarn_slot &s = img.meta.slot[id];
		for (uint32_t b = 0; b < 2; b++) {
			const zarn_buf &buf = s.buf[b];
			if (!buf.off)
				continue;
			if (buf.off < ZARN_DATA_START ||
			    uint64_t(buf.off) + buf.cap > img.size)
				std::abort();
			for (uint32_t j = 0; j < img.meta.count; j++)
				for (const zarn_buf &o : img.meta.slot[j].buf)
					if (&o != &buf && o.off &&
					    o.off < uint64_t(buf.off) +
							    buf.cap &&
					    buf.off < uint64_t(o.off) + o.cap)
						std::abort();
			zarn_content c;
			zarn_image_content(&img, int(id), b, &c);
			if (c.used > c.size || c.completed > c.used)
				std::abort();
			for (uint32_t k = 0; k < c.used; k++)
				sum += static_cast<unsigned char>(c.text[k]);
		}
	}
	volatile unsigned sink = sum;
	(void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	std::unique_ptr<char[]> mem(new char[k_area]());
	auto img = std::make_unique<zarn_image>();
	if (zarn_image_open(img.get(), mem.get(), k_area))
		std::abort();
	const char *names[] = {"ks_main", "ks_0", "ks_1", "ks_2"};
	for (const char *n : names) {
		int id = zarn_image_create(img.get(), n, 4096);
		if (id < 0 || zarn_image_write(img.get(), id, n, 4) != 4)
			std::abort();
	}
	if (zarn_image_open(img.get(), mem.get(), k_area))
		std::abort();
	zarn_image_create(img.get(), "ks_main", 2048);

	uint8_t flags = data[0];
	size_t at = (size_t(data[1]) << 8 | data[2]) % (20u << 10);
	size_t n = std::min(size - 3, k_area - at);
	std::memcpy(mem.get() + at, data + 3, n);
	if (flags & 2) {
		std::memcpy(mem.get() + ZARN_COPY_SIZE, mem.get(),
			    sizeof(zarn_meta));
	}
	if (flags & 1)
		for (int c = 0; c < 2; c++)
			zarn_test::reseal(reinterpret_cast<zarn_meta *>(
				mem.get() + size_t(c) * ZARN_COPY_SIZE));

	/* A reader's view changes no byte. */
	std::unique_ptr<char[]> before(new char[k_area]);
	std::memcpy(before.get(), mem.get(), k_area);
	if (zarn_image_view(img.get(), mem.get(), k_area) == 0)
		read_all(*img);
	if (std::memcmp(before.get(), mem.get(), k_area))
		std::abort();

	int r = zarn_image_open(img.get(), mem.get(), k_area);
	if (r && r != -ZARN_ENOSPC)
		std::abort();
	if (r)
		return 0;
	read_all(*img);
	for (int id = -1; id <= int(img->meta.count); id++)
		zarn_image_write(img.get(), id, "fuzz\n", 5);
	for (const char *nm : names)
		zarn_image_create(img.get(), nm, 1024);
	for (int id = -1; id <= int(img->meta.count); id++)
		zarn_image_erase(img.get(), id);
	int kmsg = zarn_image_create(img.get(), ZARN_KMSG_REGION, 512);
	char buf[600];
	zarn_image_put_dump(
		img.get(), kmsg, "Panic",
		[](void *, char *b, size_t n) {
			std::memset(b, 'l', n);
			return n;
		},
		nullptr, buf, sizeof(buf));
	for (uint32_t id = 0; id < img->meta.count; id++)
		zarn_image_write(img.get(), int(id), "again\n", 6);
	read_all(*img);
	if (zarn_image_open(img.get(), mem.get(), k_area))
		std::abort();
	if (img->found != ZARN_FOUND_KEPT)
		std::abort();
	read_all(*img);
	return 0;
}
