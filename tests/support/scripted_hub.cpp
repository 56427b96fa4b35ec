/*
 * Runs a WebSocket test server on one background thread and gives the test thread a locked view of
 * each link. The accept loop counts every TCP connection, then either parks the socket or passes
 * it to a plain or TLS session. What a link receives is recorded in its HubSession, whose
 * condition variable wakes test threads waiting for frames or for the end. Controls travel the
 * other way, through a weak pointer that does nothing once the link is gone. Construction binds
 * and queues the accept loop before the thread starts; destruction closes the sockets on that same
 * thread before joining it.
 */
#include "tests/support/scripted_hub.hpp"

#include "tests/support/hub_script.hpp"
#include "tests/support/scripted_hub_session.hpp"

namespace tarnwick_test_support {

using namespace hub_detail;

// ---- HubSession -------------------------------------------------------------------------

HubSession::HubSession(std::string request_target, bool keep_frames)
    : request_target_(std::move(request_target)), keep_frames_(keep_frames) {}

void HubSession::attach(std::weak_ptr<Control> control) {
  std::lock_guard lock(mu_);
  control_ = std::move(control);
}

// Returns a strong reference, so the control cannot be destroyed during the caller's call. mu_ is
// released on return, so send, close and drop run without holding it.
std::shared_ptr<HubSession::Control> HubSession::live_control() const {
  std::lock_guard lock(mu_);
  return control_.lock();
}

void HubSession::send(std::string text) {
  if (auto control = live_control()) control->send(std::move(text));
}

void HubSession::close() {
  if (auto control = live_control()) control->close();
}

void HubSession::drop() {
  if (auto control = live_control()) control->drop();
}

void HubSession::stop_reading() {
  std::lock_guard lock(mu_);
  stop_reading_ = true;
}

bool HubSession::reading_stopped() const {
  std::lock_guard lock(mu_);
  return stop_reading_;
}

std::vector<std::string> HubSession::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t HubSession::received_count() const {
  std::lock_guard lock(mu_);
  return received_count_;
}

std::string HubSession::request_target() const { return request_target_; }

bool HubSession::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_count_ >= count; });
}

bool HubSession::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

bool HubSession::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void HubSession::record(std::string text) {
  {
    std::lock_guard lock(mu_);
    // Counted even when the text is not kept, so wait_received still works with keep_frames off.
    ++received_count_;
    if (keep_frames_) received_.push_back(std::move(text));
  }
  cv_.notify_all();
}

void HubSession::mark_ended() {
  {
    // Setting the flag under the lock keeps a waiter from missing the change between testing its
    // predicate and going to sleep.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

namespace {

asio::awaitable<void> accept_loop(ScriptedHub::Impl& hub) {
  for (;;) {
    auto [ec, socket] = co_await hub.acceptor.async_accept(kTuple);
    // Closing the acceptor in the destructor completes the pending accept with an error, which
    // ends the loop here.
    if (ec) co_return;
    {
      std::lock_guard lock(hub.mu);
      ++hub.accepted;
    }
    hub.cv.notify_all();
    if (hub.options.never_answer) {
      // Keeping the socket holds the connection open; destroying it would close it, and the client
      // would see a disconnect instead of silence.
      hub.held.push_back(std::move(socket));
    } else if (hub.options.tls) {
      start_tls_session(hub, std::move(socket));
    } else {
      start_plain_session(hub, std::move(socket));
    }
  }
}

}  // namespace

ScriptedHub::ScriptedHub(HubOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->handler = std::move(handler);
  // Copied out of the options because refuse_upgrades can replace it, under mu, while the hub
  // runs.
  impl_->refuse_status = impl_->options.refuse_status;
  if (impl_->options.tls) {
    const CertAndKey& pair = TestPki::instance().server(impl_->options.cert);
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(pair.cert_pem));
    impl_->tls->use_private_key(asio::buffer(pair.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  if (impl_->options.receive_buffer_bytes) {
    impl_->acceptor.set_option(
        asio::socket_base::receive_buffer_size(*impl_->options.receive_buffer_bytes));
  }
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl_->ioc, accept_loop(*impl_), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ScriptedHub::~ScriptedHub() {
  std::promise<void> closed;
  // Posted because the hub's thread uses these sockets. Capturing `closed` by reference is valid
  // as the destructor waits for it below. Destroying the hub from one of its own handlers would
  // deadlock on that wait.
  asio::post(impl_->ioc, [impl = impl_.get(), &closed] {
    error_code ec;
    impl->acceptor.close(ec);
    for (auto& socket : impl->held) socket.close(ec);
    for (auto& weak : impl->live) {
      if (auto control = weak.lock()) control->drop();
    }
    closed.set_value();
  });
  closed.get_future().wait();
  // Let the drops run, then stop whatever is still pending.
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->ioc.stop(); });
  impl_->thread.join();
}

std::string ScriptedHub::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

void ScriptedHub::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void ScriptedHub::refuse_upgrades(std::optional<unsigned> status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
}

std::shared_ptr<HubSession> ScriptedHub::wait_session(std::size_t index,
                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The index counts from 0, so index 1 waits until two sessions exist.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->sessions.size() > index; })) {
    return nullptr;
  }
  return impl_->sessions[index];
}

std::size_t ScriptedHub::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

std::size_t ScriptedHub::accepted_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::optional<std::string> ScriptedHub::pong_for(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // gives none.
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  const auto rid = value.find("rid");
  // The end checks come before the dereferences. A ping with rid "7" gets a pong carrying "7"; one
  // with the number 7 gets none.
  if (type == value.end() || *type != "ping" || rid == value.end() || !rid->is_string()) {
    return std::nullopt;
  }
  return frames::pong(rid->get<std::string>());
}

}  // namespace tarnwick_test_support
