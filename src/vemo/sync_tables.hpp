// The thirteen mail tables that are kept in step with the hub: one catalogue from which
// their schema, their indexes, the thread-tag cascade and the engine's per-table settings
// are all derived. The mail readers and writers query these tables by exactly these
// column names, and the owner reset empties them in catalogue order.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-sync-core/src/base/db.hpp"
#include "vemo-sync-core/src/base/types.hpp"

namespace vemo {

// One synced table. `key` is always the first of `columns`; `parents` are the tables its
// rows refer to (the engine orders pulls and pushes by them; the schema declares no
// foreign keys).
struct SyncedTable {
  std::string_view name;
  std::string_view key;
  std::span<const std::string_view> columns;  // in creation order
  std::span<const std::string_view> parents;
};

namespace synced_columns {
using namespace std::string_view_literals;
inline constexpr std::array kUser{"user_id"sv, "user_created"sv};
inline constexpr std::array kPreferences{
    "preferences_user_id"sv,    "preferences_twofactor"sv,     "preferences_showimages"sv,
    "preferences_darkmode"sv,   "preferences_defaultview"sv,   "preferences_updated"sv,
    "preferences_triage_on"sv,  "preferences_triage_device"sv, "preferences_newmail_push"sv,
    "preferences_review_push"sv};
inline constexpr std::array kProfile{
    "profile_id"sv,      "profile_user_id"sv, "profile_email"sv,     "profile_name"sv,
    "profile_label"sv,   "profile_primary"sv, "profile_access"sv,    "profile_match"sv,
    "profile_notes"sv,   "profile_pattern"sv, "profile_signature"sv, "profile_spid"sv,
    "profile_created"sv, "profile_deleted"sv};
inline constexpr std::array kContact{
    "contact_id"sv,          "contact_profile_id"sv, "contact_email"sv,
    "contact_name"sv,        "contact_notes"sv,      "contact_status"sv,
    "contact_status_date"sv, "contact_deleted"sv,    "contact_created"sv};
inline constexpr std::array kDomain{
    "domain_id"sv,  "domain_user_id"sv, "domain_name"sv,    "domain_status"sv,  "domain_code"sv,
    "domain_sub"sv, "domain_sgid"sv,    "domain_created"sv, "domain_updated"sv, "domain_deleted"sv};
inline constexpr std::array kThread{
    "thread_id"sv,         "thread_subject"sv,      "thread_new"sv,          "thread_done"sv,
    "thread_pinned"sv,     "thread_created"sv,      "thread_updated"sv,      "thread_deleted"sv,
    "thread_profile_id"sv, "thread_triage_model"sv, "thread_triage_owner"sv, "thread_received"sv};
inline constexpr std::array kMessage{
    "message_id"sv,          "message_thread_id"sv,  "message_message_id"sv, "message_subject"sv,
    "message_body"sv,        "message_text"sv,       "message_quote"sv,      "message_headers"sv,
    "message_in_reply_to"sv, "message_is_html"sv,    "message_status"sv,     "message_new"sv,
    "message_sent"sv,        "message_created"sv,    "message_deleted"sv,    "message_arrived"sv,
    "message_updated"sv,     "message_references"sv, "message_sender_auth"sv};
inline constexpr std::array kMessageParticipant{
    "message_participant_id"sv, "message_participant_message_id"sv,
    "message_participant_entity_id"sv, "message_participant_entity_type"sv,
    "message_participant_role"sv};
inline constexpr std::array kAttachment{"attachment_id"sv,          "attachment_md5"sv,
                                        "attachment_filename"sv,    "attachment_mimeType"sv,
                                        "attachment_path"sv,        "attachment_bytes"sv,
                                        "attachment_created"sv,     "attachment_ack"sv,
                                        "attachment_key_version"sv, "attachment_delivery_type"sv};
inline constexpr std::array kMessageAttachment{"message_attachment_id"sv,
                                               "message_attachment_message_id"sv,
                                               "message_attachment_attachment_id"sv};
inline constexpr std::array kDomainRecord{"domain_record_id"sv, "domain_record_domain_id"sv,
                                          "domain_record_type"sv, "domain_record_name"sv,
                                          "domain_record_data"sv};
inline constexpr std::array kTag{"tag_id"sv, "tag_name"sv, "tag_color"sv, "tag_created"sv,
                                 "tag_deleted"sv};
inline constexpr std::array kThreadTag{"thread_tag_id"sv, "thread_tag_thread_id"sv,
                                       "thread_tag_tag_id"sv, "thread_tag_removed"sv,
                                       "thread_tag_created"sv};

inline constexpr std::array<std::string_view, 0> kNoParents{};
inline constexpr std::array kUserParent{"user"sv};
inline constexpr std::array kContactParents{"user"sv, "profile"sv};
inline constexpr std::array kProfileParent{"profile"sv};
inline constexpr std::array kThreadParent{"thread"sv};
inline constexpr std::array kMessageParent{"message"sv};
inline constexpr std::array kMessageAttachmentParents{"message"sv, "attachment"sv};
inline constexpr std::array kDomainParent{"domain"sv};
inline constexpr std::array kThreadTagParents{"thread"sv, "tag"sv};
}  // namespace synced_columns

// The catalogue, in the order in which the tables are created, configured and emptied.
inline constexpr std::array<SyncedTable, 13> SYNCED_TABLES{{
    {"user", "user_id", synced_columns::kUser, synced_columns::kNoParents},
    {"preferences", "preferences_user_id", synced_columns::kPreferences,
     synced_columns::kUserParent},
    {"profile", "profile_id", synced_columns::kProfile, synced_columns::kUserParent},
    {"contact", "contact_id", synced_columns::kContact, synced_columns::kContactParents},
    {"domain", "domain_id", synced_columns::kDomain, synced_columns::kUserParent},
    {"thread", "thread_id", synced_columns::kThread, synced_columns::kProfileParent},
    {"message", "message_id", synced_columns::kMessage, synced_columns::kThreadParent},
    {"message_participant", "message_participant_id", synced_columns::kMessageParticipant,
     synced_columns::kMessageParent},
    {"attachment", "attachment_id", synced_columns::kAttachment, synced_columns::kMessageParent},
    {"message_attachment", "message_attachment_id", synced_columns::kMessageAttachment,
     synced_columns::kMessageAttachmentParents},
    {"domain_record", "domain_record_id", synced_columns::kDomainRecord,
     synced_columns::kDomainParent},
    {"tag", "tag_id", synced_columns::kTag, synced_columns::kNoParents},
    {"thread_tag", "thread_tag_id", synced_columns::kThreadTag, synced_columns::kThreadTagParents},
}};

// The cascade that removes a deleted thread's tag links together with their queued
// changes. It needs the sync queue, so it exists only once the bookkeeping does.
inline constexpr std::string_view kThreadTagCascadeTrigger = "thread_tag_with_thread";

// Creates the mail tables that are missing and adds, untyped, every catalogue column a
// table lacks (existing rows keep their data; columns the catalogue does not list are
// left alone), then the twelve indexes, and the thread-tag cascade once the sync queue
// exists. Idempotent; safe on every start of sync and every opening of the search index,
// also when two callers run it at once. A failure is a Database error carrying the
// store's error text; what ran before it stays applied and the next call carries on.
[[nodiscard]] AppResult<void> create_sync_tables(vemo_sync_core::SyncDb& db);

// Creates the index the statistics queries rely on, when it is missing.
[[nodiscard]] AppResult<void> ensure_stats_index(vemo_sync_core::SyncDb& db);

// The engine's settings for the thirteen tables, in catalogue order: the catalogue's key
// and parents, schema version 2 for thread and message (1 otherwise), and the hub's
// version winning every push conflict; every column of a table is synced.
[[nodiscard]] std::vector<vemo_sync_core::TableConfig> synced_table_configs();

}  // namespace vemo
