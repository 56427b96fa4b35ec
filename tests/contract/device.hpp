// One device of the owner for the end-to-end tests: an in-process shell host over the
// program's whole command table, its own data folder and application state, and the
// interface driver bound to it. The sync run's dial is pointed at the reference hub: the
// address the core derives from the mail server's address (recorded for the test) stands for
// the hub that such a server runs beside it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/sync_supervisor.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/contract/interface_driver.hpp"
#include "tests/support/reference_hub.hpp"

namespace tarnwick_contract {

// The hub's side of the thirteen mail tables.
inline std::vector<tarnwick_test_support::HubTableConfig> mail_hub_tables() {
  std::vector<tarnwick_test_support::HubTableConfig> out;
  for (const auto& t : vemo::synced_table_configs()) {
    out.push_back(
        {t.name, static_cast<std::int64_t>(t.schema_version), t.primary_key, t.depends_on});
  }
  return out;
}

class Device {
 public:
  Device(std::string hub_url, Fetch fetch) : dials_(std::make_shared<Dials>()) {
    auto made = vemo::init(host_.root() / "data");
    if (!made) throw std::runtime_error(made.error().to_string());
    state_ = std::shared_ptr<vemo::AppState>(std::move(*made));
    if (!host_.app().manage(state_)) throw std::runtime_error("state not managed");
    auto tuning = std::make_shared<vemo::SyncTuning>();
    std::weak_ptr<Dials> weak = dials_;
    tuning->dial = [weak, hub_url = std::move(hub_url)](std::string url, std::string token) {
      if (auto d = weak.lock()) {
        std::lock_guard lock(d->mu);
        d->urls.push_back(url);
      }
      return vemo::websocket_dialer()(hub_url, std::move(token));
    };
    if (!host_.app().manage(tuning)) throw std::runtime_error("tuning not managed");
    driver_ = std::make_unique<InterfaceDriver>(
        [this](const std::string& command, app_lib::Payload payload, app_lib::Headers headers) {
          return invoke(command, std::move(payload), std::move(headers));
        },
        std::move(fetch));
  }

  // The sync run is stopped, and its supervisor seen to end, before the shell goes: the
  // shell's own shutdown leaves the WebSocket link's task to the end of its runtime.
  ~Device() {
    const app_lib::AppHandle app = host_.app();
    host_.on_main_thread([&] {
      state_->sync_service.stop(
          [app](std::string_view event, nlohmann::json payload) { app.emit(event, payload); });
    });
    if (auto task = std::dynamic_pointer_cast<vemo::SupervisorHandle>(
            state_->sync_service.supervisor_task())) {
      (void)task->wait_finished(std::chrono::seconds(30));
    }
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  app_lib::Reply invoke(const std::string& command, app_lib::Payload payload,
                        app_lib::Headers headers = {}) {
    auto f = std::holds_alternative<app_lib::Bytes>(payload)
                 ? host_.invoke_raw(command, std::get<app_lib::Bytes>(std::move(payload)),
                                    std::move(headers))
                 : host_.invoke(command, std::get<nlohmann::json>(std::move(payload)),
                                std::move(headers));
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return app_lib::Reply::failure("no reply from " + command);
    }
    return f.get();
  }

  // Waits for the sync run to report `phase` ("idle" after a good cycle).
  bool wait_phase(const std::string& phase, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = host_.events().wait_for("sync-status", std::chrono::milliseconds(500));
      if (ev && (*ev)["phase"] == phase) return true;
    }
    return false;
  }

  std::vector<std::string> dialled() {
    std::lock_guard lock(dials_->mu);
    return dials_->urls;
  }

  InterfaceDriver& driver() { return *driver_; }
  vemo::AppState& state() { return *state_; }
  app_lib::TestHost& host() { return host_; }

 private:
  struct Dials {
    std::mutex mu;
    std::vector<std::string> urls;  // guarded by mu
  };

  app_lib::TestHost host_;
  std::shared_ptr<vemo::AppState> state_;
  std::shared_ptr<Dials> dials_;
  std::unique_ptr<InterfaceDriver> driver_;
};

}  // namespace tarnwick_contract
