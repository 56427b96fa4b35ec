/*
 * Pins down the texts and the equality of SyncError, and the mapping between ErrorCode values and
 * their wire names. Each half is driven by a table: one row holds an input with its expected
 * texts, and a loop checks the row from several sides. The code table is shared by two tests, one
 * reading every name back and one checking that a refusal lists them all. A changed text or a new
 * code therefore has to be entered here as well.
 */
#include "vemo-sync-core/src/base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo_sync_core {
namespace {

// One built error with what its accessors must answer: display is compared with to_string, debug
// with debug_string.
struct ErrorCase {
  SyncError error;
  SyncError::Kind kind;
  const char* display;
  const char* debug;
};

// Expected texts are written out in full rather than assembled, so a change in a prefix, a quote
// or a space shows up as a failure.
TEST(SyncErrorTest, DisplayAndDebugTextOfEveryVariant) {
  const std::vector<ErrorCase> cases = {
      {SyncError::database("disk I/O error"), SyncError::Kind::Database,
       "Database error: disk I/O error", "Database(\"disk I/O error\")"},
      {SyncError::protocol("Clock skew too large"), SyncError::Kind::Protocol,
       "Protocol error: Clock skew too large", "Protocol(\"Clock skew too large\")"},
      {SyncError::websocket("reset"), SyncError::Kind::WebSocket, "WebSocket error: reset",
       "WebSocket(\"reset\")"},
      {SyncError::auth_failed(), SyncError::Kind::AuthFailed, "Authentication failed",
       "AuthFailed"},
      {SyncError::not_authenticated(), SyncError::Kind::NotAuthenticated, "Not authenticated",
       "NotAuthenticated"},
      {SyncError::device_revoked(), SyncError::Kind::DeviceRevoked, "Device revoked",
       "DeviceRevoked"},
      {SyncError::schema_mismatch(), SyncError::Kind::SchemaMismatch, "Schema mismatch",
       "SchemaMismatch"},
      {SyncError::table_not_found("thread"), SyncError::Kind::TableNotFound,
       "Table not found: thread", "TableNotFound(\"thread\")"},
      {SyncError::table_blocked("message"), SyncError::Kind::TableBlocked,
       "Table blocked due to conflicts: message", "TableBlocked(\"message\")"},
      {SyncError::stale_sync(), SyncError::Kind::StaleSync, "Stale sync detected", "StaleSync"},
      {SyncError::server_error("boom"), SyncError::Kind::ServerError, "Server error: boom",
       "ServerError(\"boom\")"},
      {SyncError::serialization("bad json"), SyncError::Kind::Serialization,
       "Serialization error: bad json", "Serialization(\"bad json\")"},
      {SyncError::timeout(), SyncError::Kind::Timeout, "Timeout", "Timeout"},
      {SyncError::connection_closed(), SyncError::Kind::ConnectionClosed, "Connection closed",
       "ConnectionClosed"},
      {SyncError::invalid_table_name("key"), SyncError::Kind::InvalidTableName,
       "Invalid table name: key", "InvalidTableName(\"key\")"},
      {SyncError::invalid_column_name("a-b"), SyncError::Kind::InvalidColumnName,
       "Invalid column name: a-b", "InvalidColumnName(\"a-b\")"},
      {SyncError::app("x"), SyncError::Kind::App, "Application error: x", "App(\"x\")"},
      {SyncError::pull_deferred("thread", 3), SyncError::Kind::PullDeferred,
       "Pull deferred for table 'thread' at version 3",
       "PullDeferred { table: \"thread\", version: 3 }"},
      // Payloads are written verbatim: empty, negative, and texts that need escaping in
      // the debug form only.
      {SyncError::database(""), SyncError::Kind::Database, "Database error: ", "Database(\"\")"},
      {SyncError::pull_deferred("thread", 0), SyncError::Kind::PullDeferred,
       "Pull deferred for table 'thread' at version 0",
       "PullDeferred { table: \"thread\", version: 0 }"},
      {SyncError::pull_deferred("t", -42), SyncError::Kind::PullDeferred,
       "Pull deferred for table 't' at version -42", "PullDeferred { table: \"t\", version: -42 }"},
      {SyncError::protocol("say \"hi\"\n\\"), SyncError::Kind::Protocol,
       "Protocol error: say \"hi\"\n\\", "Protocol(\"say \\\"hi\\\"\\n\\\\\")"},
      {SyncError::app("  padded  "), SyncError::Kind::App, "Application error:   padded  ",
       "App(\"  padded  \")"},
  };
  // The display text labels a kind mismatch, since the kind itself says little in test output.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.to_string(), c.display);
    // The prefix length comes from kind_name, so a payload does not disturb the check: for
    // PullDeferred the first 12 characters are compared and the braces after them ignored. The
    // literal stands in for the error's own text, as the expectation before has just compared the
    // two.
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // The debug text starts with the variant name, which diagnostics take as the kind.
    EXPECT_EQ(std::string(c.debug).substr(0, kind_name(c.kind).size()), kind_name(c.kind));
  }
}

// Equality has to look at both parts. The payload "a" under two variants differs, and so does one
// variant with versions 1 and 2 for the same table.
TEST(SyncErrorTest, ValuesCompareByVariantAndPayload) {
  EXPECT_EQ(SyncError::table_blocked("a"), SyncError::table_blocked("a"));
  EXPECT_NE(SyncError::table_blocked("a"), SyncError::table_not_found("a"));
  EXPECT_NE(SyncError::pull_deferred("a", 1), SyncError::pull_deferred("a", 2));
  // For a deferred pull, text() carries the table name and version() the number, so callers need
  // not parse the display text.
  EXPECT_EQ(SyncError::pull_deferred("a", 7).text(), "a");
  EXPECT_EQ(SyncError::pull_deferred("a", 7).version(), 7);
}

// One code with its two spellings: wire is the snake_case form that error_code_from_wire accepts,
// display the CamelCase form, which it refuses.
struct CodeCase {
  ErrorCode code;
  const char* wire;
  const char* display;
};

// Must hold every ErrorCode once. The tests walk this list and not the enum, so a code left out
// would go unchecked but for the size assertion below.
const std::vector<CodeCase> kCodes = {
    {ErrorCode::AuthFailed, "auth_failed", "AuthFailed"},
    {ErrorCode::DeviceRevoked, "device_revoked", "DeviceRevoked"},
    {ErrorCode::SchemaMismatch, "schema_mismatch", "SchemaMismatch"},
    {ErrorCode::VersionConflict, "version_conflict", "VersionConflict"},
    {ErrorCode::TableNotFound, "table_not_found", "TableNotFound"},
    {ErrorCode::RateLimited, "rate_limited", "RateLimited"},
    {ErrorCode::ClockSkew, "clock_skew", "ClockSkew"},
    {ErrorCode::ServerError, "server_error", "ServerError"},
    {ErrorCode::TableBlocked, "table_blocked", "TableBlocked"},
    {ErrorCode::StaleSync, "stale_sync", "StaleSync"},
    {ErrorCode::NotAuthenticated, "not_authenticated", "NotAuthenticated"},
    {ErrorCode::NotImplemented, "not_implemented", "NotImplemented"},
    {ErrorCode::UnknownMessage, "unknown_message", "UnknownMessage"},
    {ErrorCode::InvalidMessage, "invalid_message", "InvalidMessage"},
    {ErrorCode::MessageTooLarge, "message_too_large", "MessageTooLarge"},
};

TEST(ErrorCodeTest, NamesAndRoundTrip) {
  // Fails as soon as a code is added to the enum's count without a row here, before the loop can
  // pass on an incomplete list.
  ASSERT_EQ(kCodes.size(), static_cast<std::size_t>(kErrorCodeCount));
  for (const auto& c : kCodes) {
    EXPECT_EQ(wire_name(c.code), c.wire);
    EXPECT_EQ(display_name(c.code), c.display);
    auto back = error_code_from_wire(wire_name(c.code));
    // An assertion and not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.wire;
    EXPECT_EQ(*back, c.code);
  }
}

// Reading does no trimming, case folding or separator changes: each refused text but the empty one
// and "unknown" is a near miss of auth_failed.
TEST(ErrorCodeTest, ReadingIsStrict) {
  // The NUL case gives its length explicitly: 11 letters plus the NUL make 12. Built from the bare
  // literal, the string would stop at the NUL and be the accepted name.
  const std::vector<std::string> refused = {"AUTH_FAILED",
                                            "Auth_failed",
                                            "AuthFailed",
                                            "auth_failed ",
                                            " auth_failed",
                                            "authfailed",
                                            "auth-failed",
                                            "",
                                            std::string("auth_failed\0", 12),
                                            "unknown"};
  for (const auto& name : refused) {
    auto r = error_code_from_wire(name);
    // Stops here if a name is accepted, since the loop below reads error().
    ASSERT_FALSE(r) << name;
    // The refusal names every accepted value so the reader can see what was expected.
    for (const auto& c : kCodes) {
      // The surrounding quotes are part of the search, so a name counts only when listed whole and
      // not as a piece of a longer word.
      EXPECT_NE(r.error().find(std::string("\"") + c.wire + "\""), std::string::npos) << r.error();
    }
  }
  // The uppercase spelling is not among the accepted names, so finding it shows that the message
  // repeats the refused input too.
  EXPECT_NE(error_code_from_wire("AUTH_FAILED").error().find("\"AUTH_FAILED\""), std::string::npos);
}

}  // namespace
}  // namespace vemo_sync_core
