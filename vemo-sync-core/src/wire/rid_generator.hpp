// Request ids that let the engine recognise the hub's reply to each request.
#pragma once

#include <string>
#include <string_view>

namespace vemo_sync_core {

// Makes ids of the form <prefix>_<12 characters of [_-0-9a-zA-Z]> from a secure random
// source. The engine uses its device id as the prefix. Ids carry no counter and no time.
// Safe to call from several threads at once (the generator holds only its fixed prefix).
class RidGenerator {
 public:
  explicit RidGenerator(std::string prefix);

  [[nodiscard]] std::string next() const;
  const std::string& prefix() const { return prefix_; }

  // The 64 characters, by position: '_', '-', '0'-'9', 'a'-'z', 'A'-'Z'.
  static constexpr std::string_view kAlphabet =
      "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::size_t kRandomChars = 12;

 private:
  std::string prefix_;
};

}  // namespace vemo_sync_core
