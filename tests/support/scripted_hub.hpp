// A scripted hub for tests: a WebSocket server on 127.0.0.1 in the test process, with its
// own I/O thread. It accepts "ws" or "wss" (certificates from TestPki), records every text
// frame it receives, and follows the test's script: a handler per received frame that can
// answer, stay silent, close, drop the socket or stop reading; or it refuses every upgrade
// with an HTTP status; or it accepts TCP and never answers the upgrade at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace tarnwick_test_support {

// One accepted WebSocket link, as the test sees it. Every control is safe to call from any
// thread (the test's or the hub's, inside a handler) and does nothing once the link ended.
class HubSession {
 public:
  // Sends one text frame. Frames go out in the order of the calls.
  void send(std::string text);
  // Sends a close frame (status 1000) and finishes the closing handshake.
  void close();
  // Closes the socket at once, without a close frame.
  void drop();
  // Issues no further read. Called from a handler it takes effect before the next frame,
  // so the client's writes back up in the socket buffers.
  void stop_reading();

  // The text frames received so far, in order (pings included); empty when the hub was
  // told not to keep them (HubOptions::keep_frames).
  std::vector<std::string> received() const;
  // Text frames received so far, kept or not.
  std::size_t received_count() const;
  // The target of the upgrade request, e.g. "/sync?token=abc".
  std::string request_target() const;
  // Waits until at least `count` frames were received; false on time-out.
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the link has ended (closed by either side or dropped).
  bool wait_ended(std::chrono::milliseconds timeout) const;
  bool ended() const;

  // The controls of the live link; implemented by the hub.
  struct Control {
    virtual ~Control() = default;
    virtual void send(std::string text) = 0;
    virtual void close() = 0;
    virtual void drop() = 0;
  };

  // Used by the hub.
  HubSession(std::string request_target, bool keep_frames);
  void attach(std::weak_ptr<Control> control);
  void record(std::string text);
  void mark_ended();
  bool reading_stopped() const;

 private:
  std::shared_ptr<Control> live_control() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::weak_ptr<Control> control_;  // guarded by mu_
  const std::string request_target_;
  const bool keep_frames_;
  std::vector<std::string> received_;  // guarded by mu_
  std::size_t received_count_ = 0;     // guarded by mu_
  bool ended_ = false;                 // guarded by mu_
  bool stop_reading_ = false;          // guarded by mu_
};

struct HubOptions {
  bool tls = false;
  TestCert cert = TestCert::Valid;
  // Answer every upgrade request with this HTTP status (e.g. 403) instead of accepting.
  std::optional<unsigned> refuse_status;
  // Accept TCP connections but never read from them, so no TLS or upgrade answer comes.
  bool never_answer = false;
  // Answer each "ping" frame with the matching "pong" before the handler runs.
  bool answer_pings = true;
  // Keep every received frame for HubSession::received (benchmarks turn this off).
  bool keep_frames = true;
  // Socket receive buffer of accepted links; small values make writes back up sooner.
  std::optional<int> receive_buffer_bytes;
};

class ScriptedHub {
 public:
  // Runs on the hub's thread for every text frame, after it was recorded (and a ping
  // answered when HubOptions::answer_pings is set).
  using Handler = std::function<void(HubSession& session, const std::string& text)>;

  explicit ScriptedHub(HubOptions options = {}, Handler handler = {});
  ~ScriptedHub();
  ScriptedHub(const ScriptedHub&) = delete;
  ScriptedHub& operator=(const ScriptedHub&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port><path>" (or "wss://..."); `host` replaces 127.0.0.1.
  std::string url(std::string_view path = "/sync", std::string_view host = "127.0.0.1") const;
  void set_handler(Handler handler);
  // From now on answer upgrade requests with this HTTP status (none: accept them again).
  void refuse_upgrades(std::optional<unsigned> status);

  // The `index`-th upgraded link (0 = first), waiting for it; nullptr on time-out.
  std::shared_ptr<HubSession> wait_session(std::size_t index,
                                           std::chrono::milliseconds timeout) const;
  std::size_t session_count() const;
  // TCP connections accepted so far (upgraded or not).
  std::size_t accepted_count() const;

  // {"rid":"<rid of the ping>","type":"pong"}, or none when `text` is no ping.
  static std::optional<std::string> pong_for(const std::string& text);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick_test_support
