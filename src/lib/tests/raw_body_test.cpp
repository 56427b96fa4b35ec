// A raw request body carries a file in the clear: the command reads it whole, and by the time
// the caller hears back the router has overwritten it with zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "src/lib/capability/permissions.hpp"
#include "src/lib/router.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/task.hpp"
#include "src/lib/test_host.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"

namespace app_lib {
namespace {

using nlohmann::json;

const Bytes kFile{'s', 'e', 'c', 'r', 'e', 't', ' ', 'p', 'l', 'a', 'n'};

// What the caller sees of the request's own buffer at the moment it is answered.
struct Seen {
  Reply reply;
  Bytes buffer;
};

// Routes a raw-body request on the host's main thread. The body's buffer moves with the
// request, so `data` keeps pointing at it while the request lives, which it does until the
// answer has been given.
Seen route_raw(TestHost& host, const Router& router, const std::string& name, Headers headers) {
  Request r;
  r.command = name;
  r.origin = std::string(capability::kAppOrigin);  // the program's own page
  Bytes body = kFile;
  const std::uint8_t* data = body.data();
  const std::size_t size = body.size();
  r.payload = std::move(body);
  r.headers = std::move(headers);
  auto done = std::make_shared<std::promise<Seen>>();
  auto future = done->get_future();
  r.responder = Responder([done, data, size](Reply reply) {
    done->set_value(Seen{std::move(reply), Bytes(data, data + size)});
  });
  host.on_main_thread([&] { EXPECT_TRUE(router.route(Call{host.app(), std::move(r)})); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
  return future.get();
}

bool all_zero(const Bytes& b) {
  return !b.empty() && std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

TEST(RawBodyTest, WipedOnceTheCommandHasAnswered) {
  auto read = [](const Request& r) -> Reply {
    const auto& body = std::get<Bytes>(r.payload);
    return Reply::json(body == kFile);  // the command itself saw the whole file
  };
  auto read_later = [read](const Request& r) -> asio::awaitable<Reply> {
    auto pending = run_blocking([&] { return read(r); });
    auto reply = co_await std::move(pending);
    co_return reply ? *reply : Reply::failure(reply.error().text);
  };
  const Router router({
      sync_command("read_now", read, Req{}),
      task_command("read_later", read_later, Req{}),
      task_command(
          "refuse", [](const Request&) { return Reply::failure("expected something else"); },
          Req{}),
  });
  TestHost host(&router);
  for (const char* name : {"read_now", "read_later", "refuse"}) {
    Seen seen = route_raw(host, router, name, {});
    EXPECT_TRUE(all_zero(seen.buffer)) << name;
    EXPECT_EQ(seen.buffer.size(), kFile.size()) << name;
    if (std::string(name) != "refuse") {
      EXPECT_EQ(seen.reply.value, true) << name;
    }
  }
}

TEST(RawBodyTest, SealingWipesThePlainFile) {
  TestHost host;
  std::expected<void, std::string> setup;
  host.on_main_thread([&] { setup = run_setup(host.app()); });
  ASSERT_TRUE(setup) << setup.error();
  auto state = host.app().state<vemo::AppState>();
  ASSERT_TRUE(state);
  state->install_keys(vemo_client::SecretBytes::random(32), vemo_client::SecretBytes::random(32));
  const vemo::local_mail::testing::MailKeyring ring({1});
  {
    std::lock_guard lock(state->mail_keys_mu);
    state->mail_keys = ring.opened({1});
  }
  const Headers name{{"x-attachment-name", "cGxhbi50eHQ="}};  // "plan.txt"
  Seen sealed = route_raw(host, command_router(), "mail_seal_attachment", name);
  ASSERT_EQ(sealed.reply.kind, Reply::Kind::Bytes) << sealed.reply.error;
  EXPECT_GT(sealed.reply.body.size(), kFile.size());
  EXPECT_TRUE(all_zero(sealed.buffer));
  // A refused request is wiped too.
  Seen refused = route_raw(host, command_router(), "mail_seal_attachment", {});
  EXPECT_EQ(refused.reply.error, "missing x-attachment-name");
  EXPECT_TRUE(all_zero(refused.buffer));
}

}  // namespace
}  // namespace app_lib
