// The hub URL the client dials and the form in which a URL reaches the log.
#include "vemo-sync-core/src/link/ws_client.hpp"

#include <gtest/gtest.h>

#include "vemo-sync-core/src/base/redact.hpp"

namespace vemo_sync_core {
namespace {

// Checks two pure string functions against tables of input and exact expected output: one builds
// the URL to dial, the other hides the sensitive parts of a URL before it is logged. Rows are
// checked with EXPECT_EQ and print their URL, so one mismatch does not hide the rows after it.
TEST(BuildHubUrl, AddsThePathAndTheEncodedToken) {
  struct Case {
    const char* url;
    // No token leaves the query alone, while an empty token still adds "token=" with nothing after
    // it.
    std::optional<std::string_view> token;
    const char* expected;
  };
  const Case cases[] = {
      {"wss://hub.example/sync", std::nullopt, "wss://hub.example/sync"},
      {"wss://hub.example/sync", "abc", "wss://hub.example/sync?token=abc"},
      {"ws://127.0.0.1:8080/sync?v=2", "abc", "ws://127.0.0.1:8080/sync?v=2&token=abc"},
      {"ws://127.0.0.1:8080", "abc", "ws://127.0.0.1:8080/?token=abc"},
      {"wss://hub.example", std::nullopt, "wss://hub.example/"},
      // The path goes before a query or fragment, never after it.
      {"wss://hub.example?v=2", std::nullopt, "wss://hub.example/?v=2"},
      {"wss://hub.example?v=2", "abc", "wss://hub.example/?v=2&token=abc"},
      {"ws://hub.example/sync#top", "abc", "ws://hub.example/sync?token=abc#top"},
      {"ws://hub.example/sync#a?b", "abc", "ws://hub.example/sync?token=abc#a?b"},
      // A token cannot change the URL around it.
      {"ws://h/sync", "a&b=c d#e?f/", "ws://h/sync?token=a%26b%3Dc%20d%23e%3Ff%2F"},
      {"ws://h/sync", "A-z_0.9~", "ws://h/sync?token=A-z_0.9~"},
      {"ws://h/sync", "", "ws://h/sync?token="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_hub_url(c.url, c.token), c.expected) << c.url;
  }
}

// User info in front of the host is replaced as well, up to the last '@' before the path, so
// "a@b@h" leaves only "h".
TEST(Redacted, HidesEveryTokenParameterAndNothingElse) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // A parameter counts only when its whole, case-sensitive name is "token" and a '=' follows. Its
  // value runs to the next '&', so "token=a=b" is hidden as one value.
  const Case cases[] = {
      {"wss://hub.example/sync", "wss://hub.example/sync"},
      {"wss://hub.example/sync?token=abc", "wss://hub.example/sync?token=<redacted>"},
      {"ws://h/s?a=1&token=abc&b=2", "ws://h/s?a=1&token=<redacted>&b=2"},
      {"ws://h/s?token=a&token=b", "ws://h/s?token=<redacted>&token=<redacted>"},
      {"ws://h/s?tokens=a&Token=b&token&xtoken=c", "ws://h/s?tokens=a&Token=b&token&xtoken=c"},
      {"ws://h/s?&&token=", "ws://h/s?&&token=<redacted>"},
      {"ws://h/s?token=a=b", "ws://h/s?token=<redacted>"},
      {"ws://h/s?", "ws://h/s?"},
      {"wss://user:pw@hub.example:8443/sync?token=t",
       "wss://<redacted>@hub.example:8443/sync?token=<redacted>"},
      {"ws://a@b@h/s", "ws://<redacted>@h/s"},
      {"ws://h/s?x=a@b", "ws://h/s?x=a@b"},
      {"ws://h/p@th", "ws://h/p@th"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact::redacted(c.url), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace vemo_sync_core
