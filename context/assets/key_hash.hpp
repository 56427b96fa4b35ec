// The hash that places the embedded interface files in their table: the build step picks
// the seed for which no two keys share a slot, so a lookup is one probe and one compare.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace context::assets {

// Eight bytes at a time, then a final mix so that the low bits, which pick the slot,
// depend on every byte of the key.
[[nodiscard]] inline std::uint64_t key_hash(std::string_view key, std::uint64_t seed) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = (seed + 1) * 0xff51afd7ed558ccdull ^ (key.size() * kMul);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (i < key.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, key.data() + i, key.size() - i);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace context::assets
