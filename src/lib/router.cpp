/*
 * Finds the row for a command name, asks whether the caller may run it, and hands the call over;
 * the helpers above the router build the error texts for bad arguments and failed bodies. A name
 * missing from the table goes to the next router, if there is one. Rows are sorted once at
 * construction, and lookup depends on that order.
 */
#include "src/lib/router.hpp"

#include <algorithm>

namespace app_lib {
namespace detail {

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::binary:
      return "binary data";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "the number " + value.dump();
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "an unknown value";
}

// Strings are quoted in the text, so "yes" given for a boolean reads: expected a boolean, found
// the string "yes".
std::string expected_but(std::string_view what, const nlohmann::json& value) {
  std::string found = describe(value);
  if (value.is_string()) found = "the string " + value.dump();
  return "expected " + std::string(what) + ", found " + found;
}

// With key page, command mail_local_threads and the value -1, the text is: invalid args `page` for
// command `mail_local_threads`: expected an unsigned 32-bit integer, found the number -1.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string missing_state_reason() { return "the state it needs is not registered"; }

std::string body_fault_text(std::string_view command, std::string_view what) {
  std::string out = "command `" + std::string(command) + "` failed";
  if (!what.empty()) out += ": " + std::string(what);
  return out;
}

}  // namespace detail

Router::Router(std::vector<CommandEntry> table, Admit admit, const Router* next)
    : table_(std::move(table)), admit_(std::move(admit)), next_(next) {
  // The binary search in find needs this order. Names should be unique, since the sort does not
  // fix which of two equal names comes first.
  std::sort(table_.begin(), table_.end(),
            [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
}

const CommandEntry* Router::find(std::string_view name) const {
  // Exact, byte-for-byte: no case folding, trimming, prefix or alias.
  auto it = std::lower_bound(table_.begin(), table_.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // The search gives the first name not less than the one sought, so "vemo_un" could land on
  // "vemo_unlock"; the comparison rejects that.
  if (it == table_.end() || it->name != name) return nullptr;
  return &*it;
}

bool Router::route(Call call) const {
  const CommandEntry* entry = find(call.request.command);
  if (entry == nullptr) {
    // This router's admission check is not applied to names passed on; the next router uses its
    // own.
    if (next_ != nullptr) return next_->route(std::move(call));
    wipe_body(call.request);  // released unanswered: its arguments go now
    return false;
  }
  if (admit_) {
    if (auto refusal = admit_(*entry, call.request)) {
      wipe_body(call.request);
      call.request.responder.respond(Reply::failure(std::move(*refusal)));
      return true;
    }
  }
  // The row takes over the call, including its answer and wiping, so true may be returned before a
  // task row has replied.
  entry->run(std::move(call));
  return true;
}

}  // namespace app_lib
