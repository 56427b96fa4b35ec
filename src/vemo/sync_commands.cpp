/*
 * Turns the current server's stored registration into a running sync. start_sync passes a chain of
 * checks, derives the hub's address from the server's, and hands the target and a supervisor
 * factory to the state's sync service. sync_now first tries to wake an existing run and goes
 * through start_sync only when there is none. The callbacks given to the supervisor hold copies of
 * the app handle or a weak pointer to the state, because they can run long after start_sync has
 * returned.
 */
#include "src/vemo/sync_commands.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "src/diagnostics/event.hpp"
#include "src/lib/runtime.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/server_identity.hpp"
#include "src/vemo/sync_supervisor.hpp"

namespace vemo::sync_commands {
namespace {

namespace asio = boost::asio;

// `text` without Unicode White_Space at either end (invalid UTF-8 is no white space).
std::string_view trim_white_space(std::string_view text) {
  // Works on byte offsets but moves a whole code point at a time. ICU's macros yield a negative
  // value for ill-formed bytes, which ends the scan there. For text that is all white space begin
  // reaches length, the second loop never runs and the result is empty.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

SupervisorEnv supervisor_env(const app_lib::AppHandle& app, AppState& state) {
  SupervisorEnv env;
  env.db = state.db;
  env.emit_data = [app](std::string_view event, nlohmann::ordered_json payload) {
    app.emit(event, payload);
  };
  // The state is reached through the handle, so a supervisor that outlives it calls nothing.
  std::weak_ptr<AppState> weak;
  // Only the registered instance can be held weakly. For any other state object weak stays empty
  // and schedule_indexer does nothing.
  if (auto registered = app.state<AppState>(); registered.get() == &state) weak = registered;
  env.schedule_indexer = [weak] {
    if (auto s = weak.lock(); s && s->schedule_index) s->schedule_index(*s);
  };
  env.post = [app](std::move_only_function<void()> job) {
    asio::post(app.runtime().blocking_pool(), std::move(job));
  };
  env.runtime = &app.runtime();
  // SyncTuning is optional; without it these three fields keep what SupervisorEnv starts with.
  if (auto tuning = app.state<SyncTuning>()) {
    env.timing = tuning->timing;
    env.dial = tuning->dial;
    env.runner_timing = tuning->runner_timing;
  }
  return env;
}

}  // namespace

std::optional<std::string> hub_url_for(std::string_view server_url) {
  const std::string_view address = strip_trailing_slashes(trim_white_space(server_url));
  const auto separator = address.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string scheme(address.substr(0, separator));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out;
  if (scheme == "https") {
    out = "wss://";
  } else if (scheme == "http") {
    out = "ws://";
  } else {
    return std::nullopt;
  }
  const std::string_view rest = address.substr(separator + 3);
  const auto suffix_at = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, suffix_at);
  const std::string_view suffix =
      suffix_at == std::string_view::npos ? std::string_view() : rest.substr(suffix_at);
  // "https://h/?a=b" keeps one "/" before "sync", as "https://h/" does.
  if (!suffix.empty()) path = strip_trailing_slashes(path);
  out += path;
  out += "/sync";
  out += suffix;
  return out;
}

void start_sync(const app_lib::AppHandle& app, AppState& state) {
  // Locking stops the service and forgets the keys; nothing may start it again until the
  // vault is unlocked, whoever asks.
  if (!state.unlocked()) return;
  auto server = commands::current_server(state);
  if (!server) {
    diagnostics::event(diagnostics::Level::Warn, "sync.not_started",
                       diagnostics::Fields::error_kind({}, server.error()));
    return;
  }
  // Having no current server, or one that has not joined, is an ordinary state and ends quietly,
  // unlike the read error above.
  if (!*server) return;
  auto& row = **server;
  if (row.registration_status != vemo_client::store::RegistrationStatus::Joined) return;
  auto hub = hub_url_for(row.server_url);
  if (!hub) {
    diagnostics::event(diagnostics::Level::Warn, "sync.no_hub_url");
    return;
  }
  if (!row.device_id || !row.device_token) return;

  // The token lives only in zeroing buffers, from the store to the "auth" frame.
  SyncTarget target{row.id, std::move(*hub), std::move(*row.device_id),
                    std::move(*row.device_token)};
  EventEmitter emit = [app](std::string_view event, nlohmann::ordered_json payload) {
    app.emit(event, payload);
  };
  const SpawnSupervisor spawn =
      supervisor_spawner(app.runtime().io().get_executor(), supervisor_env(app, state));
  // Calling this during a run for an equal target changes nothing, since the service compares
  // targets before it spawns.
  state.sync_service.start(emit, std::move(target), spawn);
}

bool sync_now(app_lib::AppHandle app, AppState& state) {
  if (state.sync_service.request()) return true;
  {
    // Only the check is wanted; the copy of the key is zeroed as it goes.
    auto dek = state.require_dek();
    if (!dek) return false;
  }
  start_sync(app, state);
  // start_sync returns no result, so asking again shows whether a run came up, and also leaves the
  // new run a request.
  return state.sync_service.request();
}

}  // namespace vemo::sync_commands
