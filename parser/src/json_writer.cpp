/*
 * Appends JSON text to a caller's string piece by piece, with no tree in between. Every value and
 * key first passes value_start(), which decides on the comma from two pieces of state: a stack
 * with one flag per open container, and a mark that a key was just written. The caller must pair
 * each begin with its end and follow each key with one value, as nothing here checks it.
 */
#include "json_writer.h"

namespace vorn::report::detail
{

namespace
{

/* The length of the valid UTF-8 sequence at s[i], or 0. */
size_t utf8_length(std::string_view s, size_t i)
{
	const auto b = [&](size_t k) { return (unsigned char)s[i + k]; };
	unsigned char c = b(0);
	size_t n;
	uint32_t cp;
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2;
		cp = c & 0x1f;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		cp = c & 0x0f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++) {
		if ((b(k) & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (b(k) & 0x3f);
	}
	/* Overlong forms, surrogates and values above U+10FFFF. */
	if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
	    (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
		return 0;
	return n;
}

} // namespace

void append_json_string(std::string *out, std::string_view s)
{
	static const char hex[] = "0123456789abcdef";
	out->push_back('"');
	for (size_t i = 0; i < s.size();) {
		unsigned char c = (unsigned char)s[i];
		if (c == '"' || c == '\\') {
			out->push_back('\\');
			out->push_back(char(c));
			i++;
		} else if (c == '\n') {
			out->append("\\n");
			i++;
		} else if (c == '\t') {
			out->append("\\t");
			i++;
		} else if (c < 0x20 || c == 0x7f) {
			out->append("\\u00");
			out->push_back(hex[c >> 4]);
			out->push_back(hex[c & 15]);
			i++;
		} else if (c < 0x80) {
			out->push_back(char(c));
			i++;
		} else if (size_t n = utf8_length(s, i)) {
			out->append(s.substr(i, n));
			i += n;
		} else {
			out->append("\\u00");
			out->push_back(hex[c >> 4]);
			out->push_back(hex[c & 15]);
			i++;
		}
	}
	out->push_back('"');
}

void json_writer::value_start()
{
	// The value belongs to the key just written, which already placed the comma and marked the
	// object as filled.
	if (after_key_) {
		after_key_ = false;
		return;
	}
	if (!filled_.empty()) {
		if (filled_.back())
			out_.push_back(',');
		filled_.back() = true;
	}
}

void json_writer::begin_object()
{
	value_start();
	out_.push_back('{');
	filled_.push_back(false);
}

void json_writer::end_object()
{
	// The parent's flag is on top again; it was set when this container began, so the next sibling
	// gets its comma.
	filled_.pop_back();
	out_.push_back('}');
}

void json_writer::begin_array()
{
	value_start();
	out_.push_back('[');
	filled_.push_back(false);
}

void json_writer::end_array()
{
	filled_.pop_back();
	out_.push_back(']');
}

void json_writer::key(std::string_view name)
{
	value_start();
	append_json_string(&out_, name);
	out_.push_back(':');
	after_key_ = true;
}

void json_writer::string(std::string_view s)
{
	value_start();
	append_json_string(&out_, s);
}

void json_writer::number(int64_t v)
{
	value_start();
	out_.append(std::to_string(v));
}

void json_writer::unsigned_number(uint64_t v)
{
	value_start();
	out_.append(std::to_string(v));
}

void json_writer::boolean(bool v)
{
	value_start();
	out_.append(v ? "true" : "false");
}

void json_writer::null()
{
	value_start();
	out_.append("null");
}

} // namespace vorn::report::detail
