/*
 * Wipes, moves and compares buffers of key material, and starts libsodium for the process. Zeroing
 * relies on size_ covering the bytes not yet wiped, so the destructor and move-assignment go
 * through clear(), while truncate wipes what it cuts off. An empty buffer may hold a null pointer,
 * which the copying, filling and comparing code steps around.
 */
#include "vemo-client/src/secret_bytes.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vemo_client {

void ensure_sodium() {
  // A function-local static is initialised exactly once, even under concurrent callers.
  static const bool ready = [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) {
      // Without a working random source no key may ever be made; there is no safe fallback.
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

SecretBytes SecretBytes::copy_of(std::string_view text) {
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBytes SecretBytes::random(std::size_t size) {
  ensure_sodium();
  SecretBytes out(size);
  if (size != 0) randombytes_buf(out.data(), size);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old contents must be zeroed first: assigning to data_ would free them unwiped.
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::truncate(std::size_t size) {
  if (size >= size_) return;
  // Wiped now because clear() no longer reaches the tail once size_ has shrunk. Cutting 32 bytes
  // to 12 zeroes bytes 12 to 31.
  sodium_memzero(data_.get() + size, size_ - size);
  size_ = size;
}

void SecretBytes::clear() {
  if (data_) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(data_.get(), other.data(), size_) == 0;
}

}  // namespace vemo_client
