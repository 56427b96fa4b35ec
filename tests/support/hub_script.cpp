/*
 * Builds the hub's JSON frames and answers client requests with them. Both entry points,
 * responder() and hub_handler(), lead to respond(), which records the request, looks up the
 * function stored for its "type" and runs it. One mutex guards the log, the answers, the versions
 * and the queued pages; it is released before an answer runs, because the default answers for
 * versions and pulls lock it themselves.
 */
#include "tests/support/hub_script.hpp"

#include <utility>

namespace tarnwick_test_support {

using nlohmann::json;

namespace frames {

// Without an offset the field is left out altogether, not sent as null.
std::string auth_result(std::string_view rid, bool ok,
                        std::optional<std::int64_t> clock_offset_seconds) {
  json payload = {{"ok", ok}};
  if (clock_offset_seconds) payload["clock_offset_seconds"] = *clock_offset_seconds;
  return json{{"type", "auth_result"}, {"rid", rid}, {"payload", payload}}.dump();
}

std::string error(std::string_view rid, std::string_view code) {
  return json{{"type", "error"}, {"rid", rid}, {"payload", {{"code", code}}}}.dump();
}

std::string versions(std::string_view rid, const json& tables) {
  return json{{"type", "versions"}, {"rid", rid}, {"payload", {{"tables", tables}}}}.dump();
}

// Carries no rid, since it answers no request.
std::string notify(std::string_view table, std::int64_t version) {
  return json{{"type", "notify"}, {"payload", {{"table", table}, {"version", version}}}}.dump();
}

std::string pong(std::string_view rid) { return json{{"type", "pong"}, {"rid", rid}}.dump(); }

std::string changes(std::string_view rid, const Page& page) {
  json payload = {{"table", page.table}, {"snapshot", page.snapshot}, {"keys", page.keys},
                  {"recs", page.recs},   {"version", page.version},   {"complete", page.complete}};
  if (page.snapshot_version) payload["snapshot_version"] = *page.snapshot_version;
  return json{{"type", "changes"}, {"rid", rid}, {"payload", payload}}.dump();
}

std::string push_result(std::string_view rid, const PushResult& result) {
  json payload = {{"ok", result.ok},
                  {"applied", result.applied},
                  {"conflict", result.conflict},
                  {"not_processed", result.not_processed},
                  {"hub_data_version", result.hub_data_version}};
  return json{{"type", "push_result"}, {"rid", rid}, {"payload", payload}}.dump();
}

// Returns a JSON value rather than text because it is meant for PushResult::conflict. The
// "your_version" side has the fixed device "me" and no version number.
json conflict(std::string_view record_id, std::optional<json> yours, std::optional<json> winning,
              std::string_view winning_device, std::int64_t winning_version) {
  return json{{"record_id", record_id},
              {"your_version", {{"data", yours ? *yours : json(nullptr)}, {"device_id", "me"}}},
              {"winning_version",
               {{"data", winning ? *winning : json(nullptr)},
                {"device_id", winning_device},
                {"version", winning_version}}}};
}

}  // namespace frames

// A rid that is not a string counts as missing and gives "".
std::string rid_of(const json& request) {
  auto it = request.find("rid");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Responder answer_with(std::function<std::string(const std::string& rid)> frame) {
  return [frame = std::move(frame)](const json& r) {
    return std::vector<std::string>{frame(rid_of(r))};
  };
}

Responder error_reply(std::string code) {
  return answer_with(
      [code = std::move(code)](const std::string& rid) { return frames::error(rid, code); });
}

// Two of the defaults capture this; the mutex member keeps the object from being copied or moved
// away from under them.
HubScript::HubScript() {
  answers_["auth"] = [](const json& r) {
    return std::vector<std::string>{frames::auth_result(rid_of(r), true)};
  };
  answers_["ping"] = [](const json& r) {
    return std::vector<std::string>{frames::pong(rid_of(r))};
  };
  answers_["version_check"] = [this](const json& r) {
    std::lock_guard lock(mu_);
    return std::vector<std::string>{frames::versions(rid_of(r), versions_)};
  };
  answers_["pull_changes"] = [this](const json& r) { return default_pull(r); };
  // With keys ["name","id"] and a record ["a",7], pk is 1 and "7" is reported as applied. String
  // ids are taken as they are, since dump() would put quotes around them. A request without
  // "payload", "keys" or "recs" throws.
  answers_["push_changes"] = [](const json& r) {
    frames::PushResult result;
    const json& payload = r.at("payload");
    const auto& keys = payload.at("keys");
    std::size_t pk = 0;  // the column named "id", else the first
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == "id") pk = i;
    }
    for (const json& rec : payload.at("recs")) {
      const json& id = rec.at(pk);
      result.applied.push_back(id.is_string() ? id.get<std::string>() : id.dump());
    }
    return std::vector<std::string>{frames::push_result(rid_of(r), result)};
  };
}

// Pages leave the queue in the order they were added. With versions {"t":{"data":5}} and no page
// left for "t", the reply is an empty complete page at version 5; a table missing from the
// versions gets 0.
std::vector<std::string> HubScript::default_pull(const json& request) {
  const std::string table = request.at("payload").at("table").get<std::string>();
  std::lock_guard lock(mu_);
  auto& queue = pages_[table];
  if (!queue.empty()) {
    frames::Page page = std::move(queue.front());
    queue.erase(queue.begin());
    return {frames::changes(rid_of(request), page)};
  }
  frames::Page done;
  done.table = table;
  if (versions_.contains(table)) done.version = versions_[table].value("data", 0);
  return {frames::changes(rid_of(request), done)};
}

// The answer is copied under the lock and called after it is released. Calling it while locked
// would deadlock the defaults, as the mutex is not recursive; the copy also stays valid if on()
// replaces the entry meanwhile. Requests without an answer are still recorded.
std::vector<std::string> HubScript::respond(const json& request) {
  Responder answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = answers_.find(request.value("type", ""));
    if (it != answers_.end()) answer = it->second;
  }
  if (!answer) return {};
  return answer(request);
}

Responder HubScript::responder() {
  return [this](const json& request) { return respond(request); };
}

// The handler keeps a pointer to this script, which must outlive it. Text that is not JSON is
// dropped without a reply or a record. Pings are skipped before respond(), so they don't show up
// in requests() here, whereas through responder() they are recorded and answered.
ScriptedHub::Handler HubScript::hub_handler() {
  return [this](HubSession& session, const std::string& text) {
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) return;
    // The hub answers pings itself (HubOptions::answer_pings).
    if (request.value("type", "") == "ping") return;
    for (std::string& frame : respond(request)) session.send(std::move(frame));
  };
}

// Returns a copy, so the caller can go through it while the hub's thread adds more.
std::vector<json> HubScript::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<json> HubScript::requests_of(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const json& r : requests_) {
    if (r.value("type", "") == type) out.push_back(r);
  }
  return out;
}

// Replaces the whole set rather than merging, and also moves the version that default_pull reports
// once a table's pages run out.
void HubScript::set_versions(json tables) {
  std::lock_guard lock(mu_);
  versions_ = std::move(tables);
}

// The queue is picked by page.table before push_back moves the page's contents out.
void HubScript::add_page(frames::Page page) {
  std::lock_guard lock(mu_);
  pages_[page.table].push_back(std::move(page));
}

// Takes effect from the next lookup; an answer already running finishes with the old function.
void HubScript::on(std::string type, Responder answer) {
  std::lock_guard lock(mu_);
  answers_[std::move(type)] = std::move(answer);
}

}  // namespace tarnwick_test_support
