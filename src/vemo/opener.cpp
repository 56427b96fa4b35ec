#include "src/vemo/opener.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "vemo-client/src/crypto.hpp"

namespace vemo {
namespace {

using vemo_sync_core::SqlValue;

std::string real_text(double v) {
  char buf[400];  // the longest plain form of a double is well under this
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// A decimal floating-point text as a number: the whole text, an optional sign, digits with
// an optional fraction and exponent, or inf/nan.
std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> read_version(const std::optional<SqlValue>& value) {
  if (!value) return std::nullopt;
  double number = 0;
  if (const auto* i = value->as_integer()) {
    if (*i < 0) return 0u;
    if (*i > std::numeric_limits<std::uint32_t>::max())
      return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(*i);
  } else if (const auto* r = value->as_real()) {
    number = *r;
  } else if (const auto* t = value->as_text()) {
    auto parsed = parse_decimal(*t);
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else {
    return std::nullopt;
  }
  if (std::isnan(number)) return 0u;
  number = std::trunc(number);
  if (number <= 0) return 0u;
  if (number >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(number);
}

void mark_unopened(std::pair<std::string, std::optional<std::string>>& field) {
  field.second = std::string(unopened_placeholder(field.first));
}

}  // namespace

std::string_view unopened_placeholder(std::string_view column) {
  return column.ends_with("_subject") ? "(Unable to decrypt)" : "";
}

std::optional<std::string> text(const std::optional<SqlValue>& value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->as_integer()) return std::to_string(*i);
  if (const auto* r = value->as_real()) return real_text(*r);
  if (const auto* t = value->as_text()) return *t;
  return std::nullopt;
}

const SecretBytes* Opener::content_key(std::uint32_t version, std::string_view wrapped) {
  if (auto bytes = vemo_client::crypto::b64_decode(wrapped)) {
    return content_key_bytes(version, *bytes);
  }
  // Not base64, so it never opens; the attempt is remembered (and counted) all the same.
  auto& by_text = undecodable_[version];
  if (by_text.find(wrapped) == by_text.end()) {
    if (mail_keys_.contains(version)) ++unwraps_;
    by_text.emplace(std::string(wrapped), std::nullopt);
  }
  return nullptr;
}

const SecretBytes* Opener::content_key_bytes(std::uint32_t version, ByteSpan wrapped) {
  const std::string_view cache_key(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
  if (last_wrapped_ != nullptr && last_version_ == version && *last_wrapped_ == cache_key) {
    return last_key_;
  }
  auto& by_wrapped = cache_[version];
  auto it = by_wrapped.find(cache_key);
  if (it == by_wrapped.end()) {
    std::optional<SecretBytes> key;
    if (auto mail_key = mail_keys_.find(version); mail_key != mail_keys_.end()) {
      ++unwraps_;
      auto unwrapped = mail_crypto::unwrap_key_bytes(wrapped, mail_key->second.span());
      if (unwrapped) key = std::move(*unwrapped);
    }
    it = by_wrapped.emplace(std::string(cache_key), std::move(key)).first;
  }
  // Map entries stay where they are for the opener's life.
  last_wrapped_ = &it->first;
  last_version_ = version;
  last_key_ = it->second ? &*it->second : nullptr;
  return last_key_;
}

std::optional<std::string> Opener::open_value(std::string_view row_id, std::string_view column,
                                              std::string_view value, bool& all_opened) {
  // Decoded once, the ciphertext into a text of its own that becomes the plaintext.
  auto sealed = sealed_field::parse_parts(value);
  if (!sealed) return std::nullopt;  // plain text passes through
  const SecretBytes* key = content_key_bytes(sealed->key_version(), sealed->wrapped_key());
  if (key != nullptr) {
    auto plain = fields_.open_in_place(key->span(), sealed->nonce(),
                                       std::move(sealed->ciphertext_and_tag()), row_id, column);
    if (plain) return std::move(*plain);
  }
  all_opened = false;
  return std::string(unopened_placeholder(column));
}

bool Opener::open_fields(std::string_view row_id, FieldList& fields) {
  bool all_opened = true;
  for (auto& field : fields) {
    if (!field.second) continue;
    if (auto opened = open_value(row_id, field.first, *field.second, all_opened)) {
      field.second = std::move(*opened);
    }
  }
  return all_opened;
}

bool Opener::open_fields(std::string_view row_id, const FieldList& fields, FieldList& out) {
  bool all_opened = true;
  out.clear();
  out.reserve(fields.size());
  for (const auto& [column, value] : fields) {
    std::optional<std::string> opened;
    if (value) {
      opened = open_value(row_id, column, *value, all_opened);
      if (!opened) opened = *value;
    }
    out.emplace_back(column, std::move(opened));
  }
  return all_opened;
}

bool Opener::open_with_row_key(const std::optional<SqlValue>& ack,
                               const std::optional<SqlValue>& key_version, std::string_view row_id,
                               FieldList& fields) {
  const auto wrapped = text(ack);
  if (!wrapped) return true;
  return open_with_wrapped_key(*wrapped, read_version(key_version), row_id, fields);
}

bool Opener::open_with_wrapped_key(std::string_view ack, std::optional<std::uint32_t> key_version,
                                   std::string_view row_id, FieldList& fields) {
  if (ack.empty()) return true;
  const SecretBytes* key = key_version ? content_key(*key_version, ack) : nullptr;
  bool all_opened = true;
  for (auto& field : fields) {
    if (!field.second) continue;
    if (key != nullptr) {
      auto plain = mail_crypto::decrypt_field(key->span(), *field.second, row_id, field.first);
      if (plain) {
        field.second = std::move(*plain);
        continue;
      }
    }
    mark_unopened(field);
    all_opened = false;
  }
  return all_opened;
}

}  // namespace vemo
