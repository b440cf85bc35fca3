/*
 * Reads JSON text into a json_value tree by recursive descent and answers lookups on that tree.
 * parse_json() reads the outermost value and then calls done(), so text left behind a good value
 * is refused too. The reader's methods share one cursor, i_, and give up at the first false; the
 * error message names the byte where the cursor then stood. Numbers are whole numbers, kept as
 * text until integer() converts them.
 */
#include "json_value.h"

#include <cstdlib>
#include <stdexcept>

namespace vorn::report::fixture
{

namespace
{

const json_value &missing()
{
	// Static because the lookups return references. It has no members or items, so a chained
	// lookup such as v["a"]["b"] without an "a" ends here again.
	static const json_value none;
	return none;
}

class reader
{
      public:
	explicit reader(const std::string &s) : s_(s)
	{
	}
	bool value(json_value *v, int depth);
	bool done()
	{
		blanks();
		return i_ == s_.size();
	}
	size_t at() const
	{
		return i_;
	}

      private:
	void blanks()
	{
		while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' ||
					  s_[i_] == '\t' || s_[i_] == '\r'))
			i_++;
	}
	bool literal(const char *w)
	{
		size_t n = std::char_traits<char>::length(w);
		// On a mismatch the cursor stays put, so value() can try the next word from the same byte.
		if (s_.compare(i_, n, w) != 0)
			return false;
		i_ += n;
		return true;
	}
	bool string(std::string *out);
	bool number(std::string *out);

	// A reference, so the text must outlive the reader.
	const std::string &s_;
	size_t i_ = 0;
};

// The lead byte carries the top bits and the bytes after it six bits apiece: 0xe9 becomes 0xc0 | 3
// and 0x80 | 0x29, that is c3 a9.
void put_utf8(std::string *out, uint32_t cp)
{
	if (cp < 0x80) {
		out->push_back(char(cp));
	} else if (cp < 0x800) {
		out->push_back(char(0xc0 | cp >> 6));
		out->push_back(char(0x80 | (cp & 0x3f)));
	} else if (cp < 0x10000) {
		out->push_back(char(0xe0 | cp >> 12));
		out->push_back(char(0x80 | (cp >> 6 & 0x3f)));
		out->push_back(char(0x80 | (cp & 0x3f)));
	} else {
		out->push_back(char(0xf0 | cp >> 18));
		out->push_back(char(0x80 | (cp >> 12 & 0x3f)));
		out->push_back(char(0x80 | (cp >> 6 & 0x3f)));
		out->push_back(char(0x80 | (cp & 0x3f)));
	}
}

bool reader::string(std::string *out)
{
	if (i_ >= s_.size() || s_[i_] != '"')
		return false;
	i_++;
	while (i_ < s_.size()) {
		unsigned char c = (unsigned char)s_[i_];
		if (c == '"') {
			i_++;
			return true;
		}
		if (c < 0x20)
			return false;
		if (c == '\\') {
			if (++i_ >= s_.size())
				return false;
			char e = s_[i_++];
			switch (e) {
			case '"':
			case '\\':
			case '/':
				out->push_back(e);
				break;
			case 'n':
				out->push_back('\n');
				break;
			case 't':
				out->push_back('\t');
				break;
			case 'r':
				out->push_back('\r');
				break;
			case 'b':
				out->push_back('\b');
				break;
			case 'f':
				out->push_back('\f');
				break;
			case 'u': {
				if (i_ + 4 > s_.size())
					return false;
				uint32_t cp = 0;
				for (int k = 0; k < 4; k++) {
					char h = s_[i_++];
					cp <<= 4;
					if (h >= '0' && h <= '9')
						cp |= uint32_t(h - '0');
					else if (h >= 'a' && h <= 'f')
						cp |= uint32_t(h - 'a' + 10);
					else if (h >= 'A' && h <= 'F')
						cp |= uint32_t(h - 'A' + 10);
					else
						return false;
				}
				// Surrogate halves are refused, even in pairs; characters above U+FFFF have to
				// stand in the text as raw UTF-8.
				if (cp >= 0xd800 && cp <= 0xdfff)
					return false;
				put_utf8(out, cp);
				break;
			}
			default:
				return false;
			}
			continue;
		}
		// Sequence length from the lead byte; 0 refuses stray continuation bytes, c0, c1 and
		// anything above f4.
		size_t n = c < 0x80		      ? 1
			   : (c >= 0xc2 && c <= 0xdf) ? 2
			   : (c >= 0xe0 && c <= 0xef) ? 3
			   : (c >= 0xf0 && c <= 0xf4) ? 4
						      : 0;
		if (n == 0 || i_ + n > s_.size())
			return false;
		for (size_t k = 1; k < n; k++)
			if (((unsigned char)s_[i_ + k] & 0xc0) != 0x80)
				return false;
		out->append(s_, i_, n);
		i_ += n;
	}
	return false;
}

bool reader::number(std::string *out)
{
	size_t start = i_;
	if (i_ < s_.size() && s_[i_] == '-')
		i_++;
	size_t digits = i_;
	while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
		i_++;
	// At least one digit, and no leading zero: "-0" passes, "01" fails. A fraction is left unread,
	// so "1.5" stops at the dot and the caller refuses it.
	if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1))
		return false;
	*out = s_.substr(start, i_ - start);
	return true;
}

bool reader::value(json_value *v, int depth)
{
	// Bounds the recursion. The outermost value has depth 0, so depth 200 is still read.
	if (depth > 200)
		return false;
	blanks();
	if (i_ >= s_.size())
		return false;
	char c = s_[i_];
	if (c == '{') {
		v->what = json_value::object;
		i_++;
		blanks();
		if (i_ < s_.size() && s_[i_] == '}') {
			i_++;
			return true;
		}
		for (;;) {
			blanks();
			std::string k;
			if (!string(&k))
				return false;
			blanks();
			if (i_ >= s_.size() || s_[i_++] != ':')
				return false;
			json_value m;
			if (!value(&m, depth + 1))
				return false;
			// Pushed together so that a key and its value share an index, which operator[] relies
			// on. Duplicate keys are kept; a lookup finds the first.
			v->keys.push_back(std::move(k));
			v->values.push_back(std::move(m));
			blanks();
			if (i_ >= s_.size())
				return false;
			if (s_[i_] == ',') {
				i_++;
				continue;
			}
			if (s_[i_++] != '}')
				return false;
			return true;
		}
	}
	if (c == '[') {
		v->what = json_value::array;
		i_++;
		blanks();
		if (i_ < s_.size() && s_[i_] == ']') {
			i_++;
			return true;
		}
		for (;;) {
			json_value item;
			if (!value(&item, depth + 1))
				return false;
			v->items.push_back(std::move(item));
			blanks();
			if (i_ >= s_.size())
				return false;
			if (s_[i_] == ',') {
				i_++;
				continue;
			}
			if (s_[i_++] != ']')
				return false;
			return true;
		}
	}
	if (c == '"') {
		v->what = json_value::string;
		return string(&v->text);
	}
	if (literal("true")) {
		v->what = json_value::boolean;
		v->b = true;
		return true;
	}
	if (literal("false")) {
		v->what = json_value::boolean;
		return true;
	}
	// Sets nothing: the value keeps the kind it was constructed with.
	if (literal("null"))
		return true;
	v->what = json_value::number;
	return number(&v->text);
}

} // namespace

const json_value &json_value::operator[](const std::string &key) const
{
	for (size_t i = 0; i < keys.size(); i++)
		if (keys[i] == key)
			return values[i];
	return missing();
}

const json_value &json_value::operator[](size_t i) const
{
	return i < items.size() ? items[i] : missing();
}

bool json_value::has(const std::string &key) const
{
	for (const std::string &k : keys)
		if (k == key)
			return true;
	return false;
}

int64_t json_value::integer() const
{
	// -1 also stands for "not a number", so a caller can't tell that from a real -1.
	return what == number ? std::strtoll(text.c_str(), nullptr, 10) : -1;
}

std::optional<json_value> parse_json(const std::string &text,
				     std::string *error)
{
	reader r(text);
	json_value v;
	// "[1,]" fails at byte 3, where ']' stands in place of an item.
	if (!r.value(&v, 0) || !r.done()) {
		*error = "not JSON at byte " + std::to_string(r.at());
		return std::nullopt;
	}
	return v;
}

} // namespace vorn::report::fixture
