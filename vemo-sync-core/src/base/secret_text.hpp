// Text that must not outlive its use: the device token on its way from the store to the
// "auth" frame.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vemo_sync_core {

// Owns a secret text in a buffer of its own that is zeroed when the text goes away (on
// destruction, on clear, and on assignment over a filled one). A copy is another such
// buffer, never a plain string; moving leaves the source empty. Never logged.
class SecretText {
 public:
  SecretText() = default;
  // A wiped-on-drop copy of `text`.
  static SecretText copy_of(std::string_view text);
  // Takes the text over and zeroes `text`'s own bytes, so the caller's string holds no
  // copy afterwards.
  static SecretText take(std::string& text);

  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText& other);
  SecretText& operator=(const SecretText& other);
  ~SecretText();

  // Equal texts; the comparison takes the same time wherever the texts differ.
  friend bool operator==(const SecretText& a, const SecretText& b);

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Zeroes and releases the text.
  void clear();

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Zeroes the bytes of `text` in place (its whole capacity), leaving it empty.
void wipe(std::string& text);

}  // namespace vemo_sync_core
