/* A strict JSON reader for the tests: checks that the report's JSON is
 * valid (UTF-8 included) and lets a test look values up by path. */
#ifndef VORN_REPORT_TESTS_JSON_VALUE_H
#define VORN_REPORT_TESTS_JSON_VALUE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::report::fixture
{

struct json_value {
	enum kind { null, boolean, number, string, array, object };
	kind what = null;
	bool b = false;
	std::string text; /* a number's digits, or a string */
	std::vector<json_value> items;
	/* An object's members: keys[i] names values[i]. */
	std::vector<std::string> keys;
	std::vector<json_value> values;

	const json_value &operator[](const std::string &key) const;
	const json_value &operator[](size_t i) const;
	bool has(const std::string &key) const;
	int64_t integer() const;
};

/* The value, or nothing with *error saying where the text is not JSON. */
std::optional<json_value> parse_json(const std::string &text,
				     std::string *error);

} // namespace vorn::report::fixture

#endif /* VORN_REPORT_TESTS_JSON_VALUE_H */
