// The WebSocket link on loopback against the scripted hub: the round trip of one request
// and its reply through the connection task, and one-way throughput of 1 KiB messages.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/hub_script.hpp"
#include "tests/support/scripted_hub.hpp"
#include "tests/support/test_pki.hpp"
#include "vemo-sync-core/src/wire/protocol.hpp"
#include "vemo-sync-core/src/link/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace frames = tarnwick_test_support::frames;
using tarnwick_test_support::HubOptions;
using tarnwick_test_support::HubSession;
using tarnwick_test_support::rid_of;
using tarnwick_test_support::ScriptedHub;
using tarnwick_test_support::TestPki;
using vemo_sync_core::WsClient;

HubOptions hub_options(const benchmark::State& state) {
  HubOptions options;
  options.tls = state.range(0) != 0;
  options.keep_frames = false;
  return options;
}

vemo_sync_core::WsClientConfig client_config() {
  vemo_sync_core::WsClientConfig config;
  config.extra_ca_pem = TestPki::instance().ca_pem();
  return config;
}

// Runs `body` with a connected client on an io_context driven by the benchmark's thread.
template <typename Body>
void with_client(benchmark::State& state, const ScriptedHub& hub, Body body) {
  asio::io_context ioc;
  auto task = [&]() -> asio::awaitable<void> {
    auto client =
        co_await WsClient::connect_with_config("bench", hub.url(), std::nullopt, client_config());
    if (!client) {
      state.SkipWithError(client.error().to_string().c_str());
      co_return;
    }
    co_await body(**client);
    (void)co_await (*client)->close();
  };
  asio::co_spawn(ioc, task(), asio::detached);
  ioc.run();
}

// One "version_check" and its "versions" reply per iteration.
void BM_RoundTrip(benchmark::State& state) {
  ScriptedHub hub(hub_options(state), [](HubSession& session, const std::string& text) {
    if (ScriptedHub::pong_for(text)) return;
    const auto request = nlohmann::json::parse(text);
    session.send(frames::versions(rid_of(request), nlohmann::json::object()));
  });
  with_client(state, hub, [&](WsClient& client) -> asio::awaitable<void> {
    std::uint64_t n = 0;
    for (auto _ : state) {
      auto sent = co_await client.send(
          vemo_sync_core::VersionCheckMessage::make(std::to_string(n++)).to_json());
      auto reply = co_await client.recv();
      if (!sent || !reply || !*reply) {
        state.SkipWithError("link lost");
        break;
      }
    }
  });
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->ArgName("tls")->UseRealTime();

// Messages of 1 KiB from the client to the hub, counted when the hub has read them.
void BM_OneWayKiB(benchmark::State& state) {
  constexpr int kBatch = 1000;
  ScriptedHub hub(hub_options(state));
  const nlohmann::json message = {{"blob", std::string(1024 - 11, 'x')}};  // 1024 bytes of text
  with_client(state, hub, [&](WsClient& client) -> asio::awaitable<void> {
    auto session = hub.wait_session(0, std::chrono::seconds(5));
    std::size_t expected = session ? session->received_count() : 0;
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) (void)co_await client.send(message);
      expected += kBatch;
      // This thread drives the runtime: yield to the connection task until the hub has
      // read the whole batch.
      while (session && session->received_count() < expected) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * 1024);
  });
}
BENCHMARK(BM_OneWayKiB)->Arg(0)->Arg(1)->ArgName("tls")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
