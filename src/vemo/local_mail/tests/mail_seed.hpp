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
#include "vemo-client/src/crypto.hpp"
#include "vemo-sync-core/src/db.hpp"

namespace vemo::local_mail::testing {

using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

// The thirteen synced mail tables as the sync service creates them (untyped columns, text
// keys) with the indexes the readers rely on.
inline void create_mail_tables(SyncDb& db) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"profile", {"profile_id", "profile_user_id", "profile_email", "profile_name",
                   "profile_label", "profile_primary", "profile_access", "profile_match",
                   "profile_notes", "profile_pattern", "profile_signature", "profile_spid",
                   "profile_created", "profile_deleted"}},
      {"contact", {"contact_id", "contact_profile_id", "contact_email", "contact_name",
                   "contact_notes", "contact_status", "contact_status_date", "contact_deleted",
                   "contact_created"}},
      {"thread", {"thread_id", "thread_subject", "thread_new", "thread_done", "thread_pinned",
                  "thread_created", "thread_updated", "thread_deleted", "thread_profile_id",
                  "thread_triage_model", "thread_triage_owner", "thread_received"}},
      {"message", {"message_id", "message_thread_id", "message_message_id", "message_subject",
                   "message_body", "message_text", "message_quote", "message_headers",
                   "message_in_reply_to", "message_is_html", "message_status", "message_new",
                   "message_sent", "message_created", "message_deleted", "message_arrived",
                   "message_updated", "message_references", "message_sender_auth"}},
      {"message_participant",
       {"message_participant_id", "message_participant_message_id",
        "message_participant_entity_id", "message_participant_entity_type",
        "message_participant_role"}},
      {"attachment", {"attachment_id", "attachment_md5", "attachment_filename",
                      "attachment_mimeType", "attachment_path", "attachment_bytes",
                      "attachment_created", "attachment_ack", "attachment_key_version",
                      "attachment_delivery_type"}},
      {"message_attachment", {"message_attachment_id", "message_attachment_message_id",
                              "message_attachment_attachment_id"}},
      {"tag", {"tag_id", "tag_name", "tag_color", "tag_created", "tag_deleted"}},
      {"thread_tag", {"thread_tag_id", "thread_tag_thread_id", "thread_tag_tag_id",
                      "thread_tag_removed", "thread_tag_created"}},
  };
  for (const auto& [name, cols] : tables) {
    std::string defs;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i) defs += ", ";
      defs += "\"" + cols[i] + "\"" + (i == 0 ? " TEXT PRIMARY KEY NOT NULL" : "");
    }
    if (!db.execute("CREATE TABLE IF NOT EXISTS \"" + name + "\" (" + defs + ")")) {
      throw std::runtime_error("create " + name);
    }
  }
  for (const char* sql : {
           "CREATE INDEX IF NOT EXISTS thread_thread_updated ON thread (thread_updated)",
           "CREATE INDEX IF NOT EXISTS message_message_thread_id ON message (message_thread_id)",
           "CREATE INDEX IF NOT EXISTS message_participant_message_participant_message_id ON "
           "message_participant (message_participant_message_id)",
           "CREATE INDEX IF NOT EXISTS message_attachment_message_attachment_message_id ON "
           "message_attachment (message_attachment_message_id)",
           "CREATE INDEX IF NOT EXISTS thread_tag_thread_tag_thread_id ON thread_tag "
           "(thread_tag_thread_id)",
           "CREATE INDEX IF NOT EXISTS message_listed ON message (message_thread_id, "
           "message_deleted, message_status)",
       }) {
    if (!db.execute(sql)) throw std::runtime_error(sql);
  }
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
