// The application's error texts and kinds, and the conversions into it.
#include <gtest/gtest.h>

#include <cerrno>

#include "src/vemo/error.hpp"

namespace vemo {
namespace {

using vemo_client::VemoClientError;
using vemo_sync_core::SyncError;

// Each row pairs an error with its exact display text and kind name, so rewording a message means
// changing its row too. The empty crypto detail shows that the prefix stays, trailing space
// included.
TEST(AppError, DisplayTextsAndKinds) {
  const struct {
    AppError error;
    const char* display;
    const char* kind;
  } cases[] = {
      {AppError::app_data_dir_unavailable(), "app data dir unavailable", "AppDataDirUnavailable"},
      {AppError::io_errno(ENOENT), "io error: No such file or directory", "Io"},
      {AppError::json("expected value"), "nlohmann json error: expected value", "Json"},
      {AppError::crypto("decrypt failed"), "crypto error: decrypt failed", "Crypto"},
      {AppError::crypto(""), "crypto error: ", "Crypto"},
      {AppError::locked(), "locked: master key not in memory", "Locked"},
      {AppError::wrong_password(), "Wrong master password", "WrongPassword"},
      {AppError::device_unlock_off(),
       "Device unlock is off on this device. Enter your master password.", "DeviceUnlockOff"},
      {AppError::database("x"), "database error: x", "Database"},
      {AppError::invalid_input("y"), "invalid input: y", "InvalidInput"},
      {AppError::not_registered("z"), "not registered: z", "NotRegistered"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(kind_name(c.error.kind()), c.kind);
  }
  // The debug form is the bare kind name when there is no detail; otherwise the detail follows in
  // parentheses, quoted, with inner quotes escaped by a backslash.
  EXPECT_EQ(AppError::wrong_password().debug_string(), "WrongPassword");
  EXPECT_EQ(AppError::crypto("a\"b").debug_string(), "Crypto(\"a\\\"b\")");
  EXPECT_EQ(AppError::io_errno(ENOENT).io_code().value(), ENOENT);
}

// The source error's own text is kept behind the new prefix, hence the doubled "database error:
// Database error: busy".
TEST(AppError, ConvertsClientAndSyncErrors) {
  const std::pair<VemoClientError, const char*> cases[] = {
      {VemoClientError::crypto("xchacha decrypt failed"), "crypto error: xchacha decrypt failed"},
      {VemoClientError::database("Database error: busy"), "database error: Database error: busy"},
      {VemoClientError::locked(), "locked: master key not in memory"},
      {VemoClientError::invalid_input("name taken"), "invalid input: name taken"},
      {VemoClientError::not_found("server 7"), "invalid input: not found: server 7"},
  };
  for (const auto& [client, display] : cases) {
    EXPECT_EQ(AppError::from_client(client).to_string(), display);
  }
  // AppError receives a client's not-found as InvalidInput, so callers can tell it from other
  // invalid input only by its text.
  EXPECT_EQ(AppError::from_client(VemoClientError::not_found("s")).kind(),
            AppError::Kind::InvalidInput);
  // Sync errors arrive under the database prefix whatever their cause: a timeout, which has
  // nothing to do with the store, reads "database error: Timeout".
  EXPECT_EQ(AppError::from_sync(SyncError::database("disk I/O error")).to_string(),
            "database error: Database error: disk I/O error");
  EXPECT_EQ(AppError::from_sync(SyncError::timeout()).to_string(), "database error: Timeout");
}

}  // namespace
}  // namespace vemo
