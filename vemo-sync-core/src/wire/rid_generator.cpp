#include "vemo-sync-core/src/wire/rid_generator.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace vemo_sync_core {

RidGenerator::RidGenerator(std::string prefix) : prefix_(std::move(prefix)) {
  // Idempotent and thread-safe; it only fails when no random source can be opened at all,
  // and then randombytes_buf could not give ids that tell requests apart.
  if (sodium_init() < 0) std::abort();
}

std::string RidGenerator::next() const {
  std::array<std::uint8_t, kRandomChars> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  std::string id;
  id.reserve(prefix_.size() + 1 + kRandomChars);
  id += prefix_;
  id += '_';
  for (std::uint8_t b : bytes) id += kAlphabet[b & 63];
  return id;
}

}  // namespace vemo_sync_core
