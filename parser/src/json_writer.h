/* A small streaming JSON writer: objects, arrays, strings and numbers,
 * with the commas placed for the caller. Strings take any bytes: valid
 * UTF-8 passes through, control characters are escaped, and each byte
 * that is not part of valid UTF-8 is written as the code point of the
 * same value (U+0080 to U+00FF), so the output is always valid JSON. */
#ifndef VORN_REPORT_JSON_WRITER_H
#define VORN_REPORT_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::report::detail
{

class json_writer
{
      public:
	explicit json_writer(std::string *out) : out_(*out)
	{
	}
	void begin_object();
	void end_object();
	void begin_array();
	void end_array();
	/* A member's name inside an object; its value follows. */
	void key(std::string_view name);
	void string(std::string_view s);
	void number(int64_t v);
	void unsigned_number(uint64_t v);
	void boolean(bool v);
	void null();

      private:
	void value_start();

	std::string &out_;
	/* One entry per open container: true once it holds a value. */
	std::vector<bool> filled_;
	bool after_key_ = false;
};

void append_json_string(std::string *out, std::string_view s);

} // namespace vorn::report::detail

#endif /* VORN_REPORT_JSON_WRITER_H */
