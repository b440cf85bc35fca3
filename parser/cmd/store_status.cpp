/*
 * Turns the status text into a store_status and picks from it what an earlier boot left.
 * parse_status goes line by line and tries one sscanf shape after another; an index remembers
 * which region the indented content lines belong to, and content_line fills that region's current
 * or previous content. previous_boot then works on the parsed result alone. Its answers point into
 * the store_status it was given, so that object must outlive them with its regions unchanged.
 */
#include "store_status.h"

#include <cstdio>
#include <string>

#include "zarn_image.h"

namespace vorn::report::cmd
{

namespace
{

// Leaves *c untouched unless the whole line shape matches, so a failed try costs nothing. The %n
// is stored only once the closing "bytes" has matched; the count of six alone would not show that.
bool content_line(const std::string &line, const char *what, status_content *c)
{
	std::string fmt = std::string("  ") + what +
			  ": size %lu used %lu records %lu unfinished %lu "
			  "dropped %lu records %lu bytes%n";
	unsigned long v[6];
	int n = 0;
	if (std::sscanf(line.c_str(), fmt.c_str(), &v[0], &v[1], &v[2], &v[3],
			&v[4], &v[5], &n) != 6 ||
	    n <= 0)
		return false;
	*c = status_content();
	c->present = true;
	c->size = v[0];
	c->used = v[1];
	c->records = v[2];
	c->unfinished = v[3];
	c->dropped_records = v[4];
	c->dropped_bytes = v[5];
	unsigned boot = 0;
	if (std::sscanf(line.c_str() + n, " boot %u", &boot) == 1) {
		c->boot_known = true;
		c->boot = boot;
	}
	return true;
}

} // namespace

store_status parse_status(std::string_view text)
{
	store_status s;
	/* The region the lines below belong to, by index (the vector
	 * grows). */
	long open = -1;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string_view::npos)
			end = text.size();
		std::string line(text.substr(pos, end - pos));
		pos = end + 1;
		unsigned long a = 0, b = 0;
		unsigned boot = 0;
		int id = 0, n = 0;
		char name[64] = {};
		if (std::sscanf(line.c_str(),
				"regions %d unplaced %lu records %lu bytes",
				&id, &a, &b) == 3) {
			s.valid = true;
			s.unplaced_records = a;
			s.unplaced_bytes = b;
		} else if (std::sscanf(line.c_str(),
				       "boot %u, previous boot unplaced %lu "
				       "records %lu bytes",
				       &boot, &a, &b) == 3) {
			s.boot_known = true;
			s.boot = boot;
			s.earlier_unplaced_records = a;
			s.earlier_unplaced_bytes = b;
		} else if (std::sscanf(line.c_str(),
				       "region %d (damaged when found, "
				       "dropped%n",
				       &id, &n) == 1 &&
			   n > 0) {
			open = -1;
			// "region 5 (damaged when found, dropped: bad name)" leaves ": bad name)" here and is
			// kept as "region 5: bad name".
			std::string why = line.substr(size_t(n));
			if (why.rfind(": ", 0) == 0)
				why = why.substr(2);
			if (!why.empty() && why.back() == ')')
				why.pop_back();
			s.dropped.push_back("region " + std::to_string(id) +
					    (why.empty() ? "" : ": " + why));
		} else if (std::sscanf(line.c_str(), "region %d %63s%n", &id,
				       name, &n) == 2) {
			// Closed before the name is checked, so the content lines of a refused region cannot
			// land on the one before it.
			open = -1;
			if (!zarn_name_ok(name, sizeof(name)))
				continue;
			status_region r;
			r.id = id;
			r.name = name;
			r.earlier = line.substr(size_t(n)) ==
				    " (from an earlier boot)";
			s.regions.push_back(std::move(r));
			open = long(s.regions.size()) - 1;
		} else if (open >= 0 &&
			   content_line(line, "current",
					&s.regions[size_t(open)].current)) {
		} else if (open >= 0) {
			content_line(line, "previous",
				     &s.regions[size_t(open)].previous);
		}
	}
	return s;
}

std::vector<chosen_content> previous_boot(const store_status &s)
{
	std::vector<chosen_content> candidates;
	bool boots = s.boot_known;
	for (const status_region &r : s.regions) {
		// One region without a boot number is enough to give up on numbers for the whole store.
		boots = boots && r.current.boot_known &&
			(!r.previous.present || r.previous.boot_known);
		if (r.earlier && r.current.present)
			candidates.push_back({&r, false, &r.current});
		else if (r.previous.present)
			candidates.push_back({&r, true, &r.previous});
	}
	if (!boots)
		return candidates;
	/* With boot numbers: the newest earlier boot's contents only. A
	 * previous content this boot wrote (an earlier load of this boot)
	 * is not an earlier boot's. */
	uint32_t newest = 0;
	bool any = false;
	// In boot 5, candidates of boots 3, 4 and 5 give newest 4, and only that boot's contents are
	// returned.
	for (const chosen_content &c : candidates)
		if (c.content->boot < s.boot &&
		    (!any || c.content->boot > newest)) {
			newest = c.content->boot;
			any = true;
		}
	std::vector<chosen_content> out;
	for (const chosen_content &c : candidates)
		if (any && c.content->boot == newest)
			out.push_back(c);
	return out;
}

} // namespace vorn::report::cmd
