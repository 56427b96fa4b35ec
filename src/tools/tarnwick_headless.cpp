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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/lib/json_body.hpp"
#include "src/lib/program.hpp"
#include "src/lib/request.hpp"
#include "src/lib/wiping.hpp"
#include "src/vemo/app_state.hpp"
#include "vemo-client/src/crypto.hpp"

namespace {

using nlohmann::json;
// Output lines keep their members, and the answers inside them, in the order they were built.
using ordered_json = nlohmann::ordered_json;

// The head of a reply line, whose id the writer puts in as the line sent it.
constexpr std::string_view kIdHead = R"({"id":null)";

// Writes one JSON line per call straight to standard output (no stdio buffer keeps a copy);
// the line and its text are wiped once written: replies carry the recovery phrase, bearer
// headers and opened mail.
class LineWriter {
 public:
  // `id_text`, when given, replaces the null id that opens the line.
  void write(ordered_json line, std::string_view id_text = {}) {
    // Text that is not UTF-8 is written with U+FFFD in its place.
    std::string text = app_lib::dump_wiping(line);
    app_lib::wipe_json(line);
    if (!id_text.empty() && text.starts_with(kIdHead)) {
      std::string with_id;
      app_lib::append_wiping(with_id, R"({"id":)", 6);
      app_lib::append_wiping(with_id, id_text.data(), id_text.size());
      app_lib::append_wiping(with_id, text.data() + kIdHead.size(), text.size() - kIdHead.size());
      app_lib::wipe_text(text);
      text = std::move(with_id);
    }
    app_lib::append_wiping(text, "\n", 1);
    {
      std::lock_guard lock(mu_);
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // standard output closed: the line is lost, as stdio's would be
        done += static_cast<std::size_t>(n);
      }
    }
    app_lib::wipe_text(text);
  }

 private:
  std::mutex mu_;
};

// Standard input's lines, read through one buffer that leaves no copies: a line is zeroed
// once the next one is asked for, the buffer wipes what it leaves when it grows, and what
// is left at the end is zeroed with it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { app_lib::wipe_text(buf_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n", valid until the next call; nothing at the end of input
  // (or when a signal ends the reading).
  std::optional<std::string_view> next() {
    app_lib::wipe_chars(buf_.data() + handed_, begin_ - handed_);  // the line handed out last
    handed_ = begin_;
    for (;;) {
      // A long line comes in many reads: each byte is searched once.
      const auto nl = buf_.find('\n', std::max(begin_, scanned_));
      if (nl != std::string::npos) {
        const std::string_view line(buf_.data() + begin_, nl - begin_);
        begin_ = scanned_ = nl + 1;
        return line;
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (begin_ == buf_.size()) return std::nullopt;
        const std::string_view line(buf_.data() + begin_, buf_.size() - begin_);
        begin_ = buf_.size();
        return line;
      }
      compact();
      char chunk[64 * 1024];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;  // end of input, an error, or SIGINT / SIGTERM (no restart)
        continue;
      }
      app_lib::append_wiping(buf_, chunk, static_cast<std::size_t>(n));
      app_lib::wipe_chars(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // Moves the unread bytes to the front and zeroes the bytes they leave.
  void compact() {
    if (begin_ == 0) return;
    const std::size_t rest = buf_.size() - begin_;
    std::memmove(buf_.data(), buf_.data() + begin_, rest);
    app_lib::wipe_chars(buf_.data() + rest, begin_);
    buf_.resize(rest);
    scanned_ -= begin_;
    begin_ = handed_ = 0;
  }

  int fd_;
  std::string buf_;         // [0, handed_) zeroed, [handed_, begin_) the line handed out
  std::size_t handed_ = 0;  // last, [begin_, size) unread
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;  // [begin_, scanned_) holds no "\n"
  bool eof_ = false;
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

// A reply line opened by a null id, for the writer to fill in. The reply's value and bytes
// move into the line (the bytes as base64, then zeroed).
ordered_json reply_line(app_lib::Reply reply) {
  ordered_json line{{"id", nullptr}};
  switch (reply.kind) {
    case app_lib::Reply::Kind::Json:
      line["ok"] = true;
      line["json"] = std::move(reply.value);
      break;
    case app_lib::Reply::Kind::Bytes:
      line["ok"] = true;
      line["bytes"] = vemo_client::crypto::b64_encode(reply.body);
      app_lib::wipe_bytes(reply.body);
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

// The invocation a line asks for, or the text it is refused with. The arguments move out of
// the line (nothing walks them a second time); the caller wipes what is left of it.
std::expected<app_lib::Request, std::string> read_request(app_lib::Envelope& line) {
  json& v = line.value;
  if (!v.contains("cmd") || !v["cmd"].is_string()) {
    return std::unexpected(std::string(app_lib::kEnvelopeShape));
  }
  app_lib::Request r;
  r.command = v["cmd"].get<std::string>();
  r.origin = "tarnwick://localhost";
  if (v.contains("body")) {
    if (v.contains("args"))
      return std::unexpected(std::string("a line has args or a body, not both"));
    if (!v["body"].is_string()) return std::unexpected(std::string("body: expected base64 text"));
    auto bytes = vemo_client::crypto::b64_decode(v["body"].get_ref<const std::string&>());
    if (!bytes) return std::unexpected(std::string("body: not base64"));
    r.payload = std::move(*bytes);
  } else if (v.contains("args")) {
    if (!v["args"].is_object()) return std::unexpected(std::string("args: expected an object"));
    if (line.repeat) return std::unexpected(app_lib::repeat_text(r.command, *line.repeat));
    r.payload = std::move(v["args"]);
  }
  if (v.contains("headers")) {
    if (!v["headers"].is_object())
      return std::unexpected(std::string("headers: expected an object"));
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
  LineReader lines(STDIN_FILENO);
  while (auto text = lines.next()) {
    if (text->find_first_not_of(" \t\r") == std::string::npos) continue;
    auto line = app_lib::parse_envelope(*text);
    if (!line) {
      out.write(failure_line(std::move(line.error().text)), line.error().id_text);
      continue;
    }
    std::string id = std::move(line->id_text);
    auto request = read_request(*line);
    app_lib::wipe_json(line->value);
    if (!request) {
      out.write(failure_line(std::move(request.error())), id);
      continue;
    }
    // The count drops when the responder lets its callback go: after the answer, or when a
    // request is released unanswered.
    owed.add();
    auto settle = std::shared_ptr<void>(nullptr, [&owed](void*) { owed.done(); });
    request->responder = app_lib::Responder(
        [&out, id, settle](app_lib::Reply reply) { out.write(reply_line(std::move(reply)), id); });
    program.shell->deliver(std::move(*request));
  }
  owed.wait_all();
  app_lib::stop_program(program);
  return 0;
}
