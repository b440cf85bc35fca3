/* The tests read the report's JSON with nlohmann::json, whose parser is
 * strict (UTF-8 included). Look values up on a non-const value: a missing
 * member then reads as null, and getting a string or number from it
 * fails the test with an exception instead of reading garbage. */
#ifndef VORN_REPORT_TESTS_JSON_VALUE_H
#define VORN_REPORT_TESTS_JSON_VALUE_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorn::report::fixture
{

using json_value = nlohmann::json;

/* The value, or nothing with *error saying where the text is not JSON. */
inline std::optional<json_value> parse_json(const std::string &text,
					    std::string *error)
{
	try {
		return json_value::parse(text);
	} catch (const json_value::parse_error &e) {
		*error = e.what();
		return std::nullopt;
	}
}

} // namespace vorn::report::fixture

#endif /* VORN_REPORT_TESTS_JSON_VALUE_H */
