/*
 * Builds application errors from system and client-library ones and renders them as display text
 * or debug text. The switches in from_client, kind_name and to_string have no default, so a
 * compiler that warns about unhandled enumerators points out a new kind. The one in debug_string
 * has a default that prints the payload, so a new kind without payload must be added to its list
 * by hand.
 */
#include "src/vemo/error.hpp"

#include <fmt/format.h>

namespace vemo {
namespace {

// The short name of the JSON library, opening every Json error's text.
constexpr std::string_view kJsonLibraryName = "nlohmann";

}  // namespace

// Keeps the code beside its message; equality compares both, so equal texts with different codes
// are different errors.
AppError AppError::io(std::error_code code) {
  AppError error(Kind::Io, code.message());
  error.io_code_ = code;
  return error;
}

AppError AppError::from_client(const vemo_client::VemoClientError& error) {
  using ClientKind = vemo_client::VemoClientError::Kind;
  switch (error.kind()) {
    case ClientKind::Crypto:
      return crypto(error.text());
    case ClientKind::Database:
      return database(error.text());
    case ClientKind::Locked:
      return locked();
    case ClientKind::InvalidInput:
      return invalid_input(error.text());
    // A missing item with text "x" is finally displayed as "invalid input: not found: x".
    case ClientKind::NotFound:
      return invalid_input("not found: " + error.text());
  }
  // Reached only for a kind not listed above; the text is kept.
  return crypto(error.text());
}

std::string_view kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::AppDataDirUnavailable:
      return "AppDataDirUnavailable";
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::Json:
      return "Json";
    case AppError::Kind::Crypto:
      return "Crypto";
    case AppError::Kind::Locked:
      return "Locked";
    case AppError::Kind::WrongPassword:
      return "WrongPassword";
    case AppError::Kind::DeviceUnlockOff:
      return "DeviceUnlockOff";
    case AppError::Kind::Database:
      return "Database";
    case AppError::Kind::InvalidInput:
      return "InvalidInput";
    case AppError::Kind::NotRegistered:
      return "NotRegistered";
  }
  // Reached only when the value matches no enumerator, such as one made by a cast.
  return "Unknown";
}

std::string AppError::to_string() const {
  switch (kind_) {
    case Kind::AppDataDirUnavailable:
      return "app data dir unavailable";
    case Kind::Io:
      return "io error: " + text_;
    case Kind::Json:
      return fmt::format("{} json error: {}", kJsonLibraryName, text_);
    case Kind::Crypto:
      return "crypto error: " + text_;
    case Kind::Locked:
      return "locked: master key not in memory";
    case Kind::WrongPassword:
      return "Wrong master password";
    case Kind::DeviceUnlockOff:
      return "Device unlock is off on this device. Enter your master password.";
    case Kind::Database:
      return "database error: " + text_;
    case Kind::InvalidInput:
      return "invalid input: " + text_;
    case Kind::NotRegistered:
      return "not registered: " + text_;
  }
  return text_;
}

std::string AppError::debug_string() const {
  switch (kind_) {
    case Kind::AppDataDirUnavailable:
    case Kind::Locked:
    case Kind::WrongPassword:
    case Kind::DeviceUnlockOff:
      return std::string(kind_name(kind_));
    case Kind::Io:
      // Doubled braces print as single ones, and {:?} quotes and escapes the text: code 5 with
      // message "m" gives Io(Os { code: 5, message: "m" }).
      return fmt::format("Io(Os {{ code: {}, message: {:?} }})", io_code_.value(), text_);
    default:
      return fmt::format("{}({:?})", kind_name(kind_), text_);
  }
}

}  // namespace vemo
