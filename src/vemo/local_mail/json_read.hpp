// Reading the record arguments of the editing commands (drafts, parties, contacts) from the
// interface's JSON, with the reasons the command's "invalid args" text carries.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::local_mail::json_read {

// "null", "a boolean", "a number", "the string \"x\"", "an array", "an object".
[[nodiscard]] std::string describe(const nlohmann::json& value);
// "expected <what>, found <describe(value)>".
[[nodiscard]] std::string expected_but(std::string_view what, const nlohmann::json& value);
// "invalid value for `<key>`: expected <what>, found <describe(value)>".
[[nodiscard]] std::string field_expected_but(std::string_view key, std::string_view what,
                                             const nlohmann::json& value);

// The object's key as a string: "missing field `<key>`" when absent, the type reason
// otherwise (null included).
[[nodiscard]] std::expected<std::string, std::string> required_text(const nlohmann::json& object,
                                                                    std::string_view key);
// The object's key as a string; absent and null are none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(
    const nlohmann::json& object, std::string_view key);

}  // namespace vemo::local_mail::json_read
