// A byte buffer for key material that is wiped when it goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vemo_client {

// Owns bytes that must not outlive their use: keys, shared secrets, decrypted secrets.
// The contents are zeroed (sodium_memzero) on destruction, on move-assignment over a
// filled buffer, and on clear(). Copies are explicit (clone) so no silent duplicate of a
// key can appear; moving leaves the source empty.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  // A wiped-on-drop copy of `bytes`.
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
  static SecretBytes copy_of(std::string_view text);
  // `size` bytes from the secure random source.
  static SecretBytes random(std::size_t size);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] SecretBytes clone() const { return copy_of(span()); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  // The bytes as text (for secrets that are text, e.g. a base64 key or a token).
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Zeroes the tail beyond `size` and makes the buffer that short (never grows).
  void truncate(std::size_t size);
  // Zeroes and releases the bytes.
  void clear();

  // Constant-time comparison of contents (lengths are not secret).
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Initialises libsodium once for the process; safe to call from any thread, any number
// of times. Every function of this library that uses libsodium calls it first.
void ensure_sodium();

}  // namespace vemo_client
