// Seeding a real mail store for the local-mail tests and benchmarks: the synced mail
// tables, one mail key pair per version, sealing helpers and row inserts by column name.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/sealed_field.hpp"
#include "src/vemo/sync_tables.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-sync-core/src/base/db.hpp"

namespace vemo::local_mail::testing {

using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// The thirteen synced mail tables with their indexes, as the sync service creates them.
inline void create_mail_tables(SyncDb& db) {
  if (auto made = create_sync_tables(db); !made) throw std::runtime_error(made.error().to_string());
}

// Inserts one row: (column, value) pairs, values bound.
inline void insert(SyncDb& db, const std::string& table,
                   const std::vector<std::pair<std::string, SqlValue>>& values) {
  std::string cols, marks;
  vemo_sync_core::Params params;
  for (const auto& [c, v] : values) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += "\"" + c + "\"";
    marks += "?";
    params.push_back(v);
  }
  auto r = db.run("INSERT INTO \"" + table + "\" (" + cols + ") VALUES (" + marks + ")", params);
  if (!r) throw std::runtime_error(r.error().to_string());
}

// Mail key pairs by version; `opened()` gives the private keys of the versions loaded.
class MailKeyring {
 public:
  explicit MailKeyring(std::vector<std::uint32_t> versions) {
    for (auto v : versions) pairs_.emplace(v, vemo_client::crypto::generate_device_keypair());
  }

  MailKeys opened(const std::vector<std::uint32_t>& loaded) const {
    MailKeys keys;
    for (auto v : loaded) keys.emplace(v, pairs_.at(v).private_key.clone());
    return keys;
  }

  // A fresh row key and its wrapped text for a version.
  std::pair<vemo_client::SecretBytes, std::string> row_key(std::uint32_t version) const {
    auto key = mail_crypto::random_key();
    auto wrapped = mail_crypto::wrap_key(key.span(), pairs_.at(version).public_key);
    if (!wrapped) throw std::runtime_error("wrap");
    return {std::move(key), std::move(*wrapped)};
  }

 private:
  std::map<std::uint32_t, vemo_client::crypto::DeviceKeyPair> pairs_;
};

// Seals values of one row under one row key, as the writers do.
class RowSealer {
 public:
  RowSealer(const MailKeyring& ring, std::uint32_t version, std::string row_id)
      : version_(version), row_id_(std::move(row_id)) {
    auto [key, wrapped] = ring.row_key(version);
    key_ = std::move(key);
    wrapped_ = std::move(wrapped);
  }
  // A sealed-field text for the column.
  std::string seal(const std::string& column, const std::string& plain) const {
    auto s = sealed_field::seal(key_.span(), wrapped_, version_, plain, row_id_, column);
    if (!s) throw std::runtime_error(s.error().to_string());
    return *s;
  }
  // A bare field ciphertext for the column (rows that keep their wrapped key apart).
  std::string field(const std::string& column, const std::string& plain) const {
    auto s = mail_crypto::encrypt_field(key_.span(), plain, row_id_, column);
    if (!s) throw std::runtime_error(s.error().to_string());
    return *s;
  }
  const std::string& wrapped() const { return wrapped_; }

 private:
  std::uint32_t version_;
  std::string row_id_;
  vemo_client::SecretBytes key_;
  std::string wrapped_;
};

}  // namespace vemo::local_mail::testing
