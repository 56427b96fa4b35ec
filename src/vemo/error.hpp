// The application's error type: every own command answers its value or one of these.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "vemo-client/src/error.hpp"
#include "vemo-sync-core/src/base/error.hpp"

namespace vemo {

// The display text (to_string) is exactly what a failed command hands to the interface.
class AppError {
 public:
  // Declared in this order; kind_name gives each variant's name.
  enum class Kind {
    AppDataDirUnavailable,
    Io,
    Json,
    Crypto,
    Locked,
    WrongPassword,
    DeviceUnlockOff,
    Database,
    InvalidInput,
    NotRegistered,
  };

  static AppError app_data_dir_unavailable() { return {Kind::AppDataDirUnavailable, {}}; }
  // An operating-system I/O failure; its message is the system's own text for the code.
  static AppError io(std::error_code code);
  static AppError io_errno(int error_number) {
    return io(std::error_code(error_number, std::system_category()));
  }
  // A JSON reader/writer failure carrying the JSON library's message.
  static AppError json(std::string message) { return {Kind::Json, std::move(message)}; }
  static AppError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static AppError locked() { return {Kind::Locked, {}}; }
  static AppError wrong_password() { return {Kind::WrongPassword, {}}; }
  static AppError device_unlock_off() { return {Kind::DeviceUnlockOff, {}}; }
  static AppError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static AppError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static AppError not_registered(std::string text) {
    return {Kind::NotRegistered, std::move(text)};
  }

  // The client library's errors, variant by variant; NotFound becomes InvalidInput with
  // "not found: " in front, and Locked takes the application's locked text.
  static AppError from_client(const vemo_client::VemoClientError& error);
  // A sync-library error reaching application code: Database carrying its display text.
  static AppError from_sync(const vemo_sync_core::SyncError& error) {
    return database(error.to_string());
  }

  Kind kind() const { return kind_; }
  // The payload text (the message for Io and Json); empty for payload-free variants.
  const std::string& text() const { return text_; }
  // The underlying I/O error for Io; empty otherwise.
  std::error_code io_code() const { return io_code_; }

  // "io error: …", "crypto error: …", "Wrong master password", ...
  std::string to_string() const;
  // Variant name, with the payload's debug form in parentheses when there is one.
  std::string debug_string() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::error_code io_code_;
};

// "AppDataDirUnavailable", "Io", ... (what diagnostics record as error_name).
std::string_view kind_name(AppError::Kind kind);

template <typename T>
using AppResult = std::expected<T, AppError>;

inline std::unexpected<AppError> app_fail(AppError error) {
  return std::unexpected(std::move(error));
}

}  // namespace vemo
