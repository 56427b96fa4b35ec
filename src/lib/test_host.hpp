// An in-process host of the shell for tests: a real main thread, runtime and router, an
// application whose data and log folders live in a fresh temporary folder (removed
// afterwards), and a recording event sink.
//
//   app_lib::TestHost host;                                // the program's command table
//   host.app().manage(std::make_shared<AppState>(...));
//   Reply r = host.invoke("vemo_unlock", {{"password", "pw"}}).get();
//   auto ev = host.events().wait_for("sync-status", std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/lib/shell.hpp"

namespace app_lib {

// Keeps every emitted event; tests read them back with a bounded wait.
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;

  [[nodiscard]] std::vector<Event> events() const;
  // The payload of the first event of that name not yet taken by an earlier wait_for,
  // waiting up to `timeout` for it to come.
  [[nodiscard]] std::optional<nlohmann::ordered_json> wait_for(std::string_view name,
                                                               std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;  // guarded by mu_
  std::vector<bool> taken_;    // guarded by mu_, one per event
};

class TestHost {
 public:
  // `router` defaults to the program's command table; it must outlive the host.
  explicit TestHost(const Router* router = nullptr, RuntimeOptions runtime = {});
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  [[nodiscard]] const AppHandle& app() const { return shell_->app(); }
  [[nodiscard]] Runtime& runtime() { return shell_->runtime(); }
  [[nodiscard]] RecordingEventSink& events() { return *events_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // Invokes a command with a JSON payload (normally an object) or raw bytes; the future
  // holds the reply (not-found and argument failures included).
  [[nodiscard]] std::future<Reply> invoke(std::string command, nlohmann::json payload,
                                          Headers headers = {});
  [[nodiscard]] std::future<Reply> invoke_raw(std::string command, Bytes body,
                                              Headers headers = {});
  // invoke and invoke_raw call as the program's own page in window "main"; this one calls
  // from the given window and page origin.
  [[nodiscard]] std::future<Reply> invoke_from(std::string command, nlohmann::json payload,
                                               std::string window_label, std::string origin);
  // Runs `job` on the main thread and waits for it (to set up state as setup would).
  void on_main_thread(const std::function<void()>& job);

 private:
  std::future<Reply> send(Request request);

  std::filesystem::path root_;
  std::shared_ptr<RecordingEventSink> events_;
  std::unique_ptr<Shell> shell_;
};

}  // namespace app_lib
