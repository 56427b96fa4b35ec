/*
 * Reads string fields from parsed JSON and words the reason when one does not fit. The readers
 * check presence and type before taking the value, so a wrong type comes back as an error instead
 * of an exception. Reasons are built in layers: the kind of value found, then what was expected,
 * then the key.
 */
#include "src/vemo/local_mail/json_read.hpp"

namespace vemo::local_mail::json_read {

using nlohmann::json;

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      // `dump` adds the quotes and escapes. Its default handler throws on invalid UTF-8; `replace`
      // substitutes U+FFFD, so a bad string can still be reported.
      return "the string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "a value of another kind";
  }
}

std::string expected_but(std::string_view what, const json& value) {
  return "expected " + std::string(what) + ", found " + describe(value);
}

std::string field_expected_but(std::string_view key, std::string_view what, const json& value) {
  return "invalid value for `" + std::string(key) + "`: " + expected_but(what, value);
}

// A null counts as present, so it gets the type reason, while an empty string is accepted. On a
// value that is not an object, `find` returns the end and the field is reported missing.
std::expected<std::string, std::string> required_text(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected(field_expected_but(key, "a string", *it));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                     std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(field_expected_but(key, "a string or null", *it));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace vemo::local_mail::json_read
