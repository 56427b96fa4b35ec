// One command invocation as the shell hands it to the router: the command name, the
// payload (a JSON object or raw bytes), the request headers, where it came from, and a
// one-shot responder. No Asio here: every command module includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace app_lib {

using Bytes = std::vector<std::uint8_t>;

// Request headers. Names match without regard to ASCII case; values are bytes.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> entries);

  void add(std::string name, std::string value);
  // The value of the first header of that name, or nullptr.
  [[nodiscard]] const std::string* get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A JSON object of arguments, or the raw body of a file command.
using Payload = std::variant<nlohmann::json, Bytes>;

// What a command answers: its value as JSON, raw bytes (zero bytes included), or a
// failure carrying the error text the interface receives.
struct Reply {
  enum class Kind { Json, Bytes, Failure };

  static Reply json(nlohmann::ordered_json value) {
    return Reply{Kind::Json, std::move(value), {}, {}};
  }
  static Reply bytes(Bytes body) { return Reply{Kind::Bytes, nullptr, std::move(body), {}}; }
  static Reply failure(std::string text) {
    return Reply{Kind::Failure, nullptr, {}, std::move(text)};
  }

  Kind kind = Kind::Json;
  nlohmann::ordered_json value;  // Kind::Json, members in the order they were built
  Bytes body;            // Kind::Bytes
  std::string error;     // Kind::Failure
};

// Answers one invocation exactly once. Copies share the one answer: the first respond
// wins and later ones are ignored, so a task and its failure path may both hold one.
// Dropping every copy without answering releases the invocation unanswered.
class Responder {
 public:
  using Callback = std::function<void(Reply)>;

  Responder() = default;
  explicit Responder(Callback callback);

  // True when this call delivered the answer; false when one was already given.
  bool respond(Reply reply) const;
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Request {
  std::string command;
  Payload payload = nlohmann::json::object();
  Headers headers;
  std::string window_label = "main";  // the calling window
  std::string origin;                 // the origin of the page that called
  Responder responder;
};

// Overwrites a raw body with zeros, keeping its size, or zeroes every string of a JSON body.
// Files reach the attachment commands as plaintext bodies and arguments carry the master
// password, the recovery phrase and tokens, so the router wipes each body once its command
// has answered from it.
void wipe_body(Request& request);

// The text the shell answers for a name that no command has: "Command X not found".
[[nodiscard]] std::string not_found_text(std::string_view command);

}  // namespace app_lib
