#include "vemo-sync-core/src/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vemo_sync_core::utf8 {

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // Runs of ASCII, the bulk of most text, eight bytes at a time.
      ++i;
      std::uint64_t word;
      while (i + sizeof word <= s.size()) {
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += sizeof word;
      }
      continue;
    }
    const std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vemo_sync_core::utf8
