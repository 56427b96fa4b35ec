// The router's mechanics over the in-process host: exact names, reading order, every
// argument type, the shell's failure texts, and how sync and task rows are scheduled.
#include "src/lib/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "src/lib/task.hpp"
#include "src/lib/test_host.hpp"

namespace app_lib {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The handler adds on the thread that runs sync commands and the test reads from its own, so the
// count has to be atomic.
struct Counter {
  std::atomic<int> value{0};
};
// The fixture manages only a Counter, so a command asking for this type fails while its arguments
// are being read.
struct NeverRegistered {};

// Gates that tests open to let a blocked command finish.
struct Gates {
  // Each promise is declared before its future, because the future's initializer takes it from the
  // promise. A promise can be set only once, so each gate opens once per test.
  std::promise<void> open_slow;
  std::shared_future<void> slow = open_slow.get_future().share();
  std::promise<void> open_sync;
  std::shared_future<void> sync = open_sync.get_future().share();
};
// Handlers are free functions or lambdas without captures, so they reach the running test's gates
// through this pointer. It is null outside a RouterTest, where "slow", "fast" and "sync_block"
// must not be invoked.
Gates* g_gates = nullptr;

// Serves both as the handler of mail_local_threads and as the builder of the expected values in
// RequestTable. An absent count becomes an explicit null: inbox with no counts gives view "inbox",
// page null, per_page null.
json page_args(View view, std::optional<std::uint32_t> page, std::optional<std::uint32_t> per) {
  // The enumerator's value is the index, so the names must stand in the enumerators' order,
  // counted from 0.
  return {{"view", EnumNames<View>::names[static_cast<int>(view)]},
          {"page", page ? json(*page) : json(nullptr)},
          {"per_page", per ? json(*per) : json(nullptr)}};
}

asio::awaitable<json> slow_task() {
  // The wait happens on the blocking pool and the coroutine is suspended meanwhile, which leaves
  // the task threads free to run "fast", the command that opens this gate.
  auto r = co_await run_blocking([] { g_gates->slow.wait(); });
  if (!r) throw std::runtime_error(r.error().text);
  co_return "slow";
}

Router test_router() {
  return Router({
      task_command("mail_local_threads", page_args, Arg<View>{"view"},
                   Arg<std::optional<std::uint32_t>>{"page"},
                   Arg<std::optional<std::uint32_t>>{"per_page"}),
      sync_command(
          "mail_local_thread", [](std::string id) { return "one:" + id; }, Arg<std::string>{"id"}),
      sync_command(
          "mail_local_set_done",
          [](Counter& c, std::string id, bool done) {
            // Reached only when the state and both arguments were read, so the count shows how
            // many calls got past argument checking.
            ++c.value;
            return json{{"id", id}, {"done", done}};
          },
          State<Counter>{}, Arg<std::string>{"id"}, Arg<bool>{"done"}),
      sync_command(
          "types",
          [](std::vector<std::string> ids, std::optional<Kind> kind, std::optional<Sort> sort,
             JsonObject obj, std::optional<std::string> name) {
            // Enums are echoed as their numbers ("pdf" comes back as 0), and an optional that was
            // null or left out comes back as null.
            return json{{"ids", ids},
                        {"kind", kind ? json(static_cast<int>(*kind)) : json(nullptr)},
                        {"sort", sort ? json(static_cast<int>(*sort)) : json(nullptr)},
                        {"obj", obj.value},
                        {"name", name ? json(*name) : json(nullptr)}};
          },
          Arg<std::vector<std::string>>{"ids"}, Arg<std::optional<Kind>>{"kind"},
          Arg<std::optional<Sort>>{"sort"}, Arg<JsonObject>{"obj"},
          Arg<std::optional<std::string>>{"name"}),
      sync_command(
          "needs_state", [](NeverRegistered&) {}, State<NeverRegistered>{}),
      sync_command("fails",
                   []() -> std::expected<int, std::string> {
                     // The text becomes the reply's error unchanged, without the "invalid args"
                     // prefix that argument failures get.
                     return std::unexpected("invalid input: no such thing");
                   }),
      task_command(
          "attachment",
          [](const Request& req) -> std::expected<Bytes, std::string> {
            // The header is checked before the payload, so a JSON call has to carry the header to
            // reach the second error text.
            const std::string* name = req.headers.get("x-attachment-name");
            if (name == nullptr) return std::unexpected("missing x-attachment-name");
            const auto* body = std::get_if<Bytes>(&req.payload);
            if (body == nullptr) return std::unexpected("expected the file's bytes");
            // The request is const, so the body is copied before the name is appended. The result
            // shows in one value that both the bytes and the header arrived.
            Bytes out(*body);
            out.insert(out.end(), name->begin(), name->end());
            return out;
          },
          Req{}),
      task_command("empty_bytes", [] { return Bytes{}; }),
      task_command("slow", slow_task),
      task_command("fast",
                   [] {
                     // Setting a promise twice throws, so a test can invoke "fast" only once.
                     g_gates->open_slow.set_value();
                     return "fast";
                   }),
      task_command("throws", []() -> int { throw std::runtime_error("bad \"input\"\n"); }),
      task_command("throws_on_pool",
                   []() -> asio::awaitable<int> {
                     // An exception on the pool does not propagate through co_await; it arrives as
                     // the error side of the result. The handler can therefore turn it into an
                     // ordinary answer, here -1.
                     auto r = co_await run_blocking(
                         []() -> int { throw std::logic_error("pool fault"); });
                     if (!r) co_return -1;
                     co_return *r;
                   }),
      task_command("pool_failure_text",
                   []() -> asio::awaitable<Reply> {
                     // An int is not a std::exception and has no what(), so this gives the failure
                     // text without a message.
                     auto r = co_await run_blocking([]() -> int { throw 42; });
                     co_return r ? Reply::json(*r) : Reply::failure(r.error().text);
                   }),
      task_command("forever",
                   []() -> asio::awaitable<int> {
                     // An hour is far longer than the test runs, so this task ends only by being
                     // cancelled.
                     asio::steady_timer timer(co_await asio::this_coro::executor,
                                              std::chrono::hours(1));
                     co_await timer.async_wait(asio::use_awaitable);
                     co_return 1;
                   }),
      sync_command("sync_block",
                   [] {
                     // Waits directly on the thread that runs sync commands, unlike slow_task, so
                     // whatever is queued behind it has to wait too.
                     g_gates->sync.wait();
                     return "blocked";
                   }),
      sync_command("sync_ping", [] { return "pong"; }),
  });
}

class RouterTest : public ::testing::Test {
 protected:
  // The host keeps a pointer to the router, so router_ is declared before host_ and outlives it.
  // The gates come first and go last, since handlers may still be using them.
  RouterTest() : router_(test_router()), host_(&router_) {
    g_gates = &gates_;
    // The counter must be managed before the first call, or mail_local_set_done would fail for
    // want of its state.
    host_.app().manage(std::make_shared<Counter>());
  }
  // This body runs before host_ is destroyed, so a test must have collected the answers of its
  // gated commands by the time it ends.
  ~RouterTest() override { g_gates = nullptr; }

  // Blocks until the answer is there, so a command waiting at a gate needs host_.invoke and its
  // future instead.
  Reply call(const std::string& name, json payload) {
    return host_.invoke(name, std::move(payload)).get();
  }

  Gates gates_;
  Router router_;
  TestHost host_;
};

// Only the field that matches `ok` is compared; the other is left null or empty.
struct Case {
  const char* label;
  const char* command;
  json payload;
  bool ok;
  json value;         // when ok
  std::string error;  // when not
};

TEST_F(RouterTest, RequestTable) {
  const std::string threads = "mail_local_threads";
  // Arguments are read in the order of registration and the first failure is reported. In "enum
  // not a member" the required `obj` is missing too, but `sort` is read before it and gives the
  // text. The count rows sit on both sides of the 32-bit limit: 4294967295 passes and 4294967296
  // is refused.
  const Case cases[] = {
      {"view only",
       "mail_local_threads",
       {{"view", "inbox"}},
       true,
       page_args(View::Inbox, {}, {}),
       ""},
      {"per_page null",
       "mail_local_threads",
       {{"view", "pinned"}, {"per_page", nullptr}},
       true,
       page_args(View::Pinned, {}, {}),
       ""},
      {"all given",
       "mail_local_threads",
       {{"view", "archive"}, {"page", 0}, {"per_page", 4294967295u}},
       true,
       page_args(View::Archive, 0, 4294967295u),
       ""},
      {"camel case counts missing",
       "mail_local_threads",
       {{"view", "inbox"}, {"perPage", 5}},
       true,
       page_args(View::Inbox, {}, {}),
       ""},
      {"extra and injected keys ignored",
       "mail_local_threads",
       {{"view", "inbox"}, {"state", 1}, {"app", "x"}, {"other", true}},
       true,
       page_args(View::Inbox, {}, {}),
       ""},
      {"per_page -1",
       "mail_local_threads",
       {{"view", "inbox"}, {"per_page", -1}},
       false,
       {},
       "invalid args `per_page` for command `mail_local_threads`: expected an unsigned 32-bit "
       "integer, found the number -1"},
      {"per_page 2.5",
       "mail_local_threads",
       {{"view", "inbox"}, {"per_page", 2.5}},
       false,
       {},
       "invalid args `per_page` for command `mail_local_threads`: expected an unsigned 32-bit "
       "integer, found the number 2.5"},
      {"page 2^32",
       "mail_local_threads",
       {{"view", "inbox"}, {"page", 4294967296ull}},
       false,
       {},
       "invalid args `page` for command `mail_local_threads`: expected an unsigned 32-bit "
       "integer, found the number 4294967296"},
      {"view missing",
       "mail_local_threads",
       json::object(),
       false,
       {},
       "invalid args `view` for command `mail_local_threads`: command mail_local_threads "
       "missing required key view"},
      {"view null is not optional",
       "mail_local_threads",
       {{"view", nullptr}},
       false,
       {},
       "invalid args `view` for command `mail_local_threads`: expected one of \"inbox\", "
       "\"pinned\", \"archive\", found null"},
      {"view case",
       "mail_local_threads",
       {{"view", "Inbox"}},
       false,
       {},
       "invalid args `view` for command `mail_local_threads`: expected one of \"inbox\", "
       "\"pinned\", \"archive\", found the string \"Inbox\""},
      {"only the first failure",
       "mail_local_threads",
       {{"page", -1}, {"per_page", 2.5}},
       false,
       {},
       "invalid args `view` for command `mail_local_threads`: command mail_local_threads "
       "missing required key view"},
      {"key in capitals",
       "mail_local_set_done",
       {{"id", "t1"}, {"DONE", true}},
       false,
       {},
       "invalid args `done` for command `mail_local_set_done`: command mail_local_set_done "
       "missing required key done"},
      {"wrong type",
       "mail_local_set_done",
       {{"id", 123}, {"done", true}},
       false,
       {},
       "invalid args `id` for command `mail_local_set_done`: expected a string, found the "
       "number 123"},
      {"state before args",
       "mail_local_set_done",
       {{"id", "t1"}, {"done", true}},
       true,
       {{"id", "t1"}, {"done", true}},
       ""},
      {"thread is not threads", "mail_local_thread", {{"id", "x"}}, true, "one:x", ""},
      {"case variant",
       "Mail_local_thread",
       {{"id", "x"}},
       false,
       {},
       "Command Mail_local_thread not found"},
      {"trailing blank",
       "mail_local_thread ",
       {{"id", "x"}},
       false,
       {},
       "Command mail_local_thread  not found"},
      {"prefix", "mail_local", {{"id", "x"}}, false, {}, "Command mail_local not found"},
      {"types",
       "types",
       {{"ids", {"a", "b"}}, {"kind", "pdf"}, {"sort", nullptr}, {"obj", {{"k", {1, 2}}}}},
       true,
       {{"ids", {"a", "b"}},
        {"kind", 0},
        {"sort", nullptr},
        {"obj", {{"k", {1, 2}}}},
        {"name", nullptr}},
       ""},
      {"array with a number",
       "types",
       {{"ids", {"a", 1}}, {"obj", json::object()}},
       false,
       {},
       "invalid args `ids` for command `types`: expected a string, found the number 1"},
      {"enum not a member",
       "types",
       {{"ids", json::array()}, {"sort", "biggest"}},
       false,
       {},
       "invalid args `sort` for command `types`: expected one of \"newest\", \"oldest\", "
       "\"largest\", \"name\", found the string \"biggest\""},
      {"object given an array",
       "types",
       {{"ids", json::array()}, {"obj", json::array()}},
       false,
       {},
       "invalid args `obj` for command `types`: expected an object, found an array"},
      {"missing state",
       "needs_state",
       json::object(),
       false,
       {},
       "invalid args `state` for command `needs_state`: the state it needs is not registered"},
      {"handler error as is", "fails", json::object(), false, {}, "invalid input: no such thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = call(c.command, c.payload);
    if (c.ok) {
      // A reply of the wrong kind ends the whole test, later rows included, and prints the error
      // that came instead of a value.
      ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
      EXPECT_EQ(r.value, c.value);
    } else {
      ASSERT_EQ(r.kind, Reply::Kind::Failure) << r.value.dump();
      EXPECT_EQ(r.error, c.error);
    }
  }
  // "key in capitals" and "wrong type" name the same command, but fail before its handler is
  // entered.
  EXPECT_EQ(host_.app().state<Counter>()->value.load(), 1);  // only the one good call ran
}

TEST_F(RouterTest, RawBodiesAndHeaders) {
  // Raw bytes to a command that reads JSON arguments.
  Reply r = host_.invoke_raw("mail_local_thread", Bytes{1, 2, 3}).get();
  ASSERT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_EQ(r.error,
            "invalid args `id` for command `mail_local_thread`: command mail_local_thread "
            "expected a value for key id but the IPC call used a bytes payload");

  // Header names match without regard to case; the body keeps its zero bytes.
  r = host_.invoke_raw("attachment", Bytes{0, 'a', 0}, Headers{{"X-Attachment-Name", "n"}}).get();
  ASSERT_EQ(r.kind, Reply::Kind::Bytes) << r.error;
  // Three body bytes and the one-byte name make four; text handling that stopped at a zero would
  // lose some.
  EXPECT_EQ(r.body, (Bytes{0, 'a', 0, 'n'}));

  // The header is present, so the handler gets past its first check and fails on the JSON payload.
  r = host_.invoke("attachment", json::object(), Headers{{"x-attachment-name", "n"}}).get();
  EXPECT_EQ(r.error, "expected the file's bytes");

  r = host_.invoke("empty_bytes", json::object()).get();
  // An empty body must still be a Bytes reply, not a JSON null or a failure.
  ASSERT_EQ(r.kind, Reply::Kind::Bytes);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(RouterTest, TasksAnswerInFinishingOrder) {
  auto slow = host_.invoke("slow", json::object());
  // Shows that "slow" is waiting at its gate before "fast" is sent; otherwise the finishing order
  // would prove nothing.
  ASSERT_EQ(slow.wait_for(50ms), std::future_status::timeout);
  auto fast = host_.invoke("fast", json::object());  // lets slow finish, after itself
  EXPECT_EQ(fast.get().value, "fast");
  Reply s = slow.get();
  EXPECT_EQ(s.value, "slow") << s.error;
}

TEST_F(RouterTest, SyncCommandBlocksTheNext) {
  // The order of these three calls matters: the blocking command has to be at the head of the
  // queue.
  auto blocked = host_.invoke("sync_block", json::object());
  auto ping = host_.invoke("sync_ping", json::object());
  auto task = host_.invoke("empty_bytes", json::object());  // queued behind it too
  EXPECT_EQ(ping.wait_for(100ms), std::future_status::timeout);
  // The 100 ms wait above has already given the task its time, so a poll is enough.
  EXPECT_EQ(task.wait_for(0ms), std::future_status::timeout);
  // The checks above are EXPECTs because an early return would leave the handler waiting at a
  // closed gate.
  gates_.open_sync.set_value();
  EXPECT_EQ(blocked.get().value, "blocked");
  EXPECT_EQ(ping.get().value, "pong");
  EXPECT_EQ(task.get().kind, Reply::Kind::Bytes);
}

TEST_F(RouterTest, FaultsBecomeTheirTaskTexts) {
  Reply r = call("throws", json::object());
  ASSERT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_TRUE(r.error.starts_with("task ")) << r.error;
  // The task's number varies, so only the two ends of the text are compared. The quotes and the
  // newline in the message come back escaped.
  EXPECT_TRUE(r.error.ends_with(" panicked with message \"bad \\\"input\\\"\\n\"")) << r.error;

  r = call("pool_failure_text", json::object());
  ASSERT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_TRUE(r.error.starts_with("task ") && r.error.ends_with(" panicked")) << r.error;

  // The handler caught the pool's fault itself, so the reply is a value and not a failure.
  EXPECT_EQ(call("throws_on_pool", json::object()).value, -1);
  // The runtime goes on after every fault.
  EXPECT_EQ(call("mail_local_threads", {{"view", "inbox"}}).kind, Reply::Kind::Json);
}

TEST(TaskShutdown, UnfinishedTaskAnswersCancelled) {
  Router router = test_router();
  // Held by pointer so that the host can be destroyed in mid-test while the future lives on.
  auto host = std::make_unique<TestHost>(&router);
  auto pending = host->invoke("forever", json::object());
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // Tearing down the host has to answer the pending call, or the get() below would have no reply
  // to return.
  host.reset();
  Reply r = pending.get();
  ASSERT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_TRUE(r.error.starts_with("task ") && r.error.ends_with(" was cancelled")) << r.error;
}

TEST(TaskTexts, Forms) {
  EXPECT_EQ(task_panicked_text(7, "a\"b\\c\td\x01"),
            "task 7 panicked with message \"a\\\"b\\\\c\\td\\u{1}\"");
  // Without a message the text stops after "panicked", as for the thrown int above.
  EXPECT_EQ(task_panicked_text(7, std::nullopt), "task 7 panicked");
  EXPECT_EQ(task_cancelled_text(9), "task 9 was cancelled");
}

}  // namespace
}  // namespace app_lib
