/*
 * Answers table-sync requests from connected devices out of in-memory tables, and lets a test
 * seed, break, rewind and inspect that data from its own thread. A frame arriving on a link goes
 * through on_text to HubState::handle, whose Outcome becomes a reply to the sender and, after an
 * applied push, a notice to the other authenticated devices. Links and the acceptor belong to the
 * hub's own thread, while the tables are shared with test threads under state_mutex. start and
 * stop may alternate: data, devices and port outlive a stop, connections do not.
 */
#include "tests/support/reference_hub.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/support/reference_hub_link.hpp"
#include "tests/support/test_pki.hpp"

namespace tarnwick_test_support {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using error_code = boost::system::error_code;
using reference_hub_detail::Link;
using reference_hub_detail::LinkHooks;
using reference_hub_detail::serve_link;

// ---------------------------------------------------------------------------------------------
// The hub's data and its answers to each request. No I/O here: the network part below feeds
// it one text frame at a time and sends back what it answers.

constexpr std::string_view kReserved[] = {"deleted_at", "device_id", "sync_version", "_lww_ts"};

// The hub keeps these four values in fields of their own, so learn, write and push filter them out
// of the ordinary columns. Letting one through would put the same name twice into page_keys.
bool is_reserved(std::string_view column) {
  for (std::string_view r : kReserved) {
    if (r == column) return true;
  }
  return false;
}

// A change that the other devices are told about.
struct Notice {
  std::string table;
  std::int64_t version = 0;
  std::string from_device;
};

// What handling one frame leads to. With both members empty the hub stays silent, which is how a
// dropped request looks to the client.
struct Outcome {
  std::optional<json> reply;
  std::optional<Notice> notice;
};

struct Device {
  std::string token;
  DeviceAccess access = DeviceAccess::kAllowed;
};

// One table's rows with an index by version. Each stored row has exactly one entry in by_version,
// under its latest version, and versions are not reused while data_version only counts up. Code
// that adds or removes a row must change both maps together, because pull looks up indexed ids
// with rows.at, which throws on a missing one.
struct TableState {
  HubTableConfig config;
  std::vector<std::string> columns;                // learned, first seen first; the key leads
  std::map<std::string, HubRow> rows;              // by record id
  std::map<std::int64_t, std::string> by_version;  // version -> record id, for paging
  std::int64_t data_version = 0;
  std::int64_t horizon = 0;  // tombstones older than this were forgotten

  // Columns are only ever appended, so a column first seen in a late write also shows up in pages
  // for older rows, where page_row fills it with null.
  void learn(const std::string& column) {
    if (is_reserved(column)) return;
    for (const auto& c : columns) {
      if (c == column) return;
    }
    columns.push_back(column);
  }

  // Stores a winning record under the next data version.
  std::int64_t write(const std::string& id, json values, std::int64_t lww_ts, std::string device_id,
                     json deleted_at) {
    // Creates the row when the id is new. Nothing is compared here: a caller that wants the later
    // writer to win has to ask incoming_wins first.
    HubRow& row = rows[id];
    // Versions start at 1, so 0 marks a row that was never written. Dropping the old index entry
    // makes a pull return a rewritten row once, at its newest position: writes to a, b, a take
    // versions 1, 2, 3 and leave 2 -> b and 3 -> a.
    if (row.version != 0) by_version.erase(row.version);
    // Merges instead of replacing: a column missing from the incoming values keeps what was
    // stored. The values must be a JSON object, since get_ref throws on another type.
    for (auto& [column, value] : values.get_ref<json::object_t&>()) {
      if (is_reserved(column)) continue;
      learn(column);
      row.values[column] = std::move(value);
    }
    // A delete arrives without values, so the key column is filled in from the id to keep the
    // tombstone identifiable in a page.
    if (!row.values.contains(config.primary_key)) row.values[config.primary_key] = id;
    row.lww_ts = lww_ts;
    row.device_id = std::move(device_id);
    row.deleted_at = std::move(deleted_at);
    row.version = ++data_version;
    by_version[row.version] = id;
    return row.version;
  }

  // The record as a page row: the learned columns, then the reserved ones.
  json page_row(const HubRow& row) const {
    // Must list its values in the order of page_keys, with the last four in the order of
    // kReserved, because receivers match values to keys by position alone.
    json out = json::array();
    for (const auto& c : columns) out.push_back(row.values.value(c, json()));
    out.push_back(row.deleted_at);
    out.push_back(row.device_id);
    out.push_back(row.version);
    out.push_back(row.lww_ts);
    return out;
  }

  json page_keys() const {
    json keys = columns;
    for (std::string_view r : kReserved) keys.push_back(std::string(r));
    return keys;
  }
};

// The later writer wins; on equal times the same device, or the device whose id sorts last.
bool incoming_wins(std::int64_t lww_ts, const std::string& device_id, const HubRow& stored) {
  // With a stored time of 100 from device "b", a write at 101 wins and one at 99 loses. At 100,
  // "a" loses while "b" and "c" win, so a device that repeats its own push is accepted again and
  // the row takes a new version.
  if (lww_ts != stored.lww_ts) return lww_ts > stored.lww_ts;
  return device_id >= stored.device_id;
}

// A missing member and one of another type both give nullopt, so callers need one check for both.
// The argument must be a JSON object.
std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // A value above the signed range would wrap to a negative number in the conversion below, so it
  // counts as absent.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  return it->get<std::int64_t>();
}

// A record id as text: strings as they are, integers in decimal.
std::optional<std::string> id_text(const json& value) {
  // The string "42" and the integer 42 become the same id and so name the same row. Fractions,
  // booleans and null are refused.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

// A your_schema value requires a table as well, since the required schema is read from it. Without
// a table the payload carries only the code.
json error_message(const std::string& rid, std::string_view code, const TableState* table = nullptr,
                   std::optional<std::int64_t> your_schema = std::nullopt) {
  json payload = {{"code", std::string(code)}};
  if (table != nullptr) payload["table"] = table->config.name;
  if (your_schema) {
    payload["your_schema"] = *your_schema;
    payload["required_schema"] = table->config.schema;
  }
  return {{"type", "error"}, {"rid", rid}, {"payload", payload}};
}

std::string dump(const json& message) {
  // Text that is not valid UTF-8 gets replacement characters here; the default handler would throw
  // on the hub's thread.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

class HubState {
 public:
  HubState(std::vector<HubTableConfig> configs, const ReferenceHub::Options& options)
      : options_(options) {
    for (auto& config : configs) {
      TableState table;
      // The key column is read before config is moved away, and it has to be first in the list. If
      // two configs share a name, emplace keeps the earlier one.
      table.columns.push_back(config.primary_key);
      table.config = std::move(config);
      tables_.emplace(table.config.name, std::move(table));
    }
  }

  // Answers one text frame of a connection.
  Outcome handle(Link& peer, std::string_view text) {
    // Malformed text yields a discarded value instead of an exception. It is not an object, so it
    // ends as invalid_message with an empty rid.
    const json message = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    const std::string rid =
        message.is_object() ? string_member(message, "rid").value_or("") : std::string();
    // Checked after parsing so that the refusal can still carry the request's rid and the client
    // can match it to what it sent.
    if (text.size() > options_.max_message_bytes) {
      return {error_message(rid, "message_too_large"), {}};
    }
    if (!message.is_object()) return {error_message(rid, "invalid_message"), {}};
    const auto type = string_member(message, "type");
    if (!type) return {error_message(rid, "invalid_message"), {}};
    // Pings are answered ahead of recording and injection, so keep-alive traffic neither shows up
    // in received nor uses up a failure queued for a test. They also need no login.
    if (*type == "ping") return {json{{"type", "pong"}, {"rid", rid}}, {}};
    // Recorded before the checks below, so requests that are later refused or dropped on purpose
    // are in the list too.
    if (options_.record_requests) received.push_back(message);
    if (!message.contains("rid") || !message["rid"].is_string()) {
      return {error_message(rid, "invalid_message"), {}};
    }

    // Comes before the login check and the real work: an injected failure leaves tables and login
    // state untouched, as if the request had never been carried out.
    if (auto injected = take_injection(*type)) {
      // The outer optional says that something was queued; an empty inner one means no reply at
      // all.
      if (!*injected) return {};
      return {error_message(rid, **injected, table_of(message)), {}};
    }

    // Static, so that the payload reference below stays valid when the message has none. The null
    // value then fails the object checks further down.
    static const json kNoPayload;
    const auto found = message.find("payload");
    const json& payload = found == message.end() ? kNoPayload : *found;
    if (*type == "auth") return {auth(peer, rid, payload), {}};
    if (*type != "version_check" && *type != "pull_changes" && *type != "push_changes") {
      return {error_message(rid, "unknown_message"), {}};
    }
    // An unknown type is reported before a missing login, and auth itself is handled above, as it
    // is what sets this flag.
    if (!peer.authenticated) return {error_message(rid, "not_authenticated"), {}};
    if (*type == "version_check") return {versions(rid), {}};
    if (!payload.is_object()) return {error_message(rid, "invalid_message"), {}};
    if (*type == "pull_changes") return {pull(rid, payload), {}};
    return push(peer, rid, payload);
  }

  std::map<std::string, Device> devices;
  std::optional<std::int64_t> clock_offset;
  // A stand-in's text as the JSON writer writes it -> the raw text sent in its place.
  std::vector<std::pair<std::string, std::string>> raw_values;

  // A reply as sent: the JSON text with every stand-in replaced by its raw text.
  std::string render(const json& message) const {
    std::string text = dump(message);
    for (const auto& [stand_in, raw] : raw_values) {
      // The search resumes behind the inserted text, so raw text that happens to contain its own
      // marker is not expanded again and the loop ends.
      for (auto at = text.find(stand_in); at != std::string::npos;
           at = text.find(stand_in, at + raw.size())) {
        text.replace(at, stand_in.size(), raw);
      }
    }
    return text;
  }
  std::map<std::string, std::deque<std::optional<std::string>>> injections;
  std::vector<json> received;  // the requests, when options ask for them

  // The pointer refers into the map, so it is good only while state_mutex is held: set_tables
  // replaces the whole map. An unknown name gives null.
  TableState* table(const std::string& name) {
    auto it = tables_.find(name);
    return it == tables_.end() ? nullptr : &it->second;
  }

  const std::map<std::string, TableState>& tables() const { return tables_; }
  void set_tables(std::map<std::string, TableState> tables) { tables_ = std::move(tables); }

 private:
  // Takes the oldest queued entry for this request type. The outer nullopt means nothing is queued
  // and the request is handled normally.
  std::optional<std::optional<std::string>> take_injection(const std::string& type) {
    auto it = injections.find(type);
    if (it == injections.end() || it->second.empty()) return std::nullopt;
    auto next = std::move(it->second.front());
    it->second.pop_front();
    return next;
  }

  TableState* table_of(const json& message) {
    const auto found = message.find("payload");
    if (found == message.end() || !found->is_object()) return nullptr;
    const json& payload = *found;
    const auto name = string_member(payload, "table");
    return name ? table(*name) : nullptr;
  }

  json auth(Link& peer, const std::string& rid, const json& payload) {
    // Cleared first, so a failed second auth on an open link also ends the login it had.
    peer.authenticated = false;
    const auto device_id = payload.is_object() ? string_member(payload, "device_id") : std::nullopt;
    const auto token = payload.is_object() ? string_member(payload, "token") : std::nullopt;
    if (!device_id || !token) return error_message(rid, "invalid_message");
    auto it = devices.find(*device_id);
    if (it == devices.end()) return error_message(rid, "auth_failed");
    // Revocation is reported before the token is compared, so a revoked device hears
    // device_revoked even with a wrong token. An unknown device and a wrong token share one code.
    if (it->second.access == DeviceAccess::kRevoked) return error_message(rid, "device_revoked");
    if (it->second.token != *token) return error_message(rid, "auth_failed");
    peer.authenticated = true;
    peer.device_id = *device_id;
    json result = {{"ok", true}};
    if (clock_offset) result["clock_offset_seconds"] = *clock_offset;
    return {{"type", "auth_result"}, {"rid", rid}, {"payload", result}};
  }

  json versions(const std::string& rid) {
    // Starts as an object so that a hub without tables reports {} and not null.
    json tables = json::object();
    for (const auto& [name, t] : tables_) {
      tables[name] = {{"data", t.data_version},
                      {"schema", t.config.schema},
                      {"depends_on", t.config.depends_on}};
    }
    return {{"type", "versions"}, {"rid", rid}, {"payload", {{"tables", tables}}}};
  }

  // Looks up the request's table and checks its schema; sets `error` when it does not fit.
  TableState* checked_table(const std::string& rid, const json& payload, json& error) {
    const auto name = string_member(payload, "table");
    const auto schema = integer_member(payload, "schema");
    if (!name || !schema) {
      error = error_message(rid, "invalid_message");
      return nullptr;
    }
    TableState* t = table(*name);
    if (t == nullptr) {
      error = error_message(rid, "table_not_found");
      // There is no TableState to take the name from, so the requested name is added by hand.
      error["payload"]["table"] = *name;
      return nullptr;
    }
    if (*schema != t->config.schema) {
      error = error_message(rid, "schema_mismatch", t, *schema);
      return nullptr;
    }
    return t;
  }

  json pull(const std::string& rid, const json& payload) {
    json error;
    TableState* t = checked_table(rid, payload, error);
    if (t == nullptr) return error;
    const auto since = integer_member(payload, "since");
    const json limit_value = payload.value("limit", json());
    const auto limit = integer_member(payload, "limit");
    // An absent or null limit means no limit, while zero, a negative number or another type is
    // refused. The raw value is fetched separately because integer_member cannot tell absent from
    // wrong.
    if (!since || *since < 0 || !(limit_value.is_null() || (limit && *limit > 0))) {
      return error_message(rid, "invalid_message", t);
    }
    const bool snapshot = payload.value("snapshot", json(false)) == json(true);

    // A snapshot pins the table's version on its first page; later pages echo the pin.
    std::int64_t pin = t->data_version;
    if (snapshot && *since > 0) {
      // A later page that leaves out the pin is treated as pinned at its own position.
      pin = integer_member(payload, "snapshot_version").value_or(*since);
    }
    // Positions the hub cannot serve: ahead of the table, or (outside a fresh snapshot) from
    // before the tombstone horizon, whose deletions are gone.
    bool stale = *since > t->data_version || pin > t->data_version;
    // With a horizon of 10, a plain pull from 7 is stale and one from 10 is served; a pull from 0
    // passes because it has no earlier rows to delete. A snapshot page is judged by its pin:
    // position 5 with pin 12 goes on, but a compaction at 15 in between makes it stale.
    if (*since > 0) stale = stale || (snapshot ? pin : *since) < t->horizon;
    if (stale) return error_message(rid, "stale_sync", t);

    json recs = json::array();
    std::int64_t last = *since;
    bool complete = true;
    for (auto it = t->by_version.upper_bound(*since); it != t->by_version.end(); ++it) {
      const HubRow& row = t->rows.at(it->second);
      // A receiver starting from nothing has no use for rows deleted before the snapshot began.
      // Tombstones above the pin are sent, since an earlier page may already have delivered the
      // live row.
      if (snapshot && row.deleted() && row.version <= pin) continue;
      // Tested only when another row is due, so a page that exactly uses up the rows is complete.
      // With versions 1, 2, 3 and a limit of 2, the first page ends at 2, incomplete; the next,
      // from 2, holds row 3 and is complete. Skipped tombstones do not count.
      if (limit && static_cast<std::int64_t>(recs.size()) == *limit) {
        complete = false;
        break;
      }
      recs.push_back(t->page_row(row));
      last = row.version;
    }
    // A complete page reports the table's own version, which carries the client past tombstones
    // skipped at the end. An incomplete one reports its last row, the position to ask from next.
    json page = {{"table", t->config.name},
                 {"snapshot", snapshot},
                 {"keys", t->page_keys()},
                 {"recs", std::move(recs)},
                 {"version", complete ? t->data_version : last},
                 {"complete", complete}};
    if (snapshot) page["snapshot_version"] = pin;
    return {{"type", "changes"}, {"rid", rid}, {"payload", std::move(page)}};
  }

  Outcome push(const Link& peer, const std::string& rid, const json& payload) {
    json error;
    TableState* t = checked_table(rid, payload, error);
    if (t == nullptr) return {error, {}};
    // The frame is read in place: a batch of 50 wide records is large, and copying it per
    // request would make the hub, not the client, the measure of a push.
    static const json kAbsent;
    const auto keys_at = payload.find("keys");
    const auto recs_at = payload.find("recs");
    const json& keys = keys_at == payload.end() ? kAbsent : *keys_at;
    const json& recs = recs_at == payload.end() ? kAbsent : *recs_at;
    auto position = [&](std::string_view name) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].is_string() && keys[i].get_ref<const std::string&>() == name) return i;
      }
      return std::nullopt;
    };
    // The whole frame is checked before the first write, so a malformed record anywhere in it
    // leaves the table unchanged. The key and _lww_ts columns are required, deleted_at is
    // optional, and each record must be as long as keys because values are matched by position.
    bool valid = keys.is_array() && recs.is_array();
    for (std::size_t i = 0; valid && i < keys.size(); ++i) valid = keys[i].is_string();
    const auto pk = valid ? position(t->config.primary_key) : std::nullopt;
    const auto lww = valid ? position("_lww_ts") : std::nullopt;
    const auto deleted_at = valid ? position("deleted_at") : std::nullopt;
    valid = valid && pk && lww;
    for (std::size_t i = 0; valid && i < recs.size(); ++i) {
      const json& rec = recs[i];
      valid = rec.is_array() && rec.size() == keys.size() && id_text(rec[*pk]) &&
              rec[*lww].is_number_integer();
    }
    if (!valid) return {error_message(rid, "invalid_message", t), {}};

    json applied = json::array();
    json not_processed = json::array();
    json conflict;  // null: none
    for (const json& rec : recs) {
      const std::string id = *id_text(rec[*pk]);
      // The first conflict ends the writing, but records before it stay applied. If b loses in a
      // push of a, b, c, the reply has applied [a], the conflict for b, not_processed [c] and ok
      // false.
      if (!conflict.is_null()) {
        not_processed.push_back(id);
        continue;
      }
      const std::int64_t lww_ts = rec[*lww].get<std::int64_t>();
      auto stored = t->rows.find(id);
      if (stored != t->rows.end() && !incoming_wins(lww_ts, peer.device_id, stored->second)) {
        const HubRow& winner = stored->second;
        json data = json::array();  // the pushed values without the reserved columns
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (!is_reserved(keys[i].get_ref<const std::string&>())) data.push_back(rec[i]);
        }
        json winning_data;
        // A deleted winner has null data. Otherwise its values follow the pushed key order without
        // the reserved columns, so both sides of the conflict line up by position.
        if (!winner.deleted()) {
          winning_data = json::array();
          for (const auto& key : keys) {
            if (!is_reserved(key.get_ref<const std::string&>())) {
              winning_data.push_back(winner.values.value(key.get<std::string>(), json()));
            }
          }
        }
        conflict = {
            {"record_id", id},
            {"your_version", {{"data", data}, {"device_id", peer.device_id}, {"version", nullptr}}},
            {"winning_version",
             {{"data", winning_data},
              {"device_id", winner.device_id},
              {"version", winner.version}}}};
        continue;
      }
      json values = json::object();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& column = keys[i].get_ref<const std::string&>();
        if (!is_reserved(column)) values[column] = rec[i];
      }
      // The writer is the logged-in device, whatever device_id column the record carried. Without
      // a deleted_at column the record is stored with a null mark.
      t->write(id, std::move(values), lww_ts, peer.device_id,
               deleted_at ? rec[*deleted_at] : json());
      applied.push_back(id);
    }
    Outcome out;
    out.reply = {{"type", "push_result"},
                 {"rid", rid},
                 {"payload",
                  {{"ok", conflict.is_null()},
                   {"applied", applied},
                   {"conflict", conflict},
                   {"not_processed", not_processed},
                   {"hub_data_version", t->data_version}}}};
    // One notice covers the whole batch and carries the final version. It goes out even when a
    // later record conflicted, because the applied ones are there to be pulled.
    if (!applied.empty()) out.notice = Notice{t->config.name, t->data_version, peer.device_id};
    return out;
  }

  ReferenceHub::Options options_;
  std::map<std::string, TableState> tables_;
};

}  // namespace

// Joins HubState to the network. The hooks and posted handlers capture this object's address, so
// it has to stay in place, which the owning unique_ptr ensures.
struct ReferenceHub::Impl {
  Impl(std::vector<HubTableConfig> tables, Options opts)
      : options(opts), state(std::move(tables), opts) {
    if (options.tls) {
      const CertAndKey& server = TestPki::instance().server(TestCert::Valid);
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(server.cert_pem));
      tls->use_private_key(asio::buffer(server.key_pem), ssl::context::pem);
    }
    hooks.opened = [this](std::shared_ptr<Link> link) {
      links.push_back(std::move(link));
      ++connections;
    };
    hooks.text = [this](Link& link, std::string text) { on_text(link, text); };
    hooks.closed = [this](Link& link) {
      // Removes the hub's own reference to the link. The count is kept apart from links because
      // other threads read it.
      std::erase_if(links, [&](const auto& l) { return l.get() == &link; });
      --connections;
    };
  }

  const Options options;
  std::optional<ssl::context> tls;  // fixed after construction
  LinkHooks hooks;                  // fixed after construction

  mutable std::mutex state_mutex;
  HubState state;  // guarded by state_mutex

  // stop holds this mutex while it waits for the hub's thread, so code running on that thread must
  // not take it, or the two would wait for each other.
  mutable std::mutex lifecycle_mutex;
  std::unique_ptr<asio::io_context> io;  // guarded by lifecycle_mutex; null while stopped
  std::thread thread;                    // guarded by lifecycle_mutex
  std::future<void> finished;            // guarded by lifecycle_mutex: the loop has returned
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::size_t> connections{0};

  // The hub's thread only (and the stopping thread once that has ended).
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::shared_ptr<Link>> links;

  // Runs `f` on the hub's thread when the hub is running.
  template <class F>
  void post(F f) {
    // Holding the mutex keeps io alive during the call. On a stopped hub the function is
    // discarded, not kept for the next start.
    std::lock_guard lock(lifecycle_mutex);
    if (io) asio::post(*io, std::move(f));
  }

  // Keeps one accept pending and renews it after each connection. The pending accept also gives
  // the loop work while no device is connected.
  void accept_next() {
    acceptor->async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;  // the listener was closed
      serve_link(std::move(socket), tls ? &*tls : nullptr, hooks);
      accept_next();
    });
  }

  void broadcast(const Notice& notice) {
    const std::string text = dump(
        {{"type", "notify"}, {"payload", {{"table", notice.table}, {"version", notice.version}}}});
    for (const auto& link : links) {
      // Skips every link of the device that made the change, not just the one it arrived on, and
      // links that have not logged in.
      if (link->authenticated && link->device_id != notice.from_device) link->send(text);
    }
  }

  void on_text(Link& link, std::string_view text) {
    Outcome out;
    std::string reply;
    {
      // Rendering stays under the lock because it reads raw_values, which a test thread may be
      // extending. Sending needs no shared data and happens after the release, with the reply
      // ahead of the notices.
      std::lock_guard lock(state_mutex);
      out = state.handle(link, text);
      if (out.reply) reply = state.render(*out.reply);
    }
    if (out.reply) link.send(std::move(reply));
    if (out.notice) broadcast(*out.notice);
  }
};

ReferenceHub::ReferenceHub(std::vector<HubTableConfig> tables)
    : ReferenceHub(std::move(tables), Options{}) {}

ReferenceHub::ReferenceHub(std::vector<HubTableConfig> tables, Options options)
    : impl_(std::make_unique<Impl>(std::move(tables), options)) {}

ReferenceHub::~ReferenceHub() { stop(); }

bool ReferenceHub::start() {
  std::lock_guard lock(impl_->lifecycle_mutex);
  // Starting a running hub changes nothing and counts as success.
  if (impl_->io) return true;
  auto io = std::make_unique<asio::io_context>();
  tcp::acceptor acceptor(*io);
  // Port 0 on the first start lets the system choose. The chosen port is stored below and bound
  // again on a restart, so a client can reconnect to the same url.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->port.load());
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restart bind the port again while closed connections of the previous run are still in
  // the system's wait state.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  impl_->port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->io = std::move(io);
  // Has to come before the thread starts: run returns at once when the loop has no work.
  impl_->accept_next();
  std::promise<void> finished;
  // The future exists because a thread's join has no time limit; stop waits on it for a bounded
  // time first.
  impl_->finished = finished.get_future();
  impl_->thread = std::thread([io = impl_->io.get(), done = std::move(finished)]() mutable {
    io->run();
    done.set_value();
  });
  return true;
}

void ReferenceHub::stop() {
  std::lock_guard lock(impl_->lifecycle_mutex);
  if (!impl_->io) return;
  std::promise<void> cut;
  // The acceptor and links may be touched only on the hub's thread, so closing them is posted
  // there. Capturing cut by reference works because stop waits for it before returning; for the
  // same reason stop must not be called from the hub's thread.
  asio::post(*impl_->io, [impl = impl_.get(), &cut] {
    error_code ignored;
    impl->acceptor->close(ignored);
    for (const auto& link : impl->links) link->cut();
    cut.set_value();
  });
  cut.get_future().wait();
  // Every socket is closed, so the loop runs out of work; stop it anyway should it linger.
  if (impl_->finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    impl_->io->stop();
  }
  impl_->thread.join();
  // With the thread joined, this thread may touch the links and the acceptor. Both go before the
  // io_context, which their sockets depend on.
  impl_->links.clear();
  impl_->acceptor.reset();
  impl_->io.reset();
  // Links whose closed hook did not run before the loop ended would otherwise stay counted.
  impl_->connections = 0;
}

bool ReferenceHub::running() const {
  std::lock_guard lock(impl_->lifecycle_mutex);
  return impl_->io != nullptr;
}

std::uint16_t ReferenceHub::port() const { return impl_->port; }

std::string ReferenceHub::url() const {
  // The port reads 0 until the first successful start and stays the same across later restarts.
  return (impl_->options.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") +
         std::to_string(impl_->port.load()) + "/sync";
}

std::string ReferenceHub::ca_pem() const {
  return impl_->options.tls ? TestPki::instance().ca_pem() : std::string();
}

void ReferenceHub::add_device(std::string device_id, std::string token, DeviceAccess access) {
  std::lock_guard lock(impl_->state_mutex);
  // Replaces an existing entry. The token and access are read only during auth, so links already
  // logged in carry on.
  impl_->state.devices[std::move(device_id)] = Device{std::move(token), access};
}

void ReferenceHub::set_device_access(const std::string& device_id, DeviceAccess access) {
  {
    std::lock_guard lock(impl_->state_mutex);
    impl_->state.devices[device_id].access = access;
  }
  // The new access is stored before the links are cut, so a device that reconnects at once is
  // already refused. Other changes of access leave open links alone.
  if (access == DeviceAccess::kRevoked) {
    impl_->post([impl = impl_.get(), device_id] {
      for (const auto& link : impl->links) {
        if (link->device_id == device_id) link->cut();
      }
    });
  }
}

void ReferenceHub::set_clock_offset(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(impl_->state_mutex);
  // Only reported in auth_result, and left out when empty; the hub compares write times as they
  // come.
  impl_->state.clock_offset = seconds;
}

void ReferenceHub::fail_next(std::string type, std::string code, int times) {
  std::lock_guard lock(impl_->state_mutex);
  // Shares one queue per request type with drop_next, used up in call order: two failures followed
  // by one drop give two errors, then silence, then normal handling.
  auto& queue = impl_->state.injections[std::move(type)];
  for (int i = 0; i < times; ++i) queue.push_back(code);
}

void ReferenceHub::drop_next(std::string type, int times) {
  std::lock_guard lock(impl_->state_mutex);
  auto& queue = impl_->state.injections[std::move(type)];
  for (int i = 0; i < times; ++i) queue.push_back(std::nullopt);
}

void ReferenceHub::put_row(const std::string& table, nlohmann::json values, std::int64_t lww_ts,
                           std::string device_id) {
  Notice notice;
  {
    std::lock_guard lock(impl_->state_mutex);
    TableState* t = impl_->state.table(table);
    // An unknown table, values that are not an object, or a missing or unusable key leave the data
    // as it was and send no notice.
    if (t == nullptr || !values.is_object()) return;
    const auto id = id_text(values.value(t->config.primary_key, json()));
    if (!id) return;
    // Written without asking incoming_wins, so a test can also put an older time over a newer one.
    // The named device counts as the writer and gets no notice of it.
    notice = {table, t->write(*id, std::move(values), lww_ts, device_id, json()), device_id};
  }
  // Posted after state_mutex is released. Holding it here could deadlock with stop: this thread
  // would wait for lifecycle_mutex, stop for the hub's thread, and the hub's thread for
  // state_mutex.
  impl_->post([impl = impl_.get(), notice] { impl->broadcast(notice); });
}

void ReferenceHub::delete_row(const std::string& table, const std::string& id, std::int64_t lww_ts,
                              std::string device_id) {
  Notice notice;
  {
    std::lock_guard lock(impl_->state_mutex);
    TableState* t = impl_->state.table(table);
    if (t == nullptr) return;
    // The delete time doubles as the deleted_at mark. Earlier column values stay on the tombstone,
    // and an id never seen before gets a tombstone of its own.
    notice = {table, t->write(id, json::object(), lww_ts, device_id, lww_ts), device_id};
  }
  impl_->post([impl = impl_.get(), notice] { impl->broadcast(notice); });
}

nlohmann::json ReferenceHub::raw_value(std::string json_text) {
  std::lock_guard lock(impl_->state_mutex);
  auto& raws = impl_->state.raw_values;
  const std::string stand_in = "\x01raw value " + std::to_string(raws.size()) + "\x01";
  // The key is the marker as it looks once written, with its quotes and escapes, so render
  // replaces the quotes too and the raw text stands as a bare JSON value. The running number keeps
  // markers distinct, and the closing quote keeps 1 from matching inside 10.
  raws.emplace_back(dump(json(stand_in)), std::move(json_text));
  return stand_in;
}

void ReferenceHub::compact(const std::string& table) {
  std::lock_guard lock(impl_->state_mutex);
  TableState* t = impl_->state.table(table);
  if (t == nullptr) return;
  std::erase_if(t->rows, [t](const auto& entry) {
    if (!entry.second.deleted()) return false;
    // The index entry goes with the row; a leftover one would make the next pull throw.
    t->by_version.erase(entry.second.version);
    return true;
  });
  // data_version itself does not move. Clients that had read up to it go on as before, while those
  // further behind get stale_sync and have to start over.
  t->horizon = t->data_version;
}

// Holds the tables with their version counters and horizons. Devices, queued failures and recorded
// requests are not part of it.
struct ReferenceHub::DataCopy {
  std::map<std::string, TableState> tables;
};

std::shared_ptr<const ReferenceHub::DataCopy> ReferenceHub::copy_data() const {
  std::lock_guard lock(impl_->state_mutex);
  return std::make_shared<const DataCopy>(DataCopy{impl_->state.tables()});
}

void ReferenceHub::restore_data(const DataCopy& copy) {
  std::lock_guard lock(impl_->state_mutex);
  // Versions go back with the rows and no notice is sent. A client that had read beyond the
  // restored version gets stale_sync on its next pull.
  impl_->state.set_tables(copy.tables);
}

void ReferenceHub::forget_data() {
  std::lock_guard lock(impl_->state_mutex);
  std::map<std::string, TableState> empty;
  for (const auto& [name, t] : impl_->state.tables()) {
    // Keeps only the configuration, so versions count from 0 again and columns are learned anew. A
    // client that had read up to 5 gets stale_sync from the emptied table.
    TableState fresh;
    fresh.config = t.config;
    fresh.columns.push_back(t.config.primary_key);
    empty.emplace(name, std::move(fresh));
  }
  impl_->state.set_tables(std::move(empty));
}

std::int64_t ReferenceHub::data_version(const std::string& table) const {
  std::lock_guard lock(impl_->state_mutex);
  const TableState* t = impl_->state.table(table);
  // An unknown table and one never written to both give 0.
  return t == nullptr ? 0 : t->data_version;
}

std::optional<HubRow> ReferenceHub::row(const std::string& table, const std::string& id) const {
  std::lock_guard lock(impl_->state_mutex);
  const TableState* t = impl_->state.table(table);
  if (t == nullptr) return std::nullopt;
  auto it = t->rows.find(id);
  if (it == t->rows.end()) return std::nullopt;
  // Returns a copy, tombstones included, so the result stays valid after the lock is released.
  return it->second;
}

std::vector<std::string> ReferenceHub::live_ids(const std::string& table) const {
  std::lock_guard lock(impl_->state_mutex);
  std::vector<std::string> ids;
  if (const TableState* t = impl_->state.table(table)) {
    // Ids come in the map's text order, so "10" precedes "9".
    for (const auto& [id, r] : t->rows) {
      if (!r.deleted()) ids.push_back(id);
    }
  }
  return ids;
}

std::vector<nlohmann::json> ReferenceHub::received() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->state.received;
}

std::size_t ReferenceHub::connection_count() const { return impl_->connections; }

}  // namespace tarnwick_test_support
