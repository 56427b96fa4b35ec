// One device of the owner for the end-to-end tests: an in-process shell host over the
// program's whole command table, its own data folder and application state, and the
// interface driver bound to it. The sync run's dial is pointed at the reference hub: the
// address the core derives from the mail server's address (recorded for the test) stands for
// the hub that such a server runs beside it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/lib/plugins/table/plugin_table.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/sync_supervisor.hpp"
#include "src/vemo/sync_tables.hpp"
#include "tests/contract/interface_driver.hpp"
#include "tests/support/mail_hub_tables.hpp"
#include "tests/support/reference_hub.hpp"
#include "vemo-client/src/crypto.hpp"

namespace tarnwick_contract {

using tarnwick_test_support::mail_hub_tables;

// The interface's HTTP calls made through the shell's HTTP plugin rows (http.fetch, then
// fetch_send, then fetch_read_body), as the page makes them in the window: the plugin's own
// scope and TLS checks apply, with `ca_pem` trusted besides the system's store.
struct ThroughPlugin {
  std::string ca_pem;
};

class Device {
 public:
  Device(std::string hub_url, ThroughPlugin plugin) : Device(std::move(hub_url), Fetch{}) {
    app_lib::plugins::PluginOptions options;
    options.http.extra_ca_pem = std::move(plugin.ca_pem);
    app_lib::plugins::install(host_.app(), std::move(options));
    driver_->set_fetch([this](const HttpRequest& r) { return plugin_fetch(r); });
  }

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

  // One request through the HTTP plugin rows.
  std::expected<HttpResponse, std::string> plugin_fetch(const HttpRequest& r) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : r.headers) headers.push_back(nlohmann::json::array({name, value}));
    nlohmann::json args{{"method", r.method}, {"url", r.url}, {"headers", std::move(headers)}};
    if (!r.body.empty()) args["body"] = vemo_client::crypto::b64_encode(r.body);
    auto opened = invoke("http.fetch", std::move(args));
    if (opened.kind != app_lib::Reply::Kind::Json) return std::unexpected(opened.error);
    const nlohmann::json rid = opened.value["rid"];
    auto sent = invoke("http.fetch_send", nlohmann::json{{"rid", rid}});
    if (sent.kind != app_lib::Reply::Kind::Json) return std::unexpected(sent.error);
    HttpResponse out;
    out.status = sent.value["status"].get<unsigned>();
    for (const auto& h : sent.value["headers"]) {
      out.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    auto body = invoke("http.fetch_read_body", nlohmann::json{{"rid", rid}});
    if (body.kind != app_lib::Reply::Kind::Bytes) return std::unexpected(body.error);
    out.body = std::move(body.body);
    return out;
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
