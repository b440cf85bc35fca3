// SPDX-License-Identifier: GPL-2.0
/*
 * One dump of the kernel log into the store's region for it, in the form
 * readers take it:
 *
 *   <kmsg_dump reason=Panic>
 *   [    5.123456] ...the log's newest lines...
 *   </kmsg_dump>
 *
 * The room is measured first and the log's text asked for no more than
 * fits between the two tag lines, so a dump is whole unless a write fails
 * under it (a region another writer filled): then the closing line is
 * missing and the reader knows the dump was cut. Runs at a panic with the
 * other CPUs stopped: it takes no lock and allocates nothing (the caller
 * hands in the buffer).
 */
#ifdef __KERNEL__
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include "zarn_shim.h"
#endif

#include "zarn_image.h"

#define DUMP_END "</kmsg_dump>\n"

static int put(struct zarn_image *img, int id, const char *p, size_t n)
{
	while (n) {
		unsigned int len = n < ZARN_MAX_RECORD ? n : ZARN_MAX_RECORD;
		int r = zarn_image_write(img, id, p, len);

		if (r < 0)
			return r;
		p += len;
		n -= len;
	}
	return 0;
}

int zarn_image_put_dump(struct zarn_image *img, int id, const char *reason,
			zarn_log_text text, void *ctx, char *buf,
			size_t buf_size)
{
	char head[64];
	size_t head_len, tags, budget, len;
	u32 room = zarn_image_room(img, id);
	int r;

	head_len = snprintf(head, sizeof(head), "<kmsg_dump reason=%s>\n",
			    reason);
	if (head_len >= sizeof(head))
		return -ZARN_EINVAL;
	tags = head_len + sizeof(DUMP_END) - 1;
	if (room <= tags)
		return -ZARN_ENOSPC;
	budget = room - tags;
	if (budget > buf_size)
		budget = buf_size;
	len = text(ctx, buf, budget);
	if (len > budget)
		len = budget;
	r = put(img, id, head, head_len);
	if (!r)
		r = put(img, id, buf, len);
	if (!r)
		r = put(img, id, DUMP_END, sizeof(DUMP_END) - 1);
	return r ? r : (int)len;
}
