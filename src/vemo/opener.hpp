// Opens sealed column values with the opened mail keys for one unit of work (one listing,
// one decryption request), remembering every row key it unwrapped, failures included, so
// that the fields of one row cost one unwrap together. What cannot be opened becomes a fixed
// placeholder instead of an error: "(Unable to decrypt)" in a column whose name ends in
// "_subject", the empty text elsewhere.
//
// An opener belongs to one thread and is dropped at the end of its unit of work; the cached
// row keys are zeroed with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/vemo/app_state.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "vemo-client/src/secret_bytes.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo {

// The fields of one row: column name and value slot, rewritten in place.
using FieldList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The placeholder of a field that cannot be opened.
std::string_view unopened_placeholder(std::string_view column);

// A column value read as text: integers in decimal, reals in their shortest plain decimal
// form (never an exponent; 2.0 reads "2"), text as it is; NULL, blobs and no value give none.
std::optional<std::string> text(const std::optional<vemo_sync_core::SqlValue>& value);

// The values a unit of work is about to open, gathered before it opens any, so that the row
// keys they need can be unwrapped side by side (Opener::unwrap_ahead). It reads the texts in
// place: they must outlive it.
class KeyWants {
 public:
  // A value that open_fields will be given (a plain one needs no key).
  void sealed_value(std::string_view value);
  // A row that open_with_row_key will be given.
  void row_key(const std::optional<vemo_sync_core::SqlValue>& ack,
               const std::optional<vemo_sync_core::SqlValue>& key_version);

 private:
  friend class Opener;
  struct Want {
    std::uint32_t version = 0;
    std::string wrapped;     // the wrapped key's decoded bytes
    std::string_view value;  // the sealed text to check; empty for a row's own key
  };
  std::vector<Want> wants_;
};

// Runs job(i) once for each i in [0, n), perhaps side by side, and returns when all have run.
using RunJobs = std::function<void(std::size_t n, const std::function<void(std::size_t)>& job)>;

class Opener {
 public:
  using ByteSpan = std::span<const std::uint8_t>;

  // Reads the mail keys by reference: the caller keeps the map alive and unchanged (under its
  // mutex, or as a private copy) for the opener's whole life.
  explicit Opener(const MailKeyMap& mail_keys) : mail_keys_(mail_keys) {}
  // An opener for a share of the unit of work of `known`, perhaps on another thread: it
  // takes the row keys `known` has unwrapped before trying any itself. `known` must outlive
  // it and stay unused while it is in use; several such openers may read it at once.
  struct KeysOf {
    const Opener& known;
  };
  explicit Opener(KeysOf of) : mail_keys_(of.known.mail_keys_), known_(&of.known) {}
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // The row key wrapped for that mail key version, or null when the version is not loaded or
  // the wrapped key does not open. Each distinct pair is tried once per opener. The pointer
  // stays valid for the opener's life.
  const SecretBytes* content_key(std::uint32_t version, std::string_view wrapped);

  // Opens every sealed value of the row (row id and column name are the associated data);
  // plain values and absent ones pass unchanged. A sealed value that cannot be opened gets
  // its placeholder. True when none failed.
  bool open_fields(std::string_view row_id, FieldList& fields);
  // The same with `fields` left unchanged and what open_fields would leave in them put in
  // `out` (replacing what it held): a sealed value's text is read where it is, never copied.
  bool open_fields(std::string_view row_id, const FieldList& fields, FieldList& out);

  // For rows that keep their wrapped row key (`ack`) and key version in columns of their own
  // and their fields as bare field ciphertexts. Without an ack (or an empty one) the row is
  // plain: nothing changes and the answer is true. Otherwise every present value is opened
  // under the row key, or gets its placeholder. The version may be an integer, a real or a
  // decimal text; it is truncated and clamped to 0..4294967295.
  bool open_with_row_key(const std::optional<vemo_sync_core::SqlValue>& ack,
                         const std::optional<vemo_sync_core::SqlValue>& key_version,
                         std::string_view row_id, FieldList& fields);
  // The same with the ack already read as text and the version as a number (none: no row
  // key).
  bool open_with_wrapped_key(std::string_view ack, std::optional<std::uint32_t> key_version,
                             std::string_view row_id, FieldList& fields);

  // Unwraps now, through `run`, every row key that opening the wanted values will ask for
  // and this opener has not tried, and remembers them as content_key would: the opening
  // that follows then finds them. What it answers, and which keys are tried, are the same
  // as without it; a value whose head looks sealed but whose text is not a sealed field
  // costs no unwrap.
  void unwrap_ahead(const KeyWants& wants, const RunJobs& run);

  // How many unwraps this opener has attempted.
  std::size_t unwrap_count() const { return unwraps_; }

 private:
  using KeyCache =
      std::map<std::uint32_t, std::map<std::string, std::optional<SecretBytes>, std::less<>>>;

  // One present value of `column` opened: its plaintext, or its placeholder with
  // `all_opened` cleared, or none when the value is not sealed.
  std::optional<std::string> open_value(std::string_view row_id, std::string_view column,
                                        std::string_view value, bool& all_opened);

  // The same from the wrapped key's decoded bytes.
  const SecretBytes* content_key_bytes(std::uint32_t version, ByteSpan wrapped);

  const MailKeyMap& mail_keys_;
  const Opener* known_ = nullptr;  // read only, never changed while this opener lives
  // (version, the wrapped key's decoded bytes) to the unwrapped row key, or none when it did
  // not open; a wrapped text that is not base64 is remembered by its text.
  KeyCache cache_;
  KeyCache undecodable_;
  // The pair of cache_ looked up last, and its outcome: the fields of one row all carry the
  // same wrapped key, so most lookups end here.
  const std::string* last_wrapped_ = nullptr;
  std::uint32_t last_version_ = 0;
  const SecretBytes* last_key_ = nullptr;
  mail_crypto::FieldOpener fields_;
  std::size_t unwraps_ = 0;
};

}  // namespace vemo
