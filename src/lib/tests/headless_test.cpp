// The headless tool as a script drives it: a process of its own under a fresh home, command
// lines on standard input, one JSON line per reply or event on standard output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "src/lib/tests/nested_json.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one run of the tool wrote.
struct ToolRun {
  int status = -1;
  std::map<int, json> replies;   // by id
  std::vector<json> unnumbered;  // replies to lines without a usable id
  std::vector<json> events;
  std::vector<std::string> stray;  // stdout lines that are not JSON objects
  std::vector<std::string> lines;  // every stdout line as written
  std::string err;
};

class Home {
 public:
  Home() {
    std::string t = (fs::temp_directory_path() / "tarnwick-headless-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    root_ = t;
  }
  ~Home() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  // Feeds `lines` to the tool with HOME and XDG_* under this folder until end of input.
  ToolRun run(const std::vector<std::string>& lines) const {
    const fs::path in = root_ / "script.jsonl";
    const fs::path out = root_ / "out.jsonl";
    const fs::path err = root_ / "err.txt";
    {
      std::ofstream script(in);
      for (const auto& l : lines) script << l << '\n';
    }
    const std::string command = "HOME='" + root_.string() + "' XDG_DATA_HOME='" +
                                (root_ / "data").string() + "' XDG_STATE_HOME='" +
                                (root_ / "state").string() + "' XDG_CONFIG_HOME='" +
                                (root_ / "config").string() + "' XDG_CACHE_HOME='" +
                                (root_ / "cache").string() + "' '" TARNWICK_HEADLESS "' <'" +
                                in.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'";
    ToolRun r;
    const int status = std::system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream replies(out);
    for (std::string line; std::getline(replies, line);) {
      r.lines.push_back(line);
      json v = json::parse(line, nullptr, false);
      if (!v.is_object()) {
        r.stray.push_back(line);
      } else if (v.contains("event")) {
        r.events.push_back(std::move(v));
      } else if (v.contains("id") && v["id"].is_number_integer()) {
        const int id = v["id"].get<int>();
        r.replies[id] = std::move(v);
      } else {
        r.unnumbered.push_back(std::move(v));
      }
    }
    std::stringstream e;
    e << std::ifstream(err).rdbuf();
    r.err = e.str();
    return r;
  }

 private:
  fs::path root_;
};

json ok(json value) { return json{{"ok", true}, {"json", std::move(value)}}; }
json failed(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

// The reply to `id` without its id, or a note that none came.
json reply(const ToolRun& run, int id) {
  auto it = run.replies.find(id);
  if (it == run.replies.end()) return "no reply to " + std::to_string(id);
  json v = it->second;
  v.erase("id");
  return v;
}

TEST(HeadlessTest, ScriptedFirstRun) {
  Home home;
  const ToolRun run = home.run({
      R"({"id":1,"cmd":"vemo_setup_password","args":{"password":"correct horse battery"}})",
      R"({"id":2,"cmd":"vemo_lock","args":{}})",
      R"({"id":3,"cmd":"vemo_unlock","args":{"password":"wrong horse battery"}})",
      R"({"id":4,"cmd":"vemo_status"})",
      R"({"id":5,"cmd":"vemo_unlock","args":{"password":"correct horse battery"}})",
      R"({"id":6,"cmd":"sync_status"})",
      R"({"id":7,"cmd":"mail_local_threads","args":{"view":"inbox"}})",
      R"({"id":8,"cmd":"diagnostics_report","args":{}})",
  });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.stray.empty()) << run.stray.front();
  EXPECT_TRUE(run.unnumbered.empty()) << run.unnumbered.front();
  const fs::path store = home.root() / "data" / "co.quillory.tarnwick" / "vemo.sqlite";
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "Tarnwick core: store " + store.string());

  EXPECT_EQ(reply(run, 1), ok(nullptr));
  EXPECT_EQ(reply(run, 2), ok(nullptr));
  EXPECT_EQ(reply(run, 3), failed("Wrong master password"));
  const json status = reply(run, 4);
  EXPECT_EQ(status["json"]["has_master_password"], true) << status;
  EXPECT_EQ(status["json"]["unlocked"], false) << status;  // the wrong password opened nothing
  EXPECT_EQ(reply(run, 5), ok(nullptr));
  EXPECT_EQ(reply(run, 6),
            ok({{"phase", "stopped"}, {"last_synced_at", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(reply(run, 7), ok(json::array()));

  // The report: the header of a store that never synced, then the log as written.
  const json report = reply(run, 8);
  ASSERT_TRUE(report["json"].is_string()) << report;
  const std::string text = report["json"].get<std::string>();
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  const std::size_t at = text.find("\ncommit: ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string commit = text.substr(at + 9, 7);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
  const std::string head = "Tarnwick diagnostics\napp: 2.42.1\ncommit: " + commit +
                           "\nplatform: linux " + std::string(names.machine) +
                           "\nsync: stopped\nlast sync: never\npending writes: 0\n"
                           "blocked tables: none\n\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  std::istringstream log(text.substr(head.size()));
  std::vector<std::string> events;
  for (std::string line; std::getline(log, line);) {
    const json record = json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    events.push_back(record.value("event", ""));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "app.started");
  EXPECT_EQ(text.find("horse"), std::string::npos) << text;  // no password reaches the log

  // Locking stopped nothing that ran and said so; no sync ever started.
  for (const auto& e : run.events) {
    EXPECT_EQ(e["event"], "sync-status") << e;
    EXPECT_EQ(e["payload"]["phase"], "stopped") << e;
  }
}

TEST(HeadlessTest, RawBodiesAndStrictLines) {
  Home home;
  const std::string verify_headers =
      R"("headers":{"x-attachment-id":"a1","x-attachment-ack":"AAAA",)"
      R"("x-attachment-key-version":"1","x-attachment-sha256":"00"})";
  const ToolRun run = home.run({
      R"({"id":1,"cmd":"vemo_setup_password","args":{"password":"correct horse battery"}})",
      // Raw bodies in base64 with their headers; no mail key is loaded on this device.
      R"({"id":2,"cmd":"mail_seal_attachment","body":"aGVsbG8=","headers":{"x-attachment-name":"YS50eHQ="}})",
      R"({"id":3,"cmd":"mail_migration_verify","body":"aGVsbG8=",)" + verify_headers + "}",
      R"({"id":4,"cmd":"mail_seal_attachment","body":"aGVsbG8=","headers":{"x-attachment-name":"#"}})",
      R"({"id":5,"cmd":"mail_open_attachment","body":"","headers":{"X-Attachment-Id":"a1"}})",
      R"({"id":6,"cmd":"mail_open_attachment","args":{},"headers":{"x-attachment-id":"a1"}})",
      R"({"id":7,"cmd":"vemo_unlock","body":"aGVsbG8="})",
      R"({"id":8,"cmd":"mail_seal_attachment","body":"not base64!"})",
      R"({"id":9,"cmd":"mail_seal_attachment","body":"aGVsbG8=","headers":{"x-attachment-name":1}})",
      // Repeated members inside the arguments, at any depth, and of the line's own members.
      R"({"id":10,"cmd":"mail_local_set_preferences","args":{"changes":{"darkmode":true,"darkmode":false}}})",
      R"({"id":11,"cmd":"mail_decrypt","args":{"items":[{"row_id":"a","fields":{},"row_id":"b"}]}})",
      R"({"id":12,"cmd":"sync_status","headers":{"h":"1","h":"2"}})",
      R"({"id":13,"cmd":"mail_local_set_preferences","args":{"changes":{"darkmode":true}}})",
      // Names are exact; a line that is not an invocation is answered, not skipped.
      R"({"id":14,"cmd":"Sync_status"})",
      R"({"id":15,"cmd":"sync_status "})",
      R"({"id":16})",
      R"({"id":17,"cmd":"sync_status","args":{},"body":""})",
      "not json",
      "",
      R"({"id":18,"cmd":"push_init"})",
      R"({"id":19,"cmd":"sync_status","cmd":"vemo_lock"})",
  });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.stray.empty()) << run.stray.front();

  EXPECT_EQ(reply(run, 1), ok(nullptr));
  EXPECT_EQ(reply(run, 2), (json{{"ok", true}, {"bytes", ""}}));  // zero bytes: upload as it is
  EXPECT_EQ(reply(run, 3),
            ok({{"ok", false},
                {"reason",
                 "the uploaded copy doesn't open: crypto error: no mail key version 1 on this "
                 "device"}}));
  EXPECT_EQ(reply(run, 4), failed("a name that isn't UTF-8 in base64"));
  EXPECT_EQ(reply(run, 5), failed("invalid input: this attachment isn't on this device yet"));
  EXPECT_EQ(reply(run, 6), failed("expected the file's bytes"));
  EXPECT_EQ(reply(run, 7),
            failed("invalid args `password` for command `vemo_unlock`: command vemo_unlock "
                   "expected a value for key password but the IPC call used a bytes payload"));
  EXPECT_EQ(reply(run, 8), failed("body: not base64"));
  EXPECT_EQ(reply(run, 9), failed("headers: x-attachment-name: expected text"));
  EXPECT_EQ(reply(run, 10),
            failed("invalid args `changes` for command `mail_local_set_preferences`: duplicate "
                   "field `darkmode`"));
  EXPECT_EQ(reply(run, 11),
            failed("invalid args `items` for command `mail_decrypt`: duplicate field `row_id`"));
  EXPECT_EQ(reply(run, 12)["json"]["phase"], "stopped") << reply(run, 12);
  // The same change without the repeat reaches the store (which has not synced yet).
  EXPECT_EQ(reply(run, 13), failed("database error: local changes aren't synced yet"));
  EXPECT_EQ(reply(run, 14), failed("Command Sync_status not found"));
  EXPECT_EQ(reply(run, 15), failed("Command sync_status  not found"));
  const std::string shape = R"(expected {"id": ..., "cmd": name, "args": {...}})";
  EXPECT_EQ(reply(run, 16), failed(shape));
  EXPECT_EQ(reply(run, 17), failed("a line has args or a body, not both"));
  ASSERT_EQ(run.unnumbered.size(), 1u);  // "not json"; the empty line is skipped
  EXPECT_EQ(run.unnumbered[0], (json{{"id", nullptr}, {"ok", false}, {"error", shape}}));
  EXPECT_EQ(reply(run, 18), ok(nullptr));  // the tool went on after every refusal
  EXPECT_EQ(reply(run, 19), failed("invalid line: duplicate field `cmd`"));
}

using app_lib::testing::nested;

TEST(HeadlessTest, DeepAndUnholdableLinesAreAnsweredWithTheirIds) {
  Home home;
  const std::string deep = "nested deeper than 128 levels";
  const std::string fields = R"({"id":%,"cmd":"diag_log","args":{"event":"ui.x","level":"info",)"
                             R"("fields":)";
  auto numbered = [](std::string text, int id) {
    return text.replace(text.find('%'), 1, std::to_string(id));
  };
  const ToolRun run = home.run({
      // 100,000 levels in the arguments the commands walk, 300,000 in any command's.
      numbered(fields, 1) + nested(100000) + "}}",
      R"({"id":2,"cmd":"mail_local_set_preferences","args":{"changes":)" + nested(100000) + "}}",
      R"({"id":3,"cmd":"sync_status","args":{"x":)" + nested(300000) + "}}",
      // The deepest argument allowed: the arguments object and 127 levels inside it.
      numbered(fields, 4) + nested(127) + "}}",
      R"({"id":5,"cmd":"vemo_status","cmd":"vemo_lock"})",
      R"({"id":6,"cmd":"sync_status","args":{"a":1e400}})",
      "{\"id\":7,\"cmd\":\"sync_status\",\"args\":{\"a\":\"\xc3\x28\"}}",
      R"({"id":8,"cmd":"sync_status","args":{"a":"\ud83d"}})",
      R"({"id":18446744073709551617,"cmd":"sync_status"})",
      R"({"id":9,"cmd":"sync_status"})",
  });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.stray.empty()) << run.stray.front();
  EXPECT_EQ(reply(run, 1), failed(deep));
  EXPECT_EQ(reply(run, 2), failed(deep));
  EXPECT_EQ(reply(run, 3), failed(deep));
  EXPECT_EQ(reply(run, 4), ok(nullptr));
  EXPECT_EQ(reply(run, 5), failed("invalid line: duplicate field `cmd`"));
  EXPECT_EQ(reply(run, 6), failed("invalid line: number overflow parsing '1e400'"));
  EXPECT_EQ(reply(run, 7), failed("invalid line: invalid string: ill-formed UTF-8 byte"));
  EXPECT_EQ(reply(run, 8),
            failed("invalid line: invalid string: surrogate U+D800..U+DBFF must be followed by "
                   "U+DC00..U+DFFF"));
  // An id past every JSON number type comes back as sent; members in the line's own order.
  const std::string status = R"("ok":true,"json":{"phase":"stopped","last_synced_at":null,)"
                             R"("error":null}})";
  EXPECT_EQ(
      std::count(run.lines.begin(), run.lines.end(), R"({"id":18446744073709551617,)" + status), 1);
  EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), R"({"id":9,)" + status), 1);
}

}  // namespace
