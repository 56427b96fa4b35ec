// STAND-IN, to be deleted when the real sealed-field opener (open.hpp) is merged: the
// same operations under the same names, so the document builder compiles and is tested
// with real sealed values meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/vemo/local_mail/frame.hpp"
#include "vemo-client/src/secret_bytes.hpp"
#include "vemo-sync-core/src/types.hpp"

namespace vemo::local_mail::open {

// One field of a row to open: its column name and its value, rewritten in place.
struct Field {
  std::string_view column;
  std::optional<std::string> value;
};

// Opens sealed values with one store work's opened mail keys, remembering every row key
// it unwrapped (failures too) for its lifetime. Never fails: what does not open gets its
// placeholder and makes the answer false.
class Opener {
 public:
  explicit Opener(const MailKeys& keys) : keys_(keys) {}
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  const vemo_client::SecretBytes* content_key(std::uint32_t version, std::string_view wrapped);
  bool open_fields(std::string_view context, std::span<Field> fields);
  bool open_with_row_key(const vemo_sync_core::SqlValue* ack,
                         const vemo_sync_core::SqlValue* key_version, std::string_view context,
                         std::span<Field> fields);

 private:
  const MailKeys& keys_;
  std::map<std::pair<std::uint32_t, std::string>, std::optional<vemo_client::SecretBytes>>
      cache_;
};

// A column value read as text: integers and reals in decimal, texts as they are; none for
// NULL, blobs and a missing value.
std::optional<std::string> text(const vemo_sync_core::SqlValue* value);

}  // namespace vemo::local_mail::open
