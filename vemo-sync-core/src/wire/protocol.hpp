// The hub wire protocol: the messages the client writes and the strict reader for the
// messages the hub sends.
//
// Client messages are built as JSON values (objects keep their members in ascending byte
// order at every level, so the written text reads "payload", "rid", "type") and handed
// to SyncTransport::send. Hub messages are read from one text frame by
// parse_hub_message, which accepts exactly the documented shapes and reports anything
// else as an error value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vemo-sync-core/src/base/error.hpp"
#include "vemo-sync-core/src/wire/page_rows.hpp"
#include "vemo-sync-core/src/wire/string_list.hpp"
#include "vemo-sync-core/src/wire/table_versions.hpp"

namespace vemo_sync_core {

// ---------------------------------------------------------------------------------------
// Client messages
// ---------------------------------------------------------------------------------------

struct AuthPayload {
  std::string device_id;
  std::string token;
  std::int64_t client_time = 0;  // Unix seconds when the message was built.
};

// "auth": the device id and token, sent when the engine is not authenticated.
struct AuthMessage {
  std::string type = "auth";
  std::string rid;
  AuthPayload payload;

  static AuthMessage make(std::string rid, std::string device_id, std::string token,
                          std::int64_t client_time);
  // {"payload":{"client_time":..,"device_id":..,"token":..},"rid":..,"type":"auth"}
  nlohmann::json to_json() const;
};

// "version_check": carries no payload key at all.
struct VersionCheckMessage {
  std::string type = "version_check";
  std::string rid;

  static VersionCheckMessage make(std::string rid);
  nlohmann::json to_json() const;
};

struct PullChangesPayload {
  std::string table;
  std::int64_t schema = 0;
  std::int64_t since = 0;
  std::optional<std::int32_t> limit;  // Written as null when none; never left out.
  bool snapshot = false;              // Written only when true.
  // Written only together with snapshot and a since above 0.
  std::optional<std::int64_t> snapshot_version;
};

// "pull_changes": one page request. make() leaves snapshot off; the puller sets
// payload.snapshot and payload.snapshot_version itself.
struct PullChangesMessage {
  std::string type = "pull_changes";
  std::string rid;
  PullChangesPayload payload;

  static PullChangesMessage make(std::string rid, std::string table, std::int64_t schema,
                                 std::int64_t since, std::optional<std::int32_t> limit);
  nlohmann::json to_json() const;
};

// One push batch as it goes on the wire.
struct PushChangesPayload {
  std::string table;
  std::vector<std::string> keys;
  std::vector<std::vector<nlohmann::json>> recs;  // One list per record, in keys order.
  std::int64_t schema = 0;

  nlohmann::json to_json() const;
};

// The same four members borrowed from a batch, for building the envelope without first
// copying the batch into an owned payload.
struct PushChangesPayloadRef {
  std::string_view table;
  std::span<const std::string> keys;
  std::span<const std::vector<nlohmann::json>> recs;
  std::int64_t schema = 0;

  static PushChangesPayloadRef of(const PushChangesPayload& p) {
    return {p.table, p.keys, p.recs, p.schema};
  }
  nlohmann::json to_json() const;
};

// {"payload":{...},"rid":..,"type":"push_changes"}
nlohmann::json push_changes_message(std::string_view rid, const PushChangesPayloadRef& payload);

// The ping's request id: "ping_" and the wall-clock time in Unix milliseconds.
std::string ping_rid(std::int64_t now_ms);
// {"rid":"ping_<now_ms>","type":"ping"}
nlohmann::json ping_message(std::int64_t now_ms);

// The compact text of a payload with its members in the order table, schema, keys, recs
// (the same length as the payload inside the envelope). Used to measure a batch.
// Text that is not valid UTF-8 gives Serialization.
[[nodiscard]] Result<std::string> push_payload_text(const PushChangesPayloadRef& payload);

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF): only such text can be written into a frame.
bool is_valid_utf8(std::string_view text);

// The compact text of a JSON value, as it goes into a frame. Text that is not valid UTF-8
// gives Serialization (the value is never repaired); no exception leaves this call.
[[nodiscard]] Result<std::string> to_wire_text(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------
// Hub messages
// ---------------------------------------------------------------------------------------

struct AuthResultPayload {
  bool ok = false;
  std::optional<std::int64_t> clock_offset_seconds;
  bool operator==(const AuthResultPayload&) const = default;
};

struct VersionsPayload {
  // Table name -> the hub's versions. A name given twice keeps the later value.
  TableVersions tables;
  bool operator==(const VersionsPayload&) const = default;
};

struct NotifyPayload {
  std::string table;
  std::int64_t version = 0;
  bool operator==(const NotifyPayload&) const = default;
};

struct ErrorPayload {
  ErrorCode code = ErrorCode::ServerError;
  std::optional<std::string> table;
  std::optional<std::int64_t> your_schema;
  std::optional<std::int64_t> required_schema;

  // ErrorPayload { code: MessageTooLarge, table: Some("thread"), your_schema: None,
  // required_schema: None }
  std::string debug_string() const;
  bool operator==(const ErrorPayload&) const = default;
};

// One page of one table's rows.
struct ChangesPayload {
  std::string table;
  bool snapshot = false;
  StringList keys;  // Column names, in one buffer.
  PageRows recs;    // Rows aligned with keys (not checked), in one compact buffer.
  std::int64_t version = 0;
  bool complete = false;
  std::optional<std::int64_t> snapshot_version;
  bool operator==(const ChangesPayload&) const = default;
};

// One side of a refused record.
struct ConflictVersion {
  std::optional<RowValues> data;  // None: that side has no row.
  std::string device_id;
  std::optional<std::int64_t> version;
  bool operator==(const ConflictVersion&) const = default;
};

struct ConflictInfo {
  std::string record_id;
  ConflictVersion your_version;
  ConflictVersion winning_version;
  bool operator==(const ConflictInfo&) const = default;
};

struct PushResultPayload {
  bool ok = false;
  StringList applied;  // Record ids, in one buffer.
  std::optional<ConflictInfo> conflict;
  StringList not_processed;
  std::int64_t hub_data_version = 0;
  bool operator==(const PushResultPayload&) const = default;
};

// A message from the hub, one of seven kinds told apart by "type".
struct HubMessage {
  struct AuthResult {
    std::string rid;
    AuthResultPayload payload;
    bool operator==(const AuthResult&) const = default;
  };
  struct Versions {
    std::string rid;
    VersionsPayload payload;
    bool operator==(const Versions&) const = default;
  };
  struct Changes {
    std::string rid;
    ChangesPayload payload;
    bool operator==(const Changes&) const = default;
  };
  struct PushResult {
    std::string rid;
    PushResultPayload payload;
    bool operator==(const PushResult&) const = default;
  };
  struct Notify {  // Unsolicited: no rid.
    NotifyPayload payload;
    bool operator==(const Notify&) const = default;
  };
  struct Error {
    std::string rid;
    ErrorPayload payload;
    bool operator==(const Error&) const = default;
  };
  struct Pong {
    std::string rid;
    bool operator==(const Pong&) const = default;
  };
  // A "changes" reply whose envelope reads (one well-formed JSON value, its "type", a string
  // "rid" and one "payload") while its payload does not: a value this device cannot hold, a
  // member missing or of the wrong kind. It goes to the pull that waits for its rid, which
  // then fails at once instead of at its deadline. Never made by parse_hub_message.
  struct RefusedPage {
    std::string rid;
    std::optional<std::string> table;  // the payload's "table", when it reads as a string
    // The payload's "keys" (when they read) and the row that was refused (empty when the
    // fault lay elsewhere), holding only its short strings and its integers (null in place
    // of the other values): enough to name the record.
    StringList keys;
    PageRows row;
    std::string reason;  // the reader's description of the fault

    // The refused row's value under the column `pk_column`: a string's text or an integer
    // in decimal; none when the row, the column or such a value is not there.
    std::optional<std::string> record_id(std::string_view pk_column) const;
    bool operator==(const RefusedPage&) const = default;
  };

  using Variant =
      std::variant<AuthResult, Versions, Changes, PushResult, Notify, Error, Pong, RefusedPage>;
  Variant value;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // The wire name of the kind: "auth_result", "versions", ..., "pong" ("changes" for a
  // refused page).
  std::string_view type_name() const;
  // The request id this message answers; none for Notify.
  std::optional<std::string_view> rid() const;

  bool operator==(const HubMessage&) const = default;
};

// The deepest nesting a hub frame may have: 128 levels or more are refused, the message
// object itself counting as level 1.
inline constexpr int kMaxHubMessageDepth = 128;

// Reads one hub text frame. Exactly one JSON value surrounded by optional whitespace;
// names matched byte for byte; unknown members skipped; a missing or repeated member, a
// wrong type or an integer outside the signed 64-bit range (or written with a fraction
// or exponent) refuses the whole frame. The failure is SyncError::Serialization whose
// text() is the reader's description of the fault. Never throws.
//
// The frame is only read during the call: the message owns everything it holds, so the
// caller may pass a view of its own read buffer and reuse the buffer at once. Reading
// takes at most about the frame's size in memory beside the frame itself (a page's rows
// live in one buffer no larger than their text).
[[nodiscard]] Result<HubMessage> parse_hub_message(std::string_view frame);

// Reads one hub text frame as parse_hub_message does, except that a "changes" reply whose
// envelope reads while its payload is refused reads as a HubMessage::RefusedPage (its
// `reason` the fault parse_hub_message reports), so the request it answers can be ended.
// Reading stays within the same memory bound.
[[nodiscard]] Result<HubMessage> read_hub_frame(std::string_view frame);

}  // namespace vemo_sync_core
