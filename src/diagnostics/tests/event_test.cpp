// Event names, tokens, error kinds and the line format.
#include "src/diagnostics/event.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "src/diagnostics/scrub.hpp"
#include "vemo-sync-core/src/base/logging.hpp"

namespace diagnostics {
namespace {

TEST(EventTest, Names) {
  for (const std::string& ok : std::vector<std::string>{
           "sync.failed", "a", "a1_b.c2", "app.started",
           std::string(31, 'a') + "." + std::string(30, 'b') + ".c", "x." + std::string(31, 'b')}) {
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", std::string(31, 'a') + "." + std::string(30, 'b') + ".cd", "Sync.failed",
           "sync..failed", ".sync", "sync.", "sync.1st", "sync-failed", "sync.f\xC3\xA4iled", "a b",
           "_a", "x." + std::string(32, 'b')}) {
    EXPECT_FALSE(valid_event_name(bad)) << bad;
  }
}

TEST(EventTest, Tokens) {
  for (const std::string& ok :
       std::vector<std::string>{"Timeout", "not_found", std::string(31, 'Z')}) {
    EXPECT_EQ(token(ok), ok);
  }
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(32, 'a'), "a-b", "a.b", "a b", "\xC3\xA9"}) {
    EXPECT_FALSE(token(bad)) << bad;
  }
}

TEST(EventTest, ShortcutAgreesWithTheScrubber) {
  // Names and tokens are checked against the scrubber without running it; over their
  // alphabets the answers must be the scrubber's own.
  const std::string alphabet = "az09_.";
  std::uint32_t seed = 1;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    seed = seed * 1103515245u + 12345u;
    for (std::size_t n = 1 + (seed >> 8) % 70; n > 0; --n) {
      seed = seed * 1103515245u + 12345u;
      s += alphabet[(seed >> 16) % (s.empty() ? 2 : alphabet.size())];
    }
    const bool unchanged = scrub(s) == s;
    if (s.find('.') == std::string::npos && s.size() <= 31) {
      EXPECT_EQ(token(s).has_value(), unchanged) << s;
    }
    if (valid_event_name(s)) {
      EXPECT_TRUE(unchanged) << s;
    }
    const bool segments_ok = s.size() <= 64 && s.back() != '.' &&
                             s.find("..") == std::string::npos &&
                             s.find("._") == std::string::npos &&
                             s.find(".0") == std::string::npos && s.find(".9") == std::string::npos;
    if (segments_ok && unchanged) {
      EXPECT_TRUE(valid_event_name(s)) << s;
    }
  }
}

struct FakeError {
  std::string text;
  std::string debug_string() const { return text; }
};

TEST(EventTest, ErrorKindAndCode) {
  Fields base;
  base.status = 3;
  base.error_name = "Old";
  Fields f = Fields::error_kind(base, FakeError{"Database(\"no such table\")"});
  EXPECT_EQ(f.error_name, "Database");
  EXPECT_EQ(f.status, 3u);
  EXPECT_FALSE(Fields::error_kind(base, FakeError{"(x)"}).error_name);
  EXPECT_FALSE(Fields::error_kind(base, FakeError{" Timeout"}).error_name);
  EXPECT_FALSE(Fields::error_kind(base, FakeError{std::string(32, 'A')}).error_name);
  EXPECT_EQ(Fields::with_code(base, "rate_limited").code, "rate_limited");
  EXPECT_FALSE(Fields::with_code(base, "rate-limited").code);
}

TEST(EventTest, LineFormat) {
  const std::string t = "2026-01-02T03:04:05.006Z";
  EXPECT_EQ(event_line(t, Level::Info, "app.started", {}),
            "{\"time\":\"2026-01-02T03:04:05.006Z\",\"level\":\"info\",\"service\":\"app\","
            "\"event\":\"app.started\"}");
  Fields all;
  all.error_name = "Timeout";
  all.error_message = "a\"b\\c\b\t\n\f\r\x01/\xC3\xA9";
  all.status = 0;
  all.duration_ms = 60000;
  all.count = UINT64_MAX;
  all.table = "thread";
  all.outcome = "ok";
  all.code = "E1";
  all.phase = "pull";
  EXPECT_EQ(event_line(t, Level::Warn, "sync.timeout", all),
            "{\"time\":\"2026-01-02T03:04:05.006Z\",\"level\":\"warn\",\"service\":\"app\","
            "\"event\":\"sync.timeout\",\"error_name\":\"Timeout\",\"error_message\":"
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001/\xC3\xA9\",\"status\":0,\"duration_ms\":60000,"
            "\"count\":18446744073709551615,\"table\":\"thread\",\"outcome\":\"ok\",\"code\":"
            "\"E1\",\"phase\":\"pull\"}");
  EXPECT_EQ(event_line(t, Level::Error, "x", {})->find("\"level\":\"error\""), 35u);
  EXPECT_FALSE(event_line(t, Level::Info, "Bad", all));
  EXPECT_TRUE(RE2::FullMatch(utc_now_text(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
}

TEST(EventTest, SubmitsDiagRecordsAtTheirLevel) {
  vemo_sync_core::logging::CaptureScope capture;
  vemo_sync_core::logging::set_max_level(vemo_sync_core::logging::Level::Info);
  event(Level::Warn, "sync.timeout", {.duration_ms = 60000});
  event(Level::Info, "Bad.name");
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "diag");
  EXPECT_EQ(records[0].level, vemo_sync_core::logging::Level::Warn);
  auto j = nlohmann::json::parse(records[0].message);
  EXPECT_EQ(j["duration_ms"], 60000);
}

}  // namespace
}  // namespace diagnostics
