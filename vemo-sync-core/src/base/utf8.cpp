#include "vemo-sync-core/src/base/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vemo_sync_core::utf8 {

namespace {

// Where the run of ASCII that starts at s[i] ends (at most s.size()): sixty-four bytes at a
// time where the vector unit has them (one test of their OR), then eight.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__SSE2__)
  while (i + 64 <= s.size()) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
#endif
  std::uint64_t word;
  while (i + sizeof word <= s.size()) {
    std::memcpy(&word, p + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += sizeof word;
  }
  while (i < s.size() && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // Runs of ASCII, the bulk of most text, a block at a time; each sequence after them is
      // judged on its own, byte by byte.
      i = ascii_run_end(s, i + 1);
      continue;
    }
    const std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vemo_sync_core::utf8
