// STAND-IN: see open_standin.hpp.
#include "src/vemo/local_mail/open_standin.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"

namespace vemo::local_mail::open {
namespace {

// The suffix needs its underscore: a column called just "subject" gets the empty text.
std::string placeholder(std::string_view column) {
  return column.ends_with("_subject") ? "(Unable to decrypt)" : "";
}

// `from_chars` does not accept a leading plus, so one is dropped first. The whole text must be a
// number: "+3" gives 3, while "3x" and "" give none.
std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Failed unwraps are cached too, as an empty entry, so fields sharing a version and wrapped key
// cost one attempt. The returned pointer refers to the cache entry and must not outlive this
// object.
const vemo_client::SecretBytes* Opener::content_key(std::uint32_t version,
                                                    std::string_view wrapped) {
  auto key = std::make_pair(version, std::string(wrapped));
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    std::optional<vemo_client::SecretBytes> found;
    if (auto mk = keys_.find(version); mk != keys_.end()) {
      if (auto k = mail_crypto::unwrap_key(wrapped, mk->second.span())) found = std::move(*k);
    }
    it = cache_.emplace(std::move(key), std::move(found)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Each field names its own key version and wrapped key. A value that does not parse as sealed
// stays as it is and is no failure. One that cannot be opened becomes the placeholder, and the
// loop goes on, so false means at least one was replaced.
bool Opener::open_fields(std::string_view context, std::span<Field> fields) {
  bool ok = true;
  for (auto& f : fields) {
    if (!f.value) continue;
    auto parsed = sealed_field::parse(*f.value);
    if (!parsed) continue;
    const auto* key = content_key(parsed->key_version, parsed->wrapped_key);
    if (key != nullptr) {
      if (auto plain = mail_crypto::decrypt_field(key->span(), parsed->field, context, f.column)) {
        f.value = std::move(*plain);
        continue;
      }
    }
    f.value = placeholder(f.column);
    ok = false;
  }
  return ok;
}

// Here the row supplies one wrapped key for all its fields. Without one, the fields are left
// untouched and the answer is true.
bool Opener::open_with_row_key(const vemo_sync_core::SqlValue* ack,
                               const vemo_sync_core::SqlValue* key_version,
                               std::string_view context, std::span<Field> fields) {
  auto ack_text = text(ack);
  if (!ack_text || ack_text->empty()) return true;
  std::optional<double> v;
  if (key_version != nullptr) {
    if (const auto* i = key_version->as_integer()) v = static_cast<double>(*i);
    else if (const auto* r = key_version->as_real()) v = *r;
    else if (const auto* t = key_version->as_text()) v = parse_number(*t);
  }
  const vemo_client::SecretBytes* key = nullptr;
  if (v) {
    // Casting a double outside the target's range is undefined, so NaN becomes 0 and the rest is
    // truncated and clamped: 2.9 gives 2, -1 gives 0.
    double d = std::isnan(*v) ? 0 : std::trunc(*v);
    d = std::clamp(d, 0.0, 4294967295.0);
    key = content_key(static_cast<std::uint32_t>(d), *ack_text);
  }
  bool ok = true;
  for (auto& f : fields) {
    // Without a usable key, every field that has a value falls through to the placeholder.
    if (!f.value) continue;
    if (key != nullptr) {
      if (auto plain = mail_crypto::decrypt_field(key->span(), *f.value, context, f.column)) {
        f.value = std::move(*plain);
        continue;
      }
    }
    f.value = placeholder(f.column);
    ok = false;
  }
  return ok;
}

std::optional<std::string> text(const vemo_sync_core::SqlValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* t = value->as_text()) return *t;
  if (const auto* i = value->as_integer()) return std::to_string(*i);
  if (const auto* r = value->as_real()) {
    // Fixed notation writes out every digit, up to 309 before the point for the largest double,
    // hence the roomy buffer. A whole number gets no fraction: 2.0 gives "2".
    std::array<char, 512> buf{};
    auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), *r, std::chars_format::fixed);
    if (ec != std::errc()) return std::nullopt;
    return std::string(buf.data(), p);
  }
  return std::nullopt;
}

}  // namespace vemo::local_mail::open
