// Unicode helpers of the attachment library: full lower-casing, White_Space trimming and
// splitting, all over UTF-8 (an ill-formed byte is kept as U+FFFD when lower-casing).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemo::local_mail::text_case {

// The text lower-cased with the full Unicode mapping (context-sensitive forms included).
[[nodiscard]] std::string lower(std::string_view text);
// The text without the Unicode White_Space characters at either end.
[[nodiscard]] std::string_view trim(std::string_view text);
// The pieces between runs of Unicode White_Space, none empty.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace vemo::local_mail::text_case
