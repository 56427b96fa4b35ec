// Client messages: the values the client writes to the hub, and their wire text.
#include <fmt/format.h>

#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Client messages. nlohmann::json keeps object members sorted by key, which gives the
// ascending byte order on the wire without further work.
// ---------------------------------------------------------------------------------------

namespace {

// Starts each message built here: an object holding "rid" and "type", to which callers with a
// payload add that member. Both views are copied into JSON strings, so they need to live only for
// the call.
json envelope(std::string_view type, std::string_view rid) {
  json m = json::object();
  m["rid"] = rid;
  m["type"] = type;
  return m;
}

// Turns each row into a JSON array inside one outer array, copying its values; no rows give []
// rather than null.
json values_to_json(std::span<const std::vector<json>> recs) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(recs.size());
  for (const auto& rec : recs) out.push_back(json(rec));
  return out;
}

}  // namespace

AuthMessage AuthMessage::make(std::string rid, std::string device_id, std::string token,
                              std::int64_t client_time) {
  AuthMessage m;
  m.rid = std::move(rid);
  m.payload.device_id = std::move(device_id);
  m.payload.token = std::move(token);
  m.payload.client_time = client_time;
  return m;
}

json AuthMessage::to_json() const {
  json m = envelope(type, rid);
  // The assignment yields a reference to the member stored in m, so the writes through p land in
  // the message itself.
  json& p = m["payload"] = json::object();
  p["client_time"] = payload.client_time;
  p["device_id"] = payload.device_id;
  p["token"] = payload.token;
  return m;
}

VersionCheckMessage VersionCheckMessage::make(std::string rid) {
  VersionCheckMessage m;
  m.rid = std::move(rid);
  return m;
}

json VersionCheckMessage::to_json() const { return envelope(type, rid); }

// Does not set snapshot or snapshot_version; a caller that wants a snapshot pull fills them in
// before to_json.
PullChangesMessage PullChangesMessage::make(std::string rid, std::string table, std::int64_t schema,
                                            std::int64_t since, std::optional<std::int32_t> limit) {
  PullChangesMessage m;
  m.rid = std::move(rid);
  m.payload.table = std::move(table);
  m.payload.schema = schema;
  m.payload.since = since;
  m.payload.limit = limit;
  return m;
}

json PullChangesMessage::to_json() const {
  json m = envelope(type, rid);
  json& p = m["payload"] = json::object();
  // An absent limit is still sent, as null, whereas the snapshot members below are left out when
  // they do not apply.
  p["limit"] = payload.limit ? json(*payload.limit) : json(nullptr);
  p["schema"] = payload.schema;
  p["since"] = payload.since;
  if (payload.snapshot) {
    p["snapshot"] = true;
    // The snapshot version goes out only when a snapshot pull continues past zero: with since 500
    // and version 9 it is sent, with since 0 it is dropped even if set.
    if (payload.since > 0 && payload.snapshot_version) {
      p["snapshot_version"] = *payload.snapshot_version;
    }
  }
  p["table"] = payload.table;
  return m;
}

json PushChangesPayloadRef::to_json() const {
  json p = json::object();
  json k = json::array();
  for (const auto& key : keys) k.push_back(key);
  p["keys"] = std::move(k);
  p["recs"] = values_to_json(recs);
  p["schema"] = schema;
  p["table"] = table;
  return p;
}

json PushChangesPayload::to_json() const { return PushChangesPayloadRef::of(*this).to_json(); }

json push_changes_message(std::string_view rid, const PushChangesPayloadRef& payload) {
  json m = envelope("push_changes", rid);
  m["payload"] = payload.to_json();
  return m;
}

std::string ping_rid(std::int64_t now_ms) { return fmt::format("ping_{}", now_ms); }

json ping_message(std::int64_t now_ms) { return envelope("ping", ping_rid(now_ms)); }

Result<std::string> to_wire_text(const json& value) {
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns that into a serialization
    // error.
    return value.dump();
  } catch (const json::exception& e) {
    return fail(SyncError::serialization(e.what()));
  }
}

// Writes the text piece by piece, without first copying all rows into one JSON tree as to_json
// does. Members come out as table, schema, keys, recs, not sorted, so the bytes differ from a dump
// of to_json though the content is the same. Table "t", schema 2, keys id and n and one row 7,
// null give {"table":"t","schema":2,"keys":["id","n"],"recs":[[7,null]]}.
Result<std::string> push_payload_text(const PushChangesPayloadRef& payload) {
  try {
    std::string out = "{\"table\":";
    // Going through json adds the quotes and escapes the name.
    out += json(payload.table).dump();
    out += ",\"schema\":";
    out += std::to_string(payload.schema);
    out += ",\"keys\":[";
    for (std::size_t i = 0; i < payload.keys.size(); ++i) {
      if (i) out += ',';
      out += json(payload.keys[i]).dump();
    }
    out += "],\"recs\":[";
    for (std::size_t r = 0; r < payload.recs.size(); ++r) {
      if (r) out += ',';
      out += '[';
      const auto& rec = payload.recs[r];
      for (std::size_t i = 0; i < rec.size(); ++i) {
        if (i) out += ',';
        out += rec[i].dump();
      }
      out += ']';
    }
    out += "]}";
    return out;
  } catch (const json::exception& e) {
    return fail(SyncError::serialization(e.what()));
  }
}

}  // namespace vemo_sync_core
