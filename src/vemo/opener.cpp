/*
 * Opening a field means finding its row key and then decrypting with it. Sealed values carry their
 * own wrapped key and version and go through open_fields and open_value; rows with the key in
 * separate columns go through open_with_row_key and open_with_wrapped_key. Both paths meet in
 * content_key_bytes, which tries the last pair, the helping opener's cache and its own cache
 * before it unwraps anything. unwrap_ahead fills that same cache from a KeyWants, so it is useful
 * only when called before the fields are opened.
 */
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

// Fixed format without a precision gives the shortest digits that read back as the same double.
// The smallest positive double, 5e-324, takes 326 characters this way, and a minus sign makes it
// 327, which fits the buffer.
std::string real_text(double v) {
  char buf[400];  // the longest plain form of a double is well under this
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// A decimal floating-point text as a number: the whole text, an optional sign, digits with
// an optional fraction and exponent, or inf/nan.
std::optional<double> parse_decimal(std::string_view s) {
  // from_chars takes a minus sign but no plus, so one leading plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping short of the end refuses texts such as "3x". A number beyond a double's range, such
  // as "1e999", also gives none and is not clamped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// None means that no version could be read, while 0 is a version like any other to the callers.
// For example, the text "2.9" reads as 2, the integer -4 as 0, and the text "abc" as none.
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
  // NaN compares false with everything, so it would slip past both range tests below and reach the
  // cast, where its conversion is undefined.
  if (std::isnan(number)) return 0u;
  number = std::trunc(number);
  if (number <= 0) return 0u;
  // The clamp has to come before the cast, since converting a double outside the target's range is
  // undefined. Positive infinity ends here too.
  if (number >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(number);
}

void mark_unopened(std::pair<std::string, std::optional<std::string>>& field) {
  field.second = std::string(unopened_placeholder(field.first));
}

}  // namespace

// The match is on the suffix with its underscore: "mail_subject" gets the visible text, while a
// column named just "subject" gets the empty one.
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

void KeyWants::sealed_value(std::string_view value) {
  // parse_key looks only at the head, so a value with bad characters further on is still recorded.
  // The value is kept with the want so that unwrap_ahead can check the whole text before spending
  // an unwrap on it.
  auto key = sealed_field::parse_key(value);
  if (!key) return;
  wants_.push_back(Want{
      key->key_version,
      std::string(reinterpret_cast<const char*>(key->wrapped_key.data()), key->wrapped_key.size()),
      value});
}

void KeyWants::row_key(const std::optional<SqlValue>& ack,
                       const std::optional<SqlValue>& key_version) {
  // As open_with_row_key asks: an ack that is present and not empty, a readable version,
  // and (for the key cache) an ack that decodes.
  const auto wrapped = text(ack);
  if (!wrapped || wrapped->empty()) return;
  const auto version = read_version(key_version);
  if (!version) return;
  // The want holds decoded bytes because cache_ is keyed by them. An ack that does not decode
  // needs no unwrap, and content_key remembers it apart.
  auto bytes = vemo_client::crypto::b64_decode(*wrapped);
  if (!bytes) return;
  wants_.push_back(
      Want{*version, std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), {}});
}

// Works in three stages: gather the distinct keys, let the jobs unwrap them, then store the
// results. cache_ and unwraps_ have no lock, so they are touched only here, before and after run,
// and never inside a job.
void Opener::unwrap_ahead(const KeyWants& wants, const RunJobs& run) {
  // The distinct keys not tried yet, each with the sealed texts that want it: a key wanted
  // only by texts is tried once one of them proves to be a sealed field, as opening would.
  struct Pending {
    std::uint32_t version = 0;
    std::string_view wrapped;
    const SecretBytes* mail_key = nullptr;
    bool certain = false;
    std::vector<std::string_view> texts;
    bool tried = false;
    std::optional<SecretBytes> key;
  };
  std::vector<Pending> pending;
  std::map<std::pair<std::uint32_t, std::string_view>, std::size_t> index;
  for (const auto& want : wants.wants_) {
    auto mail_key = mail_keys_.find(want.version);
    if (mail_key == mail_keys_.end()) continue;  // no unwrap: remembered as none when asked
    if (auto by_version = cache_.find(want.version);
        by_version != cache_.end() && by_version->second.contains(want.wrapped)) {
      continue;
    }
    // The index holds positions and not pointers, because pending may move its elements as it
    // grows. Wants for (2, K), (2, K) and (3, L) yield positions 0, 0 and 1, hence two jobs.
    auto [at, fresh] = index.try_emplace({want.version, want.wrapped}, pending.size());
    if (fresh) {
      pending.emplace_back();
      pending.back().version = want.version;
      pending.back().wrapped = want.wrapped;
      pending.back().mail_key = &mail_key->second;
    }
    Pending& p = pending[at->second];
    // A row's own key needs no proof, so one such want settles the matter, and texts gathered
    // earlier for the same key are then ignored.
    if (want.value.empty()) {
      p.certain = true;
    } else if (!p.certain) {
      p.texts.push_back(want.value);
    }
  }
  if (pending.empty()) return;
  // Each job touches only its own element, and the vector no longer grows, so jobs can run side by
  // side.
  run(pending.size(), [&pending](std::size_t i) {
    Pending& p = pending[i];
    if (!p.certain) {
      bool sealed = false;
      for (auto t : p.texts) {
        if (sealed_field::is_sealed(t)) {
          sealed = true;
          break;
        }
      }
      if (!sealed) return;
    }
    // Set before the outcome is known, so that a failed unwrap is stored as a failure and not
    // attempted again.
    p.tried = true;
    const ByteSpan wrapped(reinterpret_cast<const std::uint8_t*>(p.wrapped.data()),
                           p.wrapped.size());
    auto unwrapped = mail_crypto::unwrap_key_bytes(wrapped, p.mail_key->span());
    if (unwrapped) p.key = std::move(*unwrapped);
  });
  for (auto& p : pending) {
    // A key that no text proved to need stays out of the cache and out of the count, as if it had
    // never been wanted.
    if (!p.tried) continue;
    ++unwraps_;
    cache_[p.version].emplace(std::string(p.wrapped), std::move(p.key));
  }
}

const SecretBytes* Opener::content_key(std::uint32_t version, std::string_view wrapped) {
  // Decoding first lets an ack and a sealed value with the same wrapped key share one cache entry.
  if (auto bytes = vemo_client::crypto::b64_decode(wrapped)) {
    return content_key_bytes(version, *bytes);
  }
  // Not base64, so it never opens; the attempt is remembered (and counted) all the same.
  auto& by_text = undecodable_[version];
  if (by_text.find(wrapped) == by_text.end()) {
    // Counted only when the version's mail key is loaded, the same condition under which
    // content_key_bytes counts an unwrap.
    if (mail_keys_.contains(version)) ++unwraps_;
    by_text.emplace(std::string(wrapped), std::nullopt);
  }
  return nullptr;
}

const SecretBytes* Opener::content_key_bytes(std::uint32_t version, ByteSpan wrapped) {
  const std::string_view cache_key(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
  // A null last_key_ is a valid remembered answer, meaning that the key does not open, so
  // last_wrapped_ is what tells whether anything is remembered.
  if (last_wrapped_ != nullptr && last_version_ == version && *last_wrapped_ == cache_key) {
    return last_key_;
  }
  // Map entries stay where they are for the openers' lives, and the helping opener's is not
  // changed while this one lives.
  const auto remember = [this, version](const std::string& wrapped_text,
                                        const std::optional<SecretBytes>& key) {
    last_wrapped_ = &wrapped_text;
    last_version_ = version;
    last_key_ = key ? &*key : nullptr;
    return last_key_;
  };
  if (known_ != nullptr) {
    if (auto by_version = known_->cache_.find(version); by_version != known_->cache_.end()) {
      // A failure recorded by the helping opener is taken over as well, so its keys are not
      // retried here.
      if (auto it = by_version->second.find(cache_key); it != by_version->second.end()) {
        return remember(it->first, it->second);
      }
    }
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
    // An entry is stored even when the version has no mail key, in which case no unwrap is
    // counted.
    it = by_wrapped.emplace(std::string(cache_key), std::move(key)).first;
  }
  return remember(it->first, it->second);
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
  // Reached both when there is no row key and when decryption fails. The flag is only ever cleared
  // here, so a later success cannot hide an earlier failure.
  all_opened = false;
  return std::string(unopened_placeholder(column));
}

bool Opener::open_fields(std::string_view row_id, FieldList& fields) {
  bool all_opened = true;
  for (auto& field : fields) {
    if (!field.second) continue;
    // The value is passed as a view into the slot, which is overwritten only once open_value has
    // returned a string of its own.
    if (auto opened = open_value(row_id, field.first, *field.second, all_opened)) {
      field.second = std::move(*opened);
    }
  }
  return all_opened;
}

bool Opener::open_fields(std::string_view row_id, const FieldList& fields, FieldList& out) {
  bool all_opened = true;
  // `out` must not be the same list as `fields`, or this would empty the input before it is read.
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
  // A NULL or blob ack counts as no ack, so the row is plain. An unreadable version does not: it
  // is passed on as none, and the present values get placeholders.
  if (!wrapped) return true;
  return open_with_wrapped_key(*wrapped, read_version(key_version), row_id, fields);
}

bool Opener::open_with_wrapped_key(std::string_view ack, std::optional<std::uint32_t> key_version,
                                   std::string_view row_id, FieldList& fields) {
  if (ack.empty()) return true;
  // Unlike open_value, this path lets nothing through as plain text: once there is an ack, a value
  // that does not decrypt is replaced, and its ciphertext is gone from the list.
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
