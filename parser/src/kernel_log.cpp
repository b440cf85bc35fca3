/* The store's kernel-log region: the dumps the store's kmsg dumper wrote,
 * each between "<kmsg_dump reason=R>" and "</kmsg_dump>", in the order
 * they came. The last one says how the boot ended; one without its
 * closing line was cut (the region filled, or the machine died while it
 * was written). Text outside every dump is an issue: the dumper writes
 * none. */
#include "kernel_log.h"

#include "region_parser.h"

#include <string>

namespace vorn::report::detail
{

namespace
{

constexpr std::string_view k_open = "<kmsg_dump reason=";
constexpr std::string_view k_close = "</kmsg_dump>";

bool starts_with(std::string_view s, std::string_view p)
{
	return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

/* kmsg_dump_reason_str()'s words: letters only. */
bool reason_word(std::string_view s)
{
	if (s.empty() || s.size() > 16)
		return false;
	for (char c : s)
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
			return false;
	return true;
}

} // namespace

void parse_kernel_log(report *r, int region, std::string_view text)
{
	kernel_log &k = r->klog;
	k.present = true;
	k.region = region;
	bool open = false;
	uint32_t line = 1;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		bool whole = nl != std::string_view::npos;
		std::string_view l = text.substr(
			pos, whole ? nl - pos : std::string_view::npos);
		place at{region, line, pos};
		pos = whole ? nl + 1 : text.size();
		line++;
		if (starts_with(l, k_open) && l.back() == '>' &&
		    reason_word(l.substr(k_open.size(),
					 l.size() - k_open.size() - 1))) {
			/* A dump that starts before the last one ended: the
			 * last one was cut. */
			k.dumps++;
			k.at = at;
			k.reason = std::string(l.substr(
				k_open.size(), l.size() - k_open.size() - 1));
			k.lines.clear();
			k.cut = true;
			open = true;
			continue;
		}
		if (open && l == k_close && whole) {
			k.cut = false;
			open = false;
			continue;
		}
		if (!open) {
			add_issue(r, issue_kind::unparsed, at, l,
				  "text outside the kernel log's dumps");
			continue;
		}
		/* The last line of a cut dump may stop in its middle; it is
		 * kept as it stands. */
		k.lines.push_back({at, std::string(l)});
	}
	r->regions[size_t(region)].bytes = text.size();
	r->regions[size_t(region)].lines = line - 1;
}

std::string_view log_text(std::string_view line)
{
	/* "[    5.123456] ", and with CONFIG_PRINTK_CALLER "[    T1] ". */
	for (int field = 0; field < 2; field++) {
		if (line.empty() || line[0] != '[')
			break;
		size_t end = line.find(']');
		if (end == std::string_view::npos)
			break;
		std::string_view inside = line.substr(1, end - 1);
		bool stamp = !inside.empty();
		for (char c : inside)
			stamp &= c == ' ' || c == '.' || c == 'T' || c == 'C' ||
				 (c >= '0' && c <= '9');
		if (!stamp)
			break;
		line.remove_prefix(end + 1);
		if (!line.empty() && line[0] == ' ')
			line.remove_prefix(1);
	}
	return line;
}

} // namespace vorn::report::detail
