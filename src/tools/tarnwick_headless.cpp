// tarnwick-headless: the core without a window, for scripts and tests. It starts the program
// exactly as the application does (configuration, shell, state, setup step) and then serves
// the command table over standard input and output until end of input, SIGINT or SIGTERM:
//
//   in, one invocation per line:  {"id": 1, "cmd": "vemo_status", "args": {}}
//                                 {"id": 2, "cmd": "mail_seal_attachment",
//                                  "body": "<base64>", "headers": {"x-attachment-...": "..."}}
//   out, one line per reply:      {"id": 1, "ok": true, "json": ...}
//                                 {"id": 2, "ok": true, "bytes": "<base64>"}
//                                 {"id": 3, "ok": false, "error": "text"}
//   and one line per event:       {"event": "sync-status", "payload": {...}}
//
// A reply carries the line's id as the line wrote it. A line that is refused as a whole (not
// an invocation, a member given twice, nested deeper than 128 levels, a value that cannot be
// held, such as 1e400 or text that is not UTF-8) is answered at once with the reason.
// Replies come in the order commands finish. The line saying where the store is goes to
// standard error, so standard output carries JSON lines only. At end of input the tool waits
// for the replies still owed, then shuts the program down as the application does.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "src/lib/json_body.hpp"
#include "src/lib/program.hpp"
#include "src/lib/request.hpp"
#include "src/vemo/app_state.hpp"
#include "vemo-client/src/crypto.hpp"

namespace {

using nlohmann::json;
// Output lines keep their members, and the answers inside them, in the order they were built.
using ordered_json = nlohmann::ordered_json;

// The head of a reply line, whose id the writer puts in as the line sent it.
constexpr std::string_view kIdHead = R"({"id":null)";

class LineWriter {
 public:
  // `id_text`, when given, replaces the null id that opens the line.
  void write(const ordered_json& line, std::string_view id_text = {}) {
    std::string text;
    try {
      text = line.dump();
    } catch (const json::exception&) {  // text that is not UTF-8
      text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
    if (!id_text.empty() && text.starts_with(kIdHead)) {
      text = R"({"id":)" + std::string(id_text) + text.substr(kIdHead.size());
    }
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

class StdoutEvents : public app_lib::EventSink {
 public:
  explicit StdoutEvents(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const ordered_json& payload) override {
    out_.write(ordered_json{{"event", event}, {"payload", payload}});
  }

 private:
  LineWriter& out_;
};

class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mu_);
      --count_;
    }
    cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;  // guarded by mu_
};

// A reply line opened by a null id, for the writer to fill in.
ordered_json reply_line(const app_lib::Reply& reply) {
  ordered_json line{{"id", nullptr}};
  switch (reply.kind) {
    case app_lib::Reply::Kind::Json:
      line["ok"] = true;
      line["json"] = reply.value;
      break;
    case app_lib::Reply::Kind::Bytes:
      line["ok"] = true;
      line["bytes"] = vemo_client::crypto::b64_encode(reply.body);
      break;
    case app_lib::Reply::Kind::Failure:
      line["ok"] = false;
      line["error"] = reply.error;
      break;
  }
  return line;
}

ordered_json failure_line(std::string text) {
  return ordered_json{{"id", nullptr}, {"ok", false}, {"error", std::move(text)}};
}

// The invocation a line asks for, or the text it is refused with. The arguments move out
// of the line: nothing walks them a second time.
std::expected<app_lib::Request, std::string> read_request(app_lib::Envelope& line) {
  json& v = line.value;
  if (!v.contains("cmd") || !v["cmd"].is_string()) {
    return std::unexpected(std::string(app_lib::kEnvelopeShape));
  }
  app_lib::Request r;
  r.command = v["cmd"].get<std::string>();
  r.origin = "tarnwick://localhost";
  if (v.contains("body")) {
    if (v.contains("args")) return std::unexpected(std::string("a line has args or a body, not both"));
    if (!v["body"].is_string()) return std::unexpected(std::string("body: expected base64 text"));
    auto bytes = vemo_client::crypto::b64_decode(v["body"].get_ref<const std::string&>());
    if (!bytes) return std::unexpected(std::string("body: not base64"));
    r.payload = app_lib::Bytes(bytes->begin(), bytes->end());
  } else if (v.contains("args")) {
    if (!v["args"].is_object()) return std::unexpected(std::string("args: expected an object"));
    if (line.repeat) return std::unexpected(app_lib::repeat_text(r.command, *line.repeat));
    r.payload = std::move(v["args"]);
  }
  if (v.contains("headers")) {
    if (!v["headers"].is_object()) return std::unexpected(std::string("headers: expected an object"));
    for (const auto& [name, value] : v["headers"].items()) {
      if (!value.is_string()) return std::unexpected("headers: " + name + ": expected text");
      r.headers.add(name, value.get<std::string>());
    }
  }
  return r;
}

void on_signal(int) {}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main() {
  install_signal_handlers();
  LineWriter out;
  auto started = app_lib::start_program(std::make_shared<StdoutEvents>(out));
  if (!started) return started.error();
  app_lib::Program& program = *started;
  std::fprintf(stderr, "Tarnwick core: store %s\n",
               (program.state->data_dir / vemo::kDatabaseFile).c_str());

  Outstanding owed;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto line = app_lib::parse_envelope(text);
    if (!line) {
      out.write(failure_line(std::move(line.error().text)), line.error().id_text);
      continue;
    }
    std::string id = std::move(line->id_text);
    auto request = read_request(*line);
    if (!request) {
      out.write(failure_line(std::move(request.error())), id);
      continue;
    }
    // The count drops when the responder lets its callback go: after the answer, or when a
    // request is released unanswered.
    owed.add();
    auto settle = std::shared_ptr<void>(nullptr, [&owed](void*) { owed.done(); });
    request->responder = app_lib::Responder(
        [&out, id, settle](app_lib::Reply reply) { out.write(reply_line(reply), id); });
    program.shell->deliver(std::move(*request));
  }
  owed.wait_all();
  app_lib::stop_program(program);
  return 0;
}
