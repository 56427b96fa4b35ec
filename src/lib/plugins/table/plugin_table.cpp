/*
 * Builds the table of operations the interface can call and the state they work on. install puts
 * the plugins' state into the app handle, and each row names with State<...> what its handler
 * takes by reference, so install has to run before those rows do. The router is given admit as the
 * gate that decides on a call. An HTTP exchange spans several calls joined by a request id:
 * http.fetch stores it, http.fetch_send runs it on the blocking pool, http.fetch_read_body hands
 * out the body and forgets it. A path picked in the save dialog is admitted to the scope that
 * later file writes are checked against.
 */
#include "src/lib/plugins/table/plugin_table.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "context/config.hpp"
#include "src/lib/capability/checker.hpp"
#include "src/lib/plugins/desktop.hpp"
#include "src/lib/plugins/file_write.hpp"
#include "src/lib/plugins/os_info.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/app_state.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/store.hpp"

namespace app_lib::plugins {
namespace {

using json = nlohmann::ordered_json;
using Failure = std::unexpected<std::string>;

// The files the user chose in a save dialog: the only ones fs.write_* may write.
struct FsPlugin {
  capability::FsScope chosen;
};

// The facts are gathered when install creates this object, and the os.* rows only read them, so
// they need no lock. A locale changed later is not noticed.
struct OsPlugin {
  OsInfo info = os_info();
};

// Requests between http.fetch and the reading of their body.
struct HttpPlugin {
  // An entry moves from Ready to Sending to Answered and never back. Only a Ready entry can be
  // sent, so one id leads to at most one exchange.
  enum class Phase { Ready, Sending, Answered };
  struct Entry {
    Phase phase = Phase::Ready;
    HttpRequest request;
    HttpScope scope;
    std::optional<Bytes> body;  // the response body, once answered and not yet read
  };
  // Counts entries in every phase, including answered ones whose body nobody has read. A slot is
  // freed by a failed send, by reading the body or by cancelling.
  static constexpr std::size_t kMaxOpen = 64;

  // Set by install before the object is shared and only copied afterwards, which is why it is not
  // under mu.
  HttpClientOptions options;
  std::mutex mu;
  std::map<std::uint32_t, Entry> open;  // guarded by mu
  std::uint32_t next_rid = 1;           // guarded by mu
};

// One answer for an id that was never given out, was already sent, or has no body left to read.
const char* unknown_rid = "unknown request id";

// The HTTP scope of this run: the compiled-in entries and the addresses of the servers
// the user registered or is joining.
HttpScope current_http_scope(const AppHandle& app) {
  const auto& scopes = capability::app_checker().permissions().command_scopes;
  HttpScope scope;
  if (auto it = scopes.find(1); it != scopes.end()) {
    // Patterns that do not parse leave the scope as constructed, and the servers below are still
    // added.
    if (auto s = HttpScope::from_patterns(it->second.allow, it->second.deny)) scope = std::move(*s);
  }
  if (auto state = app.state<vemo::AppState>()) {
    if (auto servers = vemo_client::store::list_servers(*state->db)) {
      // The result is dropped on purpose: a stored address that is refused adds nothing, and the
      // remaining servers still count.
      for (const auto& server : *servers) (void)scope.allow_server(server.server_url);
    }
  }
  return scope;
}

// An array of pairs keeps the order and repeated names such as Set-Cookie, which an object keyed
// by name would merge.
json headers_json(const std::vector<std::pair<std::string, std::string>>& headers) {
  json out = json::array();
  for (const auto& [n, v] : headers) out.push_back(json::array({n, v}));
  return out;
}

using HeaderList = std::optional<std::vector<std::pair<std::string, std::string>>>;

// Only prepares a request: it is checked, decoded and stored under a new id, and nothing goes out
// until http_send. The scope is built anew on each call, so a server registered a moment ago is
// admitted without a restart.
std::expected<json, std::string> http_fetch(const AppHandle& app, HttpPlugin& http,
                                            std::string method, std::string url, HeaderList headers,
                                            std::optional<std::string> body) {
  HttpScope scope = current_http_scope(app);
  // Refuses early, before an id is spent. This must come before the url is moved into the request
  // below.
  if (auto admitted = scope.check(url); !admitted) return Failure(admitted.error());
  HttpRequest request{
      std::move(method),
      std::move(url),
      headers ? std::move(*headers) : std::vector<std::pair<std::string, std::string>>{},
      {}};
  if (body) {
    auto bytes = vemo_client::crypto::b64_decode(*body);
    if (!bytes) return Failure("the body is not base64");
    request.body = std::move(*bytes);
  }
  // The lock is taken only now, so that the store query and the base64 decoding do not hold up
  // other requests.
  std::lock_guard lock(http.mu);
  if (http.open.size() >= HttpPlugin::kMaxOpen) return Failure("too many open requests");
  const std::uint32_t rid = http.next_rid++;
  // The scope is kept with the request, so the redirects are judged by the same rules as the first
  // address even if the server list changes before the send.
  http.open[rid] =
      HttpPlugin::Entry{HttpPlugin::Phase::Ready, std::move(request), std::move(scope), {}};
  return json{{"rid", rid}};
}

// Runs a stored request and replies with status and headers; the body stays behind for
// http_read_body. The entry remains in the map during the exchange, because finding it gone
// afterwards is how a cancellation is noticed.
asio::awaitable<Reply> http_send(HttpPlugin& http, std::uint32_t rid) {
  HttpRequest request;
  HttpScope scope;
  {
    // This block ends before the co_await: a mutex held across the suspension would block the
    // other http operations and might be unlocked on a different thread.
    std::lock_guard lock(http.mu);
    auto it = http.open.find(rid);
    if (it == http.open.end() || it->second.phase != HttpPlugin::Phase::Ready) {
      co_return Reply::failure(unknown_rid);
    }
    // Claims the entry under the same lock as the check, so a second send of this id finds it no
    // longer Ready.
    it->second.phase = HttpPlugin::Phase::Sending;
    request = it->second.request;
    scope = it->second.scope;
  }
  HttpClientOptions options = http.options;
  // Named locals only around co_await: g++ 12 destroys a co_await expression's
  // temporaries twice.
  auto job = [request = std::move(request), scope = std::move(scope), options] {
    return fetch(request, scope, options);
  };
  auto pending = run_blocking(std::move(job));
  auto done = co_await std::move(pending);
  std::lock_guard lock(http.mu);
  // Looked up again because the entry may have been erased during the wait, which would leave the
  // earlier iterator dangling. Ids count upwards, so a cancelled id is not simply handed to the
  // next request.
  auto it = http.open.find(rid);
  if (it == http.open.end()) co_return Reply::failure("the request was cancelled");
  // Two layers can fail: the outer one is run_blocking's own error, the inner one is the text from
  // fetch. Both end the request and free its slot.
  if (!done || !*done) {
    http.open.erase(it);
    co_return Reply::failure(!done ? done.error().text : done->error());
  }
  HttpResponse& res = **done;
  it->second.phase = HttpPlugin::Phase::Answered;
  it->second.body = std::move(res.body);
  co_return Reply::json(
      json{{"rid", rid}, {"status", res.status}, {"headers", headers_json(res.headers)}});
}

Reply http_read_body(HttpPlugin& http, std::uint32_t rid) {
  std::lock_guard lock(http.mu);
  auto it = http.open.find(rid);
  // Tests whether a body is present, not whether it has bytes: an empty response body is still
  // answered once, and a second read fails.
  if (it == http.open.end() || !it->second.body) return Reply::failure(unknown_rid);
  Bytes body = std::move(*it->second.body);
  http.open.erase(it);
  return Reply::bytes(std::move(body));
}

void http_cancel(HttpPlugin& http, std::uint32_t rid) {
  std::lock_guard lock(http.mu);
  http.open.erase(rid);  // a send in flight then answers "cancelled"
}

// Cancelling the dialog is a success with no path. Otherwise the choice is admitted for writing
// and returned normalized, so /home/a/../b.txt comes back as /home/b.txt.
std::expected<std::optional<std::string>, std::string> dialog_save(
    SaveDialog& dialog, FsPlugin& fs, std::optional<std::string> title,
    std::optional<std::string> default_path) {
  auto chosen = dialog.choose(SaveDialogOptions{std::move(title), std::move(default_path)});
  if (!chosen) return std::nullopt;
  if (!chosen->is_absolute()) return Failure("the dialog answered a relative path");
  fs.chosen.admit_chosen(*chosen);
  return chosen->lexically_normal().string();
}

// Writes on the blocking pool. The job owns path and bytes but only refers to fs, which must
// therefore outlive it; the managed state does while the app handle keeps it.
asio::awaitable<std::expected<void, std::string>> fs_write(FsPlugin& fs, std::string path,
                                                           Bytes bytes) {
  auto job = [&fs, path = std::move(path), bytes = std::move(bytes)] {
    return write_chosen_file(fs.chosen, path, bytes);
  };
  auto pending = run_blocking(std::move(job));
  auto done = co_await std::move(pending);
  if (!done) co_return Failure(done.error().text);
  co_return *done;
}

std::expected<void, std::string> open_url(Launcher& launcher, std::string url) {
  if (auto admitted = capability::check_openable(url); !admitted) {
    return Failure(admitted.error());
  }
  return launcher.open(url);
}

// The implemented operations.
std::vector<CommandEntry> implemented() {
  using Rid = Arg<std::uint32_t>;
  using OptText = Arg<std::optional<std::string>>;
  return {
      sync_command("app.name", [] { return std::string(context::kProductName); }),
      sync_command("app.version", [] { return std::string(context::kVersion); }),
      sync_command("app.identifier", [] { return std::string(context::kIdentifier); }),
      sync_command(
          "os.arch", [](OsPlugin& os) { return os.info.arch; }, State<OsPlugin>{}),
      sync_command(
          "os.exe_extension", [](OsPlugin& os) { return os.info.exe_extension; },
          State<OsPlugin>{}),
      sync_command(
          "os.family", [](OsPlugin& os) { return os.info.family; }, State<OsPlugin>{}),
      sync_command(
          "os.locale", [](OsPlugin& os) { return os.info.locale; }, State<OsPlugin>{}),
      sync_command(
          "os.os_type", [](OsPlugin& os) { return os.info.os_type; }, State<OsPlugin>{}),
      sync_command(
          "os.platform", [](OsPlugin& os) { return os.info.platform; }, State<OsPlugin>{}),
      sync_command(
          "os.version", [](OsPlugin& os) { return os.info.version; }, State<OsPlugin>{}),
      sync_command(
          "clipboard.read_text", [](Clipboard& c) { return c.read_text(); }, State<Clipboard>{}),
      sync_command(
          "clipboard.write_text", [](Clipboard& c, std::string text) { return c.write_text(text); },
          State<Clipboard>{}, Arg<std::string>{"text"}),
      sync_command("dialog.save", dialog_save, State<SaveDialog>{}, State<FsPlugin>{},
                   OptText{"title"}, OptText{"default_path"}),
      task_command(
          "fs.write_file",
          [](FsPlugin& fs, std::string path,
             std::string data) -> asio::awaitable<std::expected<void, std::string>> {
            auto bytes = vemo_client::crypto::b64_decode(data);
            if (!bytes) co_return Failure("the data is not base64");
            auto writing = fs_write(fs, std::move(path), std::move(*bytes));
            auto written = co_await std::move(writing);
            co_return written;
          },
          State<FsPlugin>{}, Arg<std::string>{"path"}, Arg<std::string>{"data"}),
      task_command(
          "fs.write_text_file",
          [](FsPlugin& fs, std::string path, std::string text) {
            // Not a coroutine itself: it returns the one from fs_write, whose by-value parameters
            // take over path and bytes, so nothing refers to this lambda's arguments after it
            // returns.
            return fs_write(fs, std::move(path), Bytes(text.begin(), text.end()));
          },
          State<FsPlugin>{}, Arg<std::string>{"path"}, Arg<std::string>{"text"}),
      sync_command("opener.open_url", open_url, State<Launcher>{}, Arg<std::string>{"url"}),
      sync_command("http.fetch", http_fetch, App{}, State<HttpPlugin>{}, Arg<std::string>{"method"},
                   Arg<std::string>{"url"}, Arg<HeaderList>{"headers"}, OptText{"body"}),
      task_command("http.fetch_send", http_send, State<HttpPlugin>{}, Rid{"rid"}),
      sync_command("http.fetch_read_body", http_read_body, State<HttpPlugin>{}, Rid{"rid"}),
      sync_command("http.fetch_cancel", http_cancel, State<HttpPlugin>{}, Rid{"rid"}),
      sync_command(
          "http.fetch_cancel_body",
          [](HttpPlugin& http, std::uint32_t rid) {
            std::lock_guard lock(http.mu);
            // Unlike http.fetch_cancel, this leaves a request that is waiting or in flight alone
            // and discards only an unread body.
            if (auto it = http.open.find(rid); it != http.open.end() && it->second.body) {
              http.open.erase(it);
            }
          },
          State<HttpPlugin>{}, Rid{"rid"}),
  };
}

// Starts from the implemented rows and adds an unavailable one for each manifest operation that
// has none, so the manifests decide which names exist besides those implemented here.
std::vector<CommandEntry> table() {
  // Row names are views: their text lives here for the life of the program.
  static std::deque<std::string> names;
  std::vector<CommandEntry> rows = implemented();
  for (const auto& manifest : capability::manifests()) {
    for (const auto& op : manifest.operations) {
      std::string name = manifest.component + "." + op;
      const bool done = std::any_of(rows.begin(), rows.end(),
                                    [&](const CommandEntry& e) { return e.name == name; });
      if (done) continue;
      // A deque, because push_back leaves earlier elements where they are; a growing vector would
      // move the strings and break the views in the rows.
      names.push_back(std::move(name));
      rows.push_back(
          sync_command(names.back(), [] { return Reply::failure(std::string(kNotAvailable)); }));
    }
  }
  return rows;
}

std::optional<std::string> admit(const CommandEntry& entry, const Request& request) {
  // Splits at the first dot: "http.fetch_send" gives component "http" and operation "fetch_send".
  const std::size_t dot = entry.name.find('.');
  capability::OperationKey key{std::string(entry.name.substr(0, dot)),
                               std::string(entry.name.substr(dot + 1))};
  auto admitted = capability::app_checker().check(
      key, capability::Caller{request.window_label, request.origin});
  if (admitted) return std::nullopt;
  return std::move(admitted.error());
}

// T is named explicitly so that the fallback is registered under the interface type the rows ask
// for, not its concrete class. make runs only when the slot is empty.
template <class T, class Fallback>
void manage_if_missing(const AppHandle& app, Fallback make) {
  if (!app.state<T>()) app.manage<T>(make());
}

}  // namespace

void install(const AppHandle& app, PluginOptions options) {
  auto registry = std::make_shared<PluginRegistry>();
  app.manage(registry);
  // Appends to the registry that is already managed. The calls below follow kPluginOrder by hand,
  // so a change to one needs the same change in the other.
  auto done = [&](std::string_view name) { registry->order.emplace_back(name); };

  auto http = std::make_shared<HttpPlugin>();
  http->options = std::move(options.http);
  app.manage(http);
  done("http");
  app.manage(std::make_shared<FsPlugin>());
  done("fs");
  done("notification");  // nothing to hold: every operation is unavailable here
  app.manage(std::make_shared<OsPlugin>());
  done("os");
  done("process");
  manage_if_missing<Launcher>(app, [] { return std::make_shared<XdgOpenLauncher>(); });
  done("opener");
  manage_if_missing<Clipboard>(app, [] { return std::make_shared<MemoryClipboard>(); });
  done("clipboard");
  manage_if_missing<SaveDialog>(app, [] { return std::make_shared<HeadlessSaveDialog>(); });
  done("dialog");
}

const Router& plugin_router() {
  // Built on the first call and shared from then on; initialization of a local static is
  // thread-safe, so table runs once.
  static const Router router(table(), admit);
  return router;
}

}  // namespace app_lib::plugins
