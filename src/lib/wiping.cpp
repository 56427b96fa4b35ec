/*
 * Clears buffers with sodium_memzero, which the compiler may not optimize away, before they are
 * emptied or released; growing text and whole replies go through the same helpers.
 */
#include "src/lib/wiping.hpp"

#include <sodium.h>

#include <algorithm>

namespace app_lib {

void wipe_text(std::string& text) {
  // Stays within capacity, so nothing is reallocated and the spare bytes become writable.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

void wipe_chars(char* data, std::size_t n) {
  if (n != 0) sodium_memzero(data, n);
}

void wipe_bytes(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

void append_wiping(std::string& out, const char* data, std::size_t n) {
  if (n > out.capacity() - out.size()) {
    std::string bigger;
    // A full 40-byte buffer gaining one byte reserves 80.
    bigger.reserve(std::max(out.capacity() * 2, out.size() + n));
    bigger.append(out);
    wipe_text(out);
    out.swap(bigger);  // the zeroed old buffer goes with `bigger`
  }
  out.append(data, n);
}

void wipe_reply(Reply& reply) {
  wipe_json(reply.value);
  wipe_bytes(reply.body);
  wipe_text(reply.error);
}

}  // namespace app_lib
