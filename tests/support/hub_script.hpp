// Scripted hub answers for tests: builders of the hub's text frames, and a responder that
// turns each client request into the frames a hub would send back. The same responder
// drives the in-process ScriptedTransport and the WebSocket ScriptedHub, so one scenario
// runs over both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scripted_hub.hpp"

namespace tarnwick_test_support {

// Text frames as the hub writes them.
namespace frames {

std::string auth_result(std::string_view rid, bool ok,
                        std::optional<std::int64_t> clock_offset_seconds = std::nullopt);
// An "error" reply; `code` is the wire name, e.g. "stale_sync".
std::string error(std::string_view rid, std::string_view code);
// `tables`: name -> {"data": .., "schema": ..}.
std::string versions(std::string_view rid, const nlohmann::json& tables);
std::string notify(std::string_view table, std::int64_t version);
std::string pong(std::string_view rid);

struct Page {
  std::string table;
  std::vector<std::string> keys;
  nlohmann::json recs = nlohmann::json::array();
  std::int64_t version = 0;
  bool complete = true;
  bool snapshot = false;
  std::optional<std::int64_t> snapshot_version;
};
std::string changes(std::string_view rid, const Page& page);

struct PushResult {
  bool ok = true;
  std::vector<std::string> applied;
  nlohmann::json conflict = nullptr;  // a ConflictInfo object, or null
  std::vector<std::string> not_processed;
  std::int64_t hub_data_version = 0;
};
std::string push_result(std::string_view rid, const PushResult& result);

// {"record_id":..,"your_version":{...},"winning_version":{...}}; a side without data has
// "data": null.
nlohmann::json conflict(std::string_view record_id, std::optional<nlohmann::json> yours,
                        std::optional<nlohmann::json> winning,
                        std::string_view winning_device = "hub-device",
                        std::int64_t winning_version = 7);

}  // namespace frames

// The frames a hub sends back for one client message (already parsed from its text).
using Responder = std::function<std::vector<std::string>(const nlohmann::json& request)>;

// A hub whose answer to each kind of request is a replaceable function. The defaults
// accept any "auth", answer "version_check" with `versions`, "ping" with "pong", serve
// "pull_changes" from `pages` (the next unserved page of the table; an empty complete page
// at `versions` data once they are used up) and acknowledge every pushed record.
// Every request is kept in `requests`. Thread-safe: the WebSocket hub calls it on its own
// thread while the test reads what it kept.
class HubScript {
 public:
  HubScript();

  // Answers one request.
  std::vector<std::string> respond(const nlohmann::json& request);
  // A Responder bound to this script (which must outlive it).
  Responder responder();
  // A ScriptedHub handler that parses each frame and sends the script's answers.
  ScriptedHub::Handler hub_handler();

  // The requests received so far, in order.
  std::vector<nlohmann::json> requests() const;
  // Those of one "type".
  std::vector<nlohmann::json> requests_of(std::string_view type) const;

  void set_versions(nlohmann::json tables);
  void add_page(frames::Page page);

  // Replace the answer to one kind ("auth", "version_check", "pull_changes",
  // "push_changes", ...). A kind without an answer gets none.
  void on(std::string type, Responder answer);

 private:
  std::vector<std::string> default_pull(const nlohmann::json& request);

  mutable std::mutex mu_;
  std::vector<nlohmann::json> requests_;                    // guarded by mu_
  std::map<std::string, Responder, std::less<>> answers_;   // guarded by mu_
  nlohmann::json versions_ = nlohmann::json::object();      // guarded by mu_
  std::map<std::string, std::vector<frames::Page>> pages_;  // guarded by mu_
};

// The request id of a client message ("" when it has none).
std::string rid_of(const nlohmann::json& request);

// Answers each request with the one frame `frame` builds for the request's id.
Responder answer_with(std::function<std::string(const std::string& rid)> frame);
// Answers each request with an "error" of `code` (the wire name).
Responder error_reply(std::string code);

}  // namespace tarnwick_test_support
