// The plugins through the shell, as the interface calls them: the order they are
// registered in, the program's own commands refused to any page but its own in window
// "main", files written only where the user chose in a save dialog, the opener's schemes,
// and the HTTP client's request-and-body flow.
#include "src/lib/plugins/table/plugin_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <thread>

#include "push/push.hpp"
#include "src/lib/capability/permissions.hpp"
#include "src/lib/plugins/desktop.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/test_host.hpp"
#include "vemo-client/src/crypto.hpp"

namespace app_lib::plugins {
namespace {

using nlohmann::json;
// The expected refusal texts below spell this origin out, so changing it means changing those
// strings too.
constexpr std::string_view kRemote = "https://evil.test";

// Each test gets a fresh host with its own state. The dialog and launcher are already built when
// the constructor body runs, although they are declared after the host, and the tests keep their
// own pointers to them so that they can script answers and read what was recorded.
class PluginTableTest : public ::testing::Test {
 protected:
  PluginTableTest() {
    // The window's own dialog and launcher come first; install keeps them.
    host_.app().manage<SaveDialog>(dialog_);
    host_.app().manage<Launcher>(launcher_);
    register_shell_state(host_.app());
  }

  // Waits for the reply before returning, so the calls of one test run one after another and a
  // later call can rely on the effects of an earlier one.
  Reply call(std::string command, json args = json::object()) {
    return host_.invoke(std::move(command), std::move(args)).get();
  }

  TestHost host_;
  std::shared_ptr<HeadlessSaveDialog> dialog_ = std::make_shared<HeadlessSaveDialog>();
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
};

TEST_F(PluginTableTest, PluginsRegisteredInOrderAfterThePushTokenStore) {
  ASSERT_NE(host_.app().state<push::LocalTokenStorage>(), nullptr);
  auto registry = host_.app().state<PluginRegistry>();
  // Stops the test here on null, because the next check dereferences the registry.
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->order,
            (std::vector<std::string>{"http", "fs", "notification", "os", "process", "opener",
                                      "clipboard", "dialog"}));
  // Comparing pointers shows that the very objects the fixture supplied are still registered, not
  // merely others of the same type.
  EXPECT_EQ(host_.app().state<SaveDialog>(), dialog_);
  EXPECT_EQ(host_.app().state<Launcher>(), launcher_);
  // The fixture registers no clipboard, so the one found here comes from register_shell_state; the
  // cast checks its concrete type.
  EXPECT_NE(std::dynamic_pointer_cast<MemoryClipboard>(host_.app().state<Clipboard>()), nullptr);
}

TEST_F(PluginTableTest, OwnCommandsAnswerOnlyTheAppsOwnPagesInMain) {
  const auto& table = command_router().entries();
  // With an empty table the loop below would pass without checking anything.
  ASSERT_FALSE(table.empty());
  for (const auto& entry : table) {
    const std::string name(entry.name);
    SCOPED_TRACE(name);
    // Empty arguments are enough even for rows that need some: the router asks for admission
    // before a row reads its arguments, so the refusal has to come before any complaint about a
    // missing key.
    Reply remote = host_.invoke_from(name, json::object(), "main", std::string(kRemote)).get();
    ASSERT_EQ(remote.kind, Reply::Kind::Failure);
    EXPECT_EQ(remote.error,
              "Command " + name + " not allowed from a page of origin \"https://evil.test\"");
    // The origin is now the right one and the window the wrong one, so each condition is tested
    // without help from the other.
    Reply other =
        host_.invoke_from(name, json::object(), "second", std::string(capability::kAppOrigin))
            .get();
    ASSERT_EQ(other.kind, Reply::Kind::Failure);
    EXPECT_EQ(other.error, "Command " + name + " not allowed on window \"second\"");
  }
  // A refused command did nothing: the token a remote page tried to set is not there.
  Reply set =
      host_.invoke_from("push_token_set", {{"token", "planted"}}, "main", std::string(kRemote))
          .get();
  EXPECT_EQ(set.kind, Reply::Kind::Failure);
  EXPECT_EQ(call("push_token_get").value, json(nullptr));
  // Plugin operations are refused to such callers too.
  Reply clip =
      host_.invoke_from("clipboard.read_text", json::object(), "main", std::string(kRemote)).get();
  // The refusal of a plugin operation starts with its name, without the leading "Command" found in
  // the refusals of the program's own rows.
  EXPECT_EQ(clip.error,
            "clipboard.read_text not allowed from a page of origin \"https://evil.test\"");
}

TEST_F(PluginTableTest, FilesAreWrittenOnlyWhereTheUserChose) {
  const auto chosen = host_.root() / "report.pdf";
  // The bytes travel inside a JSON string as base64; the read further down compares the decoded
  // content, "%PDF", with what reached the disk.
  const std::string data = vemo_client::crypto::b64_encode(vemo_client::crypto::as_bytes("%PDF"));

  // The same path and data succeed further down, so the dialog's answer is what makes the
  // difference.
  Reply early = call("fs.write_file", {{"path", chosen.string()}, {"data", data}});
  EXPECT_EQ(early.error, "forbidden path: the file was not chosen in a save dialog");
  EXPECT_FALSE(std::filesystem::exists(chosen));

  EXPECT_EQ(call("dialog.save", {{"default_path", "report.pdf"}}).value,
            json(nullptr));  // cancelled
  // The host holds this same dialog object, so the path scripted here is what the next dialog.save
  // returns.
  dialog_->script(chosen);
  Reply saved = call("dialog.save", {{"default_path", "report.pdf"}});
  ASSERT_EQ(saved.kind, Reply::Kind::Json) << saved.error;
  EXPECT_EQ(saved.value, chosen.string());

  Reply wrote = call("fs.write_file", {{"path", chosen.string()}, {"data", data}});
  ASSERT_EQ(wrote.kind, Reply::Kind::Json) << wrote.error;
  std::ifstream in(chosen, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF");

  // A sibling in the same folder is still refused: choosing a file permits that path, not its
  // directory.
  const auto beside = host_.root() / "other.txt";
  EXPECT_EQ(call("fs.write_text_file", {{"path", beside.string()}, {"text", "x"}}).kind,
            Reply::Kind::Failure);
  EXPECT_FALSE(std::filesystem::exists(beside));
  // Having been chosen for saving does not make the file readable through the plugin.
  EXPECT_EQ(call("fs.read_file", {{"path", chosen.string()}}).error, kNotAvailable);
}

TEST_F(PluginTableTest, OpenerClipboardAndFacts) {
  struct Case {
    std::string command;
    json args;
    std::optional<json> value;  // none: a failure
    std::string error;          // when not empty, the failure's exact text
  };
  // The cases share one host and run in order: the first clipboard read finds nothing and gives
  // null, then the write stores "diagnostics", which the second read returns. Moving these rows
  // changes their expected values.
  const Case cases[] = {
      {"opener.open_url", {{"url", "https://example.org/a"}}, json(nullptr), ""},
      {"opener.open_url", {{"url", "mailto:someone@example.org"}}, json(nullptr), ""},
      {"opener.open_url", {{"url", "file:///etc/passwd"}}, std::nullopt, ""},
      {"opener.open_url", {{"url", "javascript:alert(1)"}}, std::nullopt, ""},
      {"clipboard.read_text", json::object(), json(nullptr), ""},
      {"clipboard.write_text", {{"text", "diagnostics"}}, json(nullptr), ""},
      {"clipboard.read_text", json::object(), json("diagnostics"), ""},
      {"app.name", json::object(), json("Tarnwick"), ""},
      {"app.version", json::object(), json("2.42.1"), ""},
      {"os.platform", json::object(), json("linux"), ""},
      {"os.family", json::object(), json("unix"), ""},
      {"notification.notify", {{"title", "x"}}, std::nullopt, std::string(kNotAvailable)},
      {"window.set_size", json::object(), std::nullopt,
       "window.set_size not allowed: no grant for this operation"},
      {"window.fly", json::object(), std::nullopt, "Command window.fly not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Reply r = call(c.command, c.args);
    // An expected json(nullptr) still counts as a value here, so it demands a successful reply
    // holding null; std::nullopt demands a failure.
    if (c.value) {
      ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
      EXPECT_EQ(r.value, *c.value);
    } else {
      ASSERT_EQ(r.kind, Reply::Kind::Failure);
      if (!c.error.empty()) {
        EXPECT_EQ(r.error, c.error);
      }
    }
  }
  // Comparing the whole list also proves that the refused file: and javascript: addresses never
  // reached the launcher.
  EXPECT_EQ(launcher_->opened(),
            (std::vector<std::string>{"https://example.org/a", "mailto:someone@example.org"}));
}

// A plain HTTP server on the IPv4 loopback (admitted on any port) answering "/ok".
class LoopbackServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect at once, even before the thread reaches accept.
  LoopbackServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      namespace http = boost::beast::http;
      // Connections are served one at a time with one request each; the socket closes at the end
      // of each pass.
      while (!stop_) {
        boost::asio::ip::tcp::socket socket(io_);
        // The error_code overloads report failures here instead of throwing; an exception leaving
        // the thread function would end the process.
        boost::beast::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stop_) continue;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) continue;
        // Beast writes the HTTP version as major times ten plus minor, so 11 means HTTP/1.1.
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = "{\"ok\":true}";
        // Sets Content-Length from the body, which must therefore be assigned first; here it is 11
        // bytes.
        res.prepare_payload();
        http::write(socket, res, ec);
      }
    });
  }
  // The thread may be blocked in accept, where it cannot see the flag. The flag is set first, then
  // a throwaway connection wakes the thread, which finds it set and leaves the loop. Without that
  // connection, join could wait forever; without join, the thread would outlive the members it
  // uses.
  ~LoopbackServer() {
    stop_ = true;
    boost::asio::ip::tcp::socket wake(io_);
    boost::beast::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  // Asks the acceptor for the port actually bound, since the one requested was 0.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PluginTableTest, HttpRequestThenBody) {
  LoopbackServer server;
  Reply started = call("http.fetch", {{"method", "GET"},
                                      {"url", server.url("/ok")},
                                      {"headers", json::array({json::array({"Accept", "*/*"})})}});
  ASSERT_EQ(started.kind, Reply::Kind::Json) << started.error;
  // This id ties the later calls to the request: fetch hands it out, fetch_send returns status and
  // headers, and fetch_read_body returns the content.
  const json rid = started.value.at("rid");

  Reply sent = call("http.fetch_send", {{"rid", rid}});
  ASSERT_EQ(sent.kind, Reply::Kind::Json) << sent.error;
  EXPECT_EQ(sent.value.at("status"), 200);
  // Searching the dumped text keeps the check independent of how the headers are laid out in JSON.
  EXPECT_NE(sent.value.at("headers").dump().find("application/json"), std::string::npos);

  Reply body = call("http.fetch_read_body", {{"rid", rid}});
  ASSERT_EQ(body.kind, Reply::Kind::Bytes) << body.error;
  EXPECT_EQ(std::string(body.body.begin(), body.body.end()), "{\"ok\":true}");
  // Reading the body used up the id, so a second read no longer finds it.
  EXPECT_EQ(call("http.fetch_read_body", {{"rid", rid}}).error, "unknown request id");

  // The refusal comes from the first step, before any send, and names the origin without the path
  // "/x".
  Reply outside = call("http.fetch", {{"method", "GET"}, {"url", "https://evil.test/x"}});
  EXPECT_EQ(outside.error, "url not allowed on the configured scope: https://evil.test");

  // A cancelled request is gone before it is sent.
  Reply again = call("http.fetch", {{"method", "GET"}, {"url", server.url("/ok")}});
  ASSERT_EQ(again.kind, Reply::Kind::Json);
  EXPECT_EQ(call("http.fetch_cancel", {{"rid", again.value.at("rid")}}).kind, Reply::Kind::Json);
  // After a cancel, the id gives the same error as one whose body has been read.
  EXPECT_EQ(call("http.fetch_send", {{"rid", again.value.at("rid")}}).error, "unknown request id");
}

}  // namespace
}  // namespace app_lib::plugins
