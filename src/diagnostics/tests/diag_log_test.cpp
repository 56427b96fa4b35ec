// What the interface's diag_log keeps of its fields.
#include "src/diagnostics/diag_log.hpp"

#include <gtest/gtest.h>

namespace diagnostics {
namespace {

using nlohmann::json;

TEST(DiagLogTest, Levels) {
  EXPECT_EQ(level_from_text("error"), Level::Error);
  EXPECT_EQ(level_from_text("warn"), Level::Warn);
  for (const char* other : {"info", "", "Error", "WARN", "warning", "debug"}) {
    EXPECT_EQ(level_from_text(other), Level::Info) << other;
  }
}

TEST(DiagLogTest, NumbersAndTokens) {
  // Parsed from text, as the interface's JSON arrives.
  struct Case {
    const char* json_text;
    std::optional<std::uint64_t> status;
  } numbers[] = {
      {R"({"status":500})", 500},
      {R"({"status":0})", 0},
      {R"({"status":18446744073709551615})", UINT64_MAX},
      {R"({"status":18446744073709551616})", std::nullopt},
      {R"({"status":-1})", std::nullopt},
      {R"({"status":1.5})", std::nullopt},
      {R"({"status":1.0})", std::nullopt},
      {R"({"status":1e3})", std::nullopt},
      {R"({"status":"500"})", std::nullopt},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(fields_from_json(json::parse(c.json_text)).status, c.status) << c.json_text;
  }
  Fields f = fields_from_json(json{{"error_name", "has space"},
                                   {"table", "thread"},
                                   {"outcome", std::string(32, 'o')},
                                   {"code", "a-b"},
                                   {"phase", 3},
                                   {"count", 7},
                                   {"duration_ms", 9},
                                   {"time", "x"},
                                   {"level", "error"},
                                   {"event", "e"}});
  EXPECT_FALSE(f.error_name);
  EXPECT_EQ(f.table, "thread");
  EXPECT_FALSE(f.outcome);
  EXPECT_FALSE(f.code);
  EXPECT_FALSE(f.phase);
  EXPECT_EQ(f.count, 7u);
  EXPECT_EQ(f.duration_ms, 9u);
  EXPECT_EQ(event_line("T", Level::Info, "ui.e", fields_from_json(json::object())),
            R"({"time":"T","level":"info","service":"app","event":"ui.e"})");
}

TEST(DiagLogTest, ErrorMessageIsScrubbedAndCut) {
  auto message = [](const std::string& m) {
    return fields_from_json(json{{"error_message", m}}).error_message.value();
  };
  EXPECT_EQ(message(std::string(250, 'a') + " "), "[redacted] ");
  std::string plain;
  for (int i = 0; i < 250; ++i) plain += (i % 10 == 9) ? ' ' : 'a';
  EXPECT_EQ(message(plain), plain.substr(0, 200));
  // Characters, not bytes: 250 two-byte letters keep 200 letters (400 bytes).
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += (i % 10 == 9) ? " " : "\xC3\xA9";
  EXPECT_EQ(first_chars(message(wide), 1000).size(), 20u * 19);
  // Past character 1600 nothing reaches the scrubber or the log.
  std::string long_text = std::string(1599, ' ') + "x@y.z";
  EXPECT_EQ(message(long_text), std::string(200, ' '));
  // A marker on the 200th character is cut inside it.
  EXPECT_EQ(message(std::string(197, ' ') + "see http://h/x"), std::string(197, ' ') + "see");
  EXPECT_EQ(message(std::string(195, ' ') + "a http://h/x"), std::string(195, ' ') + "a [ur");
  EXPECT_EQ(message("failed http://h/x for <a@b.c> now"), "failed [url] for [address] now");
}

}  // namespace
}  // namespace diagnostics
