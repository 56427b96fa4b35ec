/*
 * Holds the parts of a command invocation that need more than a declaration: header lookup, the
 * one-time answer, and wiping of the payload. Copies of a responder share one state, whose atomic
 * flag decides which of them delivers the reply. The header names and the payload are plain data
 * without locking of their own.
 */
#include "src/lib/request.hpp"

#include <sodium.h>

#include <atomic>

#include "src/lib/wiping.hpp"

namespace app_lib {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone, so 'K' (75) becomes 'k' (107), while bytes outside ASCII must match
    // exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> entries)
    : entries_(entries) {}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into the stored list, so a later add may invalidate it.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (ascii_iequal(n, name)) return &v;
  }
  return nullptr;
}

struct Responder::State {
  std::atomic<bool> answered{false};
  Callback callback;
};

Responder::Responder(Callback callback) : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
}

bool Responder::respond(Reply reply) const {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering
  // together just one goes on. A default-constructed responder has no state and returns false.
  if (!state_ || state_->answered.exchange(true)) return false;
  // The callback runs once, outside any lock; it is released right after so that
  // whatever it holds (a promise, a window connection) goes with the answer.
  auto callback = std::move(state_->callback);
  if (callback) callback(std::move(reply));
  return true;
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

void wipe_body(Request& request) {
  // An empty raw body fails this test and the JSON one as well, so nothing is touched.
  if (auto* body = std::get_if<Bytes>(&request.payload); body != nullptr && !body->empty()) {
    sodium_memzero(body->data(), body->size());
  } else if (auto* args = std::get_if<nlohmann::json>(&request.payload)) {
    wipe_json(*args);
  }
}

}  // namespace app_lib
