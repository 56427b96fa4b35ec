// The hash that places the embedded interface files in their table: the build step picks
// the seed for which no two keys share a slot, so a lookup is one probe and one compare.
#pragma once

#include <cstdint>
#include <string_view>

namespace context::assets {

[[nodiscard]] constexpr std::uint64_t key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  // A final mix so that the low bits, which pick the slot, depend on every byte.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace context::assets
