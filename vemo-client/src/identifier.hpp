// The device identifier: a short label of three words by which the owner recognises a
// device when it asks to join and in device lists. A label, not a key: nothing checks that
// two devices differ.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vemo_client::identifier {

// The 18 words, in their fixed order.
inline constexpr std::array<std::string_view, 18> kWords = {
    "crystal", "moon",   "river", "timber", "falcon", "ocean",  "maple",  "stone", "amber",
    "wind",    "forest", "cedar", "silver", "brook",  "meadow", "willow", "peak",  "coral"};

// Three words drawn uniformly and independently from kWords with the secure random source,
// joined by "-" (for example "river-amber-peak"). Cannot fail.
[[nodiscard]] std::string generate_identifier();

}  // namespace vemo_client::identifier
