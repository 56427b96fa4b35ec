// Tarnwick's native core as a program: the shell without a window. It registers the
// shell's state, runs the setup step (diagnostics, then the store in the application data
// directory), says where the store is, and then serves the command table over standard
// input and output until end of input, SIGINT or SIGTERM:
//
//   in, one invocation per line:  {"id": 1, "cmd": "vemo_status", "args": {}}
//   out, one line per reply:      {"id": 1, "ok": {...}}  or  {"id": 1, "error": "text"}
//                                 ({"id": 1, "bytes": "<base64>"} for a raw reply)
//   and one line per event:       {"event": "sync-status", "payload": {...}}
//
// Replies come in the order commands finish. At end of input the program waits for the
// replies still owed, stops background sync, finishes the runtime and the blocking pool,
// closes the store and exits with status 0. A failed start (the configuration, the setup
// step) prints one line on standard error and exits with status 101.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "context/config.hpp"
#include "src/lib/app_handle.hpp"
#include "src/lib/capability/permissions.hpp"
#include "src/lib/router.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/shell.hpp"
#include "src/vemo/app_state.hpp"
#include "vemo-client/src/crypto.hpp"

namespace {

using nlohmann::json;

// One line of output at a time, from any thread.
class LineWriter {
 public:
  void write(const json& line) {
    std::string text;
    try {
      text = line.dump();
    } catch (const json::exception&) {  // text that is not UTF-8
      text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

class StdoutEvents : public app_lib::EventSink {
 public:
  explicit StdoutEvents(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const json& payload) override {
    out_.write(json{{"event", event}, {"payload", payload}});
  }

 private:
  LineWriter& out_;
};

// Counts the replies still owed, so end of input can wait for them.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mu_);
      --count_;
    }
    cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;  // guarded by mu_
};

json reply_line(const json& id, const app_lib::Reply& reply) {
  json line{{"id", id}};
  switch (reply.kind) {
    case app_lib::Reply::Kind::Json:
      line["ok"] = reply.value;
      break;
    case app_lib::Reply::Kind::Bytes:
      line["bytes"] = vemo_client::crypto::b64_encode(reply.body);
      break;
    case app_lib::Reply::Kind::Failure:
      line["error"] = reply.error;
      break;
  }
  return line;
}

// SIGINT and SIGTERM end the input loop: the blocked read returns with EINTR (the handler
// is installed without SA_RESTART) and the program shuts down as at end of input.
void on_signal(int) {}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main() {
  install_signal_handlers();

  // The compiled-in configuration, assembled on its own thread with a large stack.
  std::optional<context::AppConfig> config;
  auto built = app_lib::run_on_context_thread([&]() -> std::expected<void, std::string> {
    auto made = context::app_config();
    if (!made) return std::unexpected(made.error());
    config = std::move(*made);
    return {};
  });
  if (!built) {
    std::fprintf(stderr, "failed to create the generated application context: %s\n",
                 built.error().c_str());
    return app_lib::kFatalExit;
  }

  LineWriter out;
  auto paths = app_lib::linux_app_paths([](const char* name) { return std::getenv(name); });
  auto shell = std::make_unique<app_lib::Shell>(
      std::move(paths), std::make_shared<StdoutEvents>(out), app_lib::command_router());
  const app_lib::AppHandle& app = shell->app();
  app_lib::register_shell_state(app);

  // The setup step runs on the main thread before any command is delivered.
  std::expected<void, std::string> setup;
  {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    shell->main_thread().post([&] {
      auto r = app_lib::run_setup(app);
      std::lock_guard lock(mu);
      setup = std::move(r);
      ran = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ran; });
  }
  if (!setup) {
    std::fprintf(stderr, "%s\n", app_lib::setup_failure_text(setup.error()).c_str());
    return app_lib::kFatalExit;
  }
  auto state = app.state<vemo::AppState>();
  std::printf("Tarnwick core: store %s\n", (state->data_dir / vemo::kDatabaseFile).c_str());
  std::fflush(stdout);

  Outstanding owed;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      out.write(json{{"id", nullptr}, {"error", "expected {\"cmd\": name, \"args\": {...}}"}});
      continue;
    }
    json id = request.contains("id") ? request["id"] : json(nullptr);
    app_lib::Request r;
    r.command = request["cmd"].get<std::string>();
    r.payload = request.contains("args") ? request["args"] : json::object();
    // Standard input is the program's own caller, as its own page in the window would be.
    r.origin = std::string(app_lib::capability::kAppOrigin);
    // The count drops when the responder lets its callback go: after the answer, or
    // when a request is released unanswered.
    owed.add();
    auto settle = std::shared_ptr<void>(nullptr, [&owed](void*) { owed.done(); });
    r.responder = app_lib::Responder(
        [&out, id, settle](app_lib::Reply reply) { out.write(reply_line(id, reply)); });
    shell->deliver(std::move(r));
  }
  owed.wait_all();

  // Shutdown, in order: background sync stops; destroying the shell finishes the main
  // thread, the task runtime and the blocking pool; the last reference to the state then
  // goes, closing the store. Only then does main return, so no pool thread or sync task
  // outlives it into static destruction.
  app_lib::shutdown_services(app);
  std::weak_ptr<vemo::AppState> closed = state;
  state.reset();
  shell.reset();
  if (!closed.expired()) std::fprintf(stderr, "Tarnwick core: store still held at exit\n");
  return 0;
}
