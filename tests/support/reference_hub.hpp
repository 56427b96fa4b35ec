// A small hub that keeps real state, for testing the sync library against a peer that
// behaves like a server. It is the executable statement of what the client expects of its
// hub:
//
// - "auth" checks the device id and token against the registered devices: a good token of an
//   allowed device gets "auth_result" ok; an unknown device or a wrong token gets the error
//   "auth_failed"; a revoked device gets "device_revoked". Any other request before a good
//   "auth" gets "not_authenticated".
// - "version_check" answers every table's data version, schema version and dependencies.
// - "push_changes" applies each record by last-writer-wins on "_lww_ts": a record wins when
//   its time is later than the stored one, or equal and written by the same device or by a
//   device whose id sorts after the stored writer's. The first record that loses stops the
//   batch: it is reported as the conflict (the pushed values and the hub's winning values, in
//   the pushed column order without the reserved columns), the records after it are listed as
//   not processed, and "ok" is false. Every applied record takes the table's next data version;
//   a deletion (non-null "deleted_at") leaves a tombstone that later pulls hand on.
// - "pull_changes" pages through the rows whose version is above "since", oldest version
//   first, at most "limit" per page; a page's "version" is its last row's version, and the
//   table's data version on the last page ("complete"). A snapshot ("snapshot": true) pins the
//   table's version on its first page, hands out live rows only (and the deletions made after
//   the pin) and echoes the pin as "snapshot_version". An incremental pull from a position the
//   hub can no longer serve (below its tombstone horizon, see compact, or ahead of the table)
//   gets "stale_sync".
// - After a change, every other connected device gets "notify" with the table and its version.
// - Wrong schema versions get "schema_mismatch", unknown tables "table_not_found", a frame
//   above the size limit "message_too_large", and malformed requests "invalid_message".
// - Tests can inject an error code or a missing reply for the next requests of a kind.
//
// It listens on 127.0.0.1 (ws, or wss with a certificate from its own test CA) at the path
// "/sync", runs on its own thread, and can be stopped and started again on the same port with
// all its state kept, which cuts every link at once (or with its data forgotten or restored
// from a copy, as a hub that lost its state). All public members are thread-safe. The
// certificate for wss comes from TestPki (valid for "localhost" and 127.0.0.1).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick_test_support {

// One table the hub keeps. Its columns are learned from what is pushed or put.
struct HubTableConfig {
  std::string name;
  std::int64_t schema = 1;
  std::string primary_key = "id";
  std::vector<std::string> depends_on;
};

enum class DeviceAccess { kAllowed, kRevoked };

// One record as the hub holds it.
struct HubRow {
  nlohmann::json values = nlohmann::json::object();  // column name -> value, reserved excluded
  std::int64_t lww_ts = 0;
  std::string device_id;
  nlohmann::json deleted_at;  // null while the record lives
  std::int64_t version = 0;   // the table's data version when the record last changed

  bool deleted() const { return !deleted_at.is_null(); }
};

class ReferenceHub {
 public:
  struct Options {
    bool tls = false;
    // Frames longer than this are answered "message_too_large".
    std::size_t max_message_bytes = 16u << 20;
    // Keep every request received (see received); benchmarks turn it off.
    bool record_requests = true;
  };

  explicit ReferenceHub(std::vector<HubTableConfig> tables);
  ReferenceHub(std::vector<HubTableConfig> tables, Options options);
  ~ReferenceHub();
  ReferenceHub(const ReferenceHub&) = delete;
  ReferenceHub& operator=(const ReferenceHub&) = delete;

  // Listens on 127.0.0.1: on a free port the first time, on that same port afterwards.
  // Returns false (and stays stopped) when the port cannot be bound.
  [[nodiscard]] bool start();
  // Closes the listener and cuts every connection; the hub's data stays. Idempotent.
  void stop();
  bool running() const;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/sync", or "wss://127.0.0.1:<port>/sync" with TLS.
  std::string url() const;
  // The test CA that issued the hub's certificate (for "localhost" and 127.0.0.1), as PEM.
  // Empty without TLS.
  std::string ca_pem() const;

  // Devices. Revoking a device also cuts its open connections.
  void add_device(std::string device_id, std::string token,
                  DeviceAccess access = DeviceAccess::kAllowed);
  void set_device_access(const std::string& device_id, DeviceAccess access);
  // The offset sent with every accepted "auth" (none: the member is left out).
  void set_clock_offset(std::optional<std::int64_t> seconds);

  // The next `times` requests of `type` ("auth", "pull_changes", ...) get the error `code`,
  // or, with drop_next, no reply at all. Injections of one type are used in order.
  void fail_next(std::string type, std::string code, int times = 1);
  void drop_next(std::string type, int times = 1);

  // Writes a record as the hub's own change (device "hub" unless given): takes the next data
  // version and notifies every connected device. `values` must hold the primary key.
  void put_row(const std::string& table, nlohmann::json values, std::int64_t lww_ts,
               std::string device_id = "hub");
  void delete_row(const std::string& table, const std::string& id, std::int64_t lww_ts,
                  std::string device_id = "hub");
  // A stand-in to put among the values of put_row: pages carry `json_text` in its place, as
  // written (a value the client may not be able to hold, such as an integer of 400 digits).
  nlohmann::json raw_value(std::string json_text);
  // Forgets the tombstones; incremental pulls from below the current version become stale.
  void compact(const std::string& table);

  // The hub's data (every table's rows, tombstones and versions), as a backup would hold it;
  // devices, injections and the requests received are not part of it.
  struct DataCopy;
  std::shared_ptr<const DataCopy> copy_data() const;
  // Puts a copy back in place of the hub's data: a hub restored from an older backup. The
  // links stay; stop and start around it to model a restart.
  void restore_data(const DataCopy& copy);
  // Forgets every table's rows and versions: a hub that came back empty.
  void forget_data();

  std::int64_t data_version(const std::string& table) const;
  std::optional<HubRow> row(const std::string& table, const std::string& id) const;
  // Ids of the records that are not deleted, in id order.
  std::vector<std::string> live_ids(const std::string& table) const;
  // The requests received so far (every message but "ping"), oldest first, as parsed JSON.
  std::vector<nlohmann::json> received() const;
  // Open WebSocket connections.
  std::size_t connection_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick_test_support

// The name under which the first users of the hub know it.
namespace tarnwick_test = tarnwick_test_support;
