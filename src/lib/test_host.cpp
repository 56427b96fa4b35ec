/*
 * Hosts a real shell in a temporary folder and turns its callback replies into futures. The invoke
 * functions fill in a Request and pass it to send(), which ties the responder to a promise and
 * delivers the request to the main thread. Emitted events are stored under a mutex, where
 * wait_for() marks each one it hands out so that it is given only once.
 */
#include "src/lib/test_host.hpp"

#include <stdlib.h>

#include <system_error>

#include "src/lib/capability/permissions.hpp"

namespace app_lib {

void RecordingEventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(Event{std::string(event), payload});
    // Grows in step with events_, so index i means the same event in both.
    taken_.push_back(false);
  }
  cv_.notify_all();
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::optional<nlohmann::ordered_json> RecordingEventSink::wait_for(
    std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<nlohmann::ordered_json> found;
  // The predicate also runs before the first wait, so an event that came earlier is found at once.
  // It marks and copies the payload under the lock; on a timeout `found` stays empty.
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && events_[i].name == name) {
        taken_[i] = true;
        found = events_[i].payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

TestHost::TestHost(const Router* router, RuntimeOptions runtime)
    : events_(std::make_shared<RecordingEventSink>()) {
  std::string templ = (std::filesystem::temp_directory_path() / "tarnwick-host-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so `templ` holds the real folder name
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();  // a test machine without /tmp
  root_ = templ;
  AppPaths paths{root_ / "data", root_ / "logs"};
  shell_ = std::make_unique<Shell>(std::move(paths), events_,
                                   router != nullptr ? *router : command_router(), runtime);
}

TestHost::~TestHost() {
  // The shell goes first, so its threads have ended before the folder they may use is removed.
  shell_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::future<Reply> TestHost::send(Request request) {
  // Shared so that the promise lives on in the responder after this function has returned.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  request.responder = Responder([promise](Reply reply) { promise->set_value(std::move(reply)); });
  shell_->deliver(std::move(request));
  return future;
}

std::future<Reply> TestHost::invoke(std::string command, nlohmann::json payload, Headers headers) {
  Request r;
  r.command = std::move(command);
  // Through its text form, as the window delivers it: numbers then have the kinds the
  // JSON reader gives them (a non-negative integer is unsigned, 1.0 is a float).
  try {
    r.payload = nlohmann::json::parse(payload.dump());
  } catch (const nlohmann::json::exception&) {
    r.payload = std::move(payload);  // not representable as text: as it is
  }
  r.headers = std::move(headers);
  r.origin = std::string(capability::kAppOrigin);
  return send(std::move(r));
}

std::future<Reply> TestHost::invoke_from(std::string command, nlohmann::json payload,
                                         std::string window_label, std::string origin) {
  Request r;
  r.command = std::move(command);
  // Unlike invoke(), the payload keeps its number kinds, with no pass through text.
  r.payload = std::move(payload);
  r.window_label = std::move(window_label);
  r.origin = std::move(origin);
  return send(std::move(r));
}

std::future<Reply> TestHost::invoke_raw(std::string command, Bytes body, Headers headers) {
  Request r;
  r.command = std::move(command);
  r.payload = std::move(body);
  r.headers = std::move(headers);
  r.origin = std::string(capability::kAppOrigin);
  return send(std::move(r));
}

void TestHost::on_main_thread(const std::function<void()>& job) {
  std::promise<void> done;
  // Capturing locals by reference works because this call waits for the job to end. Calling it
  // from the main thread itself would wait forever, as the queued job could not start.
  shell_->main_thread().post([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace app_lib
