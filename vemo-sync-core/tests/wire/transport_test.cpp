/*
 * Checks the reconnect defaults a transport inherits and the shape of generated ids, with no
 * network: a stub transport runs on a local io_context, and ids are drawn straight from the
 * generator.
 */
#include "vemo-sync-core/src/wire/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "vemo-sync-core/src/wire/rid_generator.hpp"

namespace vemo_sync_core {
namespace {

// A transport that keeps the interface's defaults for reconnecting.
class FixedTransport : public SyncTransport {
 public:
  boost::asio::awaitable<Result<void>> send(nlohmann::json) override { co_return Result<void>{}; }
  boost::asio::awaitable<Result<std::optional<HubMessage>>> recv() override {
    co_return std::optional<HubMessage>{};
  }
  boost::asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
  bool is_connected() const override { return true; }
};

TEST(SyncTransport, DefaultsNeverRedial) {
  auto transport = std::make_shared<FixedTransport>();
  EXPECT_FALSE(transport->can_reconnect());
  boost::asio::io_context io;
  // Spawning only queues the coroutine; io.run() executes it on this thread. Calling done.get()
  // before that would block forever.
  auto done = boost::asio::co_spawn(io, transport->reconnect(), boost::asio::use_future);
  io.run();
  Result<void> r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SyncError::Kind::ConnectionClosed);
  EXPECT_TRUE(transport->is_connected());
}

TEST(RidGenerator, PrefixUnderscoreAndTwelveAlphabetCharacters) {
  // The prefixes include an empty one and ones holding underscores, so the id is split by prefix
  // length, not by searching for a separator.
  for (std::string prefix : {"", "dev_1", "a-b_c"}) {
    RidGenerator rids(prefix);
    std::set<std::string> seen;
    std::set<char> chars;
    for (int i = 0; i < 200; ++i) {
      std::string id = rids.next();
      // 13 is the underscore plus twelve characters: "dev_1" gives 5 + 13 = 18. Asserting the
      // length first keeps the substr calls below in range.
      ASSERT_EQ(id.size(), prefix.size() + 13) << id;
      ASSERT_EQ(id.substr(0, prefix.size() + 1), prefix + "_") << id;
      for (char c : id.substr(prefix.size() + 1)) {
        ASSERT_NE(RidGenerator::kAlphabet.find(c), std::string_view::npos) << id;
        chars.insert(c);
      }
      seen.insert(id);
    }
    // The set drops duplicates, so 200 entries mean no id repeated.
    EXPECT_EQ(seen.size(), 200u);
    // 2400 draws over 64 characters: every character shows up unless the mapping is off.
    EXPECT_EQ(chars.size(), 64u);
  }
}

}  // namespace
}  // namespace vemo_sync_core
