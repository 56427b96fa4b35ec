/*
 * Keeps a secret in a heap buffer of exactly its length and zeroes it before the memory is freed.
 * Copies are built by copy_of and then moved into place, so the move operations and clear carry
 * the ownership rule: data_ and size_ change together, and an empty text has no buffer.
 */
#include "vemo-sync-core/src/base/secret_text.hpp"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace vemo_sync_core {

SecretText SecretText::copy_of(std::string_view text) {
  SecretText out;
  if (text.empty()) return out;
  out.data_ = std::make_unique<char[]>(text.size());
  std::memcpy(out.data_.get(), text.data(), text.size());
  out.size_ = text.size();
  return out;
}

SecretText SecretText::take(std::string& text) {
  SecretText out = copy_of(text);
  wipe(text);
  return out;
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // Zero the old secret first; replacing data_ alone would free its bytes unwiped.
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretText::SecretText(const SecretText& other) : SecretText(copy_of(other.view())) {}

SecretText& SecretText::operator=(const SecretText& other) {
  // The copy is finished before the old text is cleared, so a failed allocation leaves this one
  // unchanged.
  if (this != &other) *this = copy_of(other.view());
  return *this;
}

SecretText::~SecretText() { clear(); }

bool operator==(const SecretText& a, const SecretText& b) {
  if (a.size_ != b.size_) return false;
  return a.size_ == 0 || sodium_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0;
}

void SecretText::clear() {
  if (data_) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

void wipe(std::string& text) {
  // The whole capacity: a shorter text may have left a longer one's bytes behind it, and
  // a short text sits in the string's own inline buffer.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace vemo_sync_core
