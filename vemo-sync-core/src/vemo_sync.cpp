/*
 * Assembles the sync client and prepares its database. VemoSyncBuilder::build checks the required
 * parts, dials the hub if no transport was given, and wires one engine into both the runner and
 * the client. It calls neither init nor start: the owner runs init first, so that the tables,
 * repaired time stamps and capture triggers are in place, and then start. The engine holds the
 * table list that the repair and the capture setup work from.
 */
#include "vemo-sync-core/src/vemo_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "vemo-sync-core/src/engine/bookkeeping.hpp"
#include "vemo-sync-core/src/base/logging.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"
#include "vemo-sync-core/src/base/validation.hpp"

namespace vemo_sync_core {
namespace asio = boost::asio;

namespace {

// The rewrite of a millisecond count into the text shape of the table's existing values
// (one of them sampled); whole-second "Z" text when nothing tells otherwise.
std::string_view rewrite_expression(const Result<std::optional<Row>>& sample) {
  static constexpr std::string_view kZulu =
      "strftime('%Y-%m-%dT%H:%M:%SZ', CAST(updated_at AS INTEGER) / 1000, 'unixepoch')";
  // A failed or empty sample does not stop the repair; it only means the default shape is used.
  if (!sample || !*sample || (*sample)->empty()) return kZulu;
  const std::string* text = (**sample)[0].as_text();
  if (text == nullptr || text->empty()) return kZulu;
  // A fraction calls for %f, which prints milliseconds and needs the division done in REAL. For
  // 1700000000123 that gives 2023-11-14T22:13:20.123Z, while the integer division used with %S
  // gives 2023-11-14T22:13:20Z.
  const bool fraction = text->find('.') != std::string::npos;
  if (text->find("+00:00") != std::string::npos) {
    return fraction ? "strftime('%Y-%m-%dT%H:%M:%f+00:00', CAST(updated_at AS REAL) / 1000.0, "
                      "'unixepoch')"
                    : "strftime('%Y-%m-%dT%H:%M:%S+00:00', CAST(updated_at AS INTEGER) / 1000, "
                      "'unixepoch')";
  }
  if (text->ends_with('Z')) {
    return fraction ? "strftime('%Y-%m-%dT%H:%M:%fZ', CAST(updated_at AS REAL) / 1000.0, "
                      "'unixepoch')"
                    : kZulu;
  }
  // Reached only by text with neither "+00:00" nor a final Z, such as the "2023-11-14 22:13:20"
  // that SQLite's own datetime() writes.
  if (text->find(' ') != std::string::npos) {
    return "strftime('%Y-%m-%d %H:%M:%S', CAST(updated_at AS INTEGER) / 1000, 'unixepoch')";
  }
  return kZulu;
}

Result<void> repair_tables(SyncDb& tx, const std::vector<TableConfig>& tables) {
  for (const auto& table : tables) {
    // The name is pasted into the SQL below, so it is checked before any use. One refused name
    // ends the whole repair, not just this table's part.
    if (auto valid = validation::check_table_name(table.name); !valid) return valid;
    auto columns = tx.table_columns(table.name);
    if (!columns) return fail(std::move(columns.error()));
    if (std::find(columns->begin(), columns->end(), "updated_at") == columns->end()) continue;
    // The pattern matches values with at least one non-digit, so the sample is a formatted time
    // and not one of the bare numbers to be rewritten.
    const auto sample = tx.query_one_values(
        fmt::format("SELECT updated_at FROM {} WHERE updated_at IS NOT NULL AND updated_at "
                    "GLOB '*[^0-9]*' LIMIT 1",
                    table.name),
        {});
    // Only values made purely of digits and above 100000000000 are touched. As milliseconds that
    // bound lies in 1973, as seconds beyond the year 5000, so 1700000000 is left as seconds and
    // 1700000000000 is rewritten. The new text contains dashes and no longer matches, which makes
    // a second run harmless.
    const auto rewrite = fmt::format(
        "UPDATE {} SET updated_at = {} WHERE updated_at NOT GLOB '*[^0-9]*' AND "
        "CAST(updated_at AS INTEGER) > 100000000000",
        table.name, rewrite_expression(sample));
    if (auto done = tx.execute(rewrite); !done) return done;
  }
  return {};
}

}  // namespace

// ---- VemoSync ---------------------------------------------------------------------------

VemoSync::VemoSync(std::shared_ptr<SyncEngine> engine, std::shared_ptr<SyncDb> db,
                   std::unique_ptr<SyncRunner> runner)
    : engine_(std::move(engine)), db_(std::move(db)), runner_(std::move(runner)) {}

Result<void> VemoSync::init() {
  // Comes first because the repair reads its marker and the capture switch from vemosync_meta. The
  // three steps share no transaction.
  if (auto r = create_bookkeeping(*db_, engine_->device_id()); !r) return r;
  if (auto r = migrate_corrupted_timestamps(); !r) return r;
  return install_capture(*db_, engine_->tables());
}

Result<void> VemoSync::migrate_corrupted_timestamps() {
  // A failing marker query is no answer: the repair runs.
  const auto marker =
      db_->query_one_values("SELECT value FROM vemosync_meta WHERE key = 'migration_lww_v1'", {});
  // Only the exact text "done" skips the repair; a missing row, a NULL or any other value lets it
  // run.
  if (marker && *marker && !(*marker)->empty()) {
    const std::string* value = (**marker)[0].as_text();
    if (value != nullptr && *value == "done") return {};
  }

  // Capture goes off and on again inside the transaction: a failure rolls both back,
  // and no local write can land between them unqueued.
  const std::vector<TableConfig>& tables = engine_->tables();
  auto repaired = db_->with_transaction([&tables](SyncDb& tx) -> Result<void> {
    if (auto off = tx.execute(sql::queries::disable_triggers()); !off) return off;
    // The result is held back instead of returned at once, so that capture is switched on again
    // before a failure leaves the lambda.
    auto rewritten = repair_tables(tx, tables);
    auto on = tx.execute(sql::queries::enable_triggers());
    if (!rewritten) {
      if (!on) {
        logging::error(kVemoSyncLogTarget,
                       fmt::format("Migration failed: {}. Also failed to re-enable triggers: {}",
                                   rewritten.error().debug_string(), on.error().debug_string()));
      }
      // The rewrite's error is the one returned, as the cause; a failure to switch capture on
      // again is only logged. If the rewrite succeeded, the result of switching on decides whether
      // the transaction stands.
      return rewritten;
    }
    return on;
  });
  if (!repaired) return repaired;

  // Written only after the transaction has succeeded, so a failed repair is tried again at the
  // next init. Failing to write it does not fail the call.
  if (auto marked = db_->execute(
          "INSERT OR REPLACE INTO vemosync_meta (key, value) VALUES ('migration_lww_v1', 'done')");
      !marked) {
    // The repair runs again at the next init, harmlessly.
    logging::error(kVemoSyncLogTarget, fmt::format("Failed to mark migration as done: {}",
                                                   marked.error().debug_string()));
  }
  return {};
}

asio::awaitable<void> VemoSync::start() {
  // Without a runner this completes at once and nothing is started; stop and request_sync do
  // nothing in that case too.
  if (runner_) co_await runner_->start();
}

asio::awaitable<void> VemoSync::stop() {
  if (runner_) co_await runner_->stop();
}

void VemoSync::request_sync() {
  if (runner_) runner_->request_sync();
}

bool VemoSync::is_running() const { return runner_ && runner_->is_running(); }

// Unlike the runner, the engine is used without a null check, so a client has to be constructed
// with one.
SyncState VemoSync::state() const { return engine_->get_state(); }

// ---- VemoSyncBuilder --------------------------------------------------------------------

VemoSyncBuilder VemoSyncBuilder::config(SyncConfig config) && {
  // A repeated call replaces the earlier value, as in the other setters except table. The returned
  // builder takes over the contents, so a chain must go on from the result and not from the old
  // object.
  config_ = config;
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::table(TableConfig table) && {
  // Tables add up over repeated calls and keep their order; duplicates are not filtered out.
  tables_.push_back(std::move(table));
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::device_id(std::string device_id) && {
  device_id_ = std::move(device_id);
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::token(SecretText token) && {
  token_ = std::move(token);
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::hub_url(std::string url) && {
  hub_url_ = std::move(url);
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::ws_config(WsClientConfig config) && {
  ws_config_ = std::move(config);
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::database(std::shared_ptr<SyncDb> db) && {
  db_ = std::move(db);
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::on_conflict(ConflictCallback callback) && {
  on_conflict_ = std::move(callback);
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::on_state_change(StateCallback callback) && {
  on_state_change_ = std::move(callback);
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::transport(std::shared_ptr<SyncTransport> transport) && {
  transport_ = std::move(transport);
  return std::move(*this);
}
VemoSyncBuilder VemoSyncBuilder::runner_timing(RunnerTiming timing) && {
  runner_timing_ = std::move(timing);
  return std::move(*this);
}

asio::awaitable<Result<VemoSync>> VemoSyncBuilder::build() && {
  // These checks come before the dial, so a builder that lacks one of these parts fails without
  // opening a connection.
  if (!db_) co_return fail(SyncError::protocol("Database is required"));
  if (!device_id_) co_return fail(SyncError::protocol("Device ID is required"));
  if (!token_) co_return fail(SyncError::protocol("Token is required"));

  // A transport supplied by the caller takes precedence: hub_url and ws_config are then ignored,
  // and hub_url is not required.
  std::shared_ptr<SyncTransport> transport = std::move(transport_);
  if (!transport) {
    if (!hub_url_) co_return fail(SyncError::protocol("Hub URL is required"));
    // The address carries the device id; the token travels only in "auth".
    // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
    WsClientConfig ws_config = ws_config_.value_or(WsClientConfig{});
    std::string device = *device_id_;
    std::string url = *hub_url_;
    std::optional<std::string> query_token = *device_id_;
    auto dial = WsClient::connect_with_config(std::move(device), std::move(url),
                                              std::move(query_token), std::move(ws_config));
    auto dialled = co_await std::move(dial);
    if (!dialled) co_return fail(std::move(dialled.error()));
    transport = std::move(*dialled);
  }

  // Engine and runner get the same settings, with the library defaults standing in when none were
  // given.
  const SyncConfig settings = config_.value_or(SyncConfig::library_defaults());
  // Token and tables are moved out, as the builder is used up here, but db_ is copied because the
  // client below needs it as well.
  auto engine = SyncEngine::make(db_, std::move(transport), settings, *device_id_,
                                 std::move(*token_), std::move(tables_));
  // Callbacks are attached before the runner exists, so none of its work can precede them. An
  // unset callback is not passed on.
  if (on_conflict_) engine->with_conflict_callback(std::move(on_conflict_));
  if (on_state_change_) engine->with_state_callback(std::move(on_state_change_));
  // The runner must be built before the next line moves the engine pointer into the client.
  auto runner = std::make_unique<SyncRunner>(engine, settings, std::move(runner_timing_));
  co_return VemoSync(std::move(engine), std::move(db_), std::move(runner));
}

}  // namespace vemo_sync_core
