#include "src/vemo/local_mail/stats_counts.hpp"

#include <string>
#include <vector>

#include "src/vemo/local_mail/frame.hpp"

namespace vemo::local_mail::stats {

using vemo_sync_core::Result;
using vemo_sync_core::SyncDb;

namespace {

// Bumped whenever a table or trigger below changes: a store made by another layout drops
// and refills its counts on the next read.
constexpr int kLayout = 2;

// Fragments are written once with $R for the row (NEW or OLD) and $S for the sign (1 or
// -1) and expanded per trigger.
std::string expand(std::string_view text, std::string_view row, std::string_view sign = "1") {
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'R' || text[i + 1] == 'S')) {
      out += text[i + 1] == 'R' ? row : sign;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A list of constants after IN is built into a temporary index each time a trigger runs,
// so the triggers spell such tests as chains of comparisons, which mean the same.
//
// A trigger's NEW and OLD values carry no column affinity, so comparing one with a TEXT
// key (thread_id, message_id) would turn a number into text and match the row '5' with
// the number 5, which the statistics' own join never does. The stored keys are text or
// blobs only, so a value of any other type matches none of them: that is tested first.

// The message row $R is live: not deleted, and its thread exists and is not deleted.
constexpr std::string_view kLiveRow =
    "$R.message_deleted IS NULL AND (typeof($R.message_thread_id) = 'text' OR "
    "typeof($R.message_thread_id) = 'blob')\n"
    "  AND EXISTS (SELECT 1 FROM thread lt WHERE lt.thread_id = $R.message_thread_id\n"
    "    AND lt.thread_deleted IS NULL)";
// The stored message m is live.
constexpr std::string_view kLiveM =
    "m.message_deleted IS NULL AND EXISTS (SELECT 1 FROM thread lt\n"
    "    WHERE lt.thread_id = m.message_thread_id AND lt.thread_deleted IS NULL)";

// The message row $R counts towards its thread's listed messages.
constexpr std::string_view kListedRow =
    "$R.message_deleted IS NULL AND ($R.message_status = 'accepted' OR $R.message_status = 'sent'\n"
    "    OR $R.message_status = 'draft' OR $R.message_status = 'error')\n"
    "  AND (typeof($R.message_thread_id) = 'text' OR typeof($R.message_thread_id) = 'blob')";

std::string upsert(std::string_view table, std::string_view key, std::string_view count,
                   const std::string& select) {
  std::string out = "INSERT INTO ";
  out += table;
  out += " (";
  out += key;
  out += ", ";
  out += count;
  out += ")\n  ";
  out += select;
  out += "\n  ON CONFLICT (";
  out += key;
  out += ") DO UPDATE SET ";
  out += count;
  out += " = ";
  out += count;
  out += " + excluded.";
  out += count;
  out += ";\n";
  return out;
}

// On an update, a share whose inputs did not change cancels against itself (taken away for
// OLD, added back for NEW), so its statement is skipped: the test is on the row alone and
// runs once, before any lookup. Liveness can change only with the thread id or the
// deletion.
constexpr std::string_view kLivenessMoved =
    "(OLD.message_thread_id IS NOT NEW.message_thread_id\n"
    "    OR (OLD.message_deleted IS NULL) <> (NEW.message_deleted IS NULL))";

// What one live message row $R adds ($S = 1) or takes away ($S = -1): its status, the
// attachments it links and, held for review, its senders. One row per link or sender, so
// no grouping runs on every message write: a key met twice is added to twice. `update`
// adds the tests that skip a share an update left as it was.
std::string message_share(std::string_view row, std::string_view sign, bool update) {
  const std::string moved(kLivenessMoved);
  const std::string status_gate =
      update ? "(" + moved + " OR OLD.message_status IS NOT NEW.message_status) AND " : "";
  const std::string link_gate =
      update ? "(" + moved + " OR OLD.message_id IS NOT NEW.message_id) AND " : "";
  const std::string sender_gate =
      update ? "(" + moved +
                   " OR OLD.message_id IS NOT NEW.message_id\n"
                   "    OR (OLD.message_status = 'review') IS NOT (NEW.message_status = "
                   "'review')) AND "
             : "";
  std::string out;
  out += upsert("mail_stats_status", "status", "n",
                expand("SELECT $R.message_status, $S WHERE " + status_gate +
                           "typeof($R.message_status) = 'text'",
                       row, sign));
  out += upsert("mail_stats_attachment", "attachment_id", "n",
                expand("SELECT ma.message_attachment_attachment_id, $S FROM message_attachment ma\n"
                       "  WHERE " +
                           link_gate +
                           "ma.message_attachment_message_id = $R.message_id\n"
                           "    AND (typeof(ma.message_attachment_attachment_id) = 'text' OR "
                           "typeof(ma.message_attachment_attachment_id) = 'blob')",
                       row, sign));
  out += upsert("mail_stats_sender", "entity_id", "n",
                expand("SELECT mp.message_participant_entity_id, $S FROM message_participant mp\n"
                       "  WHERE " +
                           sender_gate +
                           "$R.message_status = 'review' AND mp.message_participant_message_id = "
                           "$R.message_id\n"
                           "    AND mp.message_participant_role = 'from'\n"
                           "    AND mp.message_participant_entity_id IS NOT NULL",
                       row, sign));
  return out;
}

// What a live thread row $R adds or takes away: the shares of its non-deleted messages.
std::string thread_share(std::string_view row, std::string_view sign) {
  std::string out;
  out += upsert("mail_stats_status", "status", "n",
                expand("SELECT m.message_status, $S * COUNT(*) FROM message m\n"
                       "  WHERE m.message_thread_id = $R.thread_id AND m.message_deleted IS NULL\n"
                       "    AND typeof(m.message_status) = 'text'\n"
                       "  GROUP BY m.message_status",
                       row, sign));
  out += upsert(
      "mail_stats_attachment", "attachment_id", "n",
      expand(
          "SELECT ma.message_attachment_attachment_id, $S * COUNT(*) FROM message m\n"
          "  CROSS JOIN message_attachment ma ON ma.message_attachment_message_id = m.message_id\n"
          "  WHERE m.message_thread_id = $R.thread_id AND m.message_deleted IS NULL\n"
          "    AND (typeof(ma.message_attachment_attachment_id) = 'text' OR "
          "typeof(ma.message_attachment_attachment_id) = 'blob')\n"
          "  GROUP BY ma.message_attachment_attachment_id",
          row, sign));
  out +=
      upsert("mail_stats_sender", "entity_id", "n",
             expand("SELECT mp.message_participant_entity_id, $S * COUNT(*) FROM message m\n"
                    "  CROSS JOIN message_participant mp ON mp.message_participant_message_id = "
                    "m.message_id\n"
                    "  WHERE m.message_thread_id = $R.thread_id AND m.message_deleted IS NULL\n"
                    "    AND m.message_status = 'review' AND mp.message_participant_role = 'from'\n"
                    "    AND mp.message_participant_entity_id IS NOT NULL\n"
                    "  GROUP BY mp.message_participant_entity_id",
                    row, sign));
  return out;
}

std::string listed_share(std::string_view row, std::string_view sign) {
  return upsert(
      "mail_stats_thread", "thread_id", "listed",
      expand("SELECT $R.message_thread_id, $S WHERE " + std::string(kListedRow), row, sign));
}

// The link row $R belongs to a live message and names an attachment id that can match.
std::string live_link(std::string_view row) {
  return expand(
      "(typeof($R.message_attachment_attachment_id) = 'text' OR "
      "typeof($R.message_attachment_attachment_id) = 'blob')\n"
      "  AND (typeof($R.message_attachment_message_id) = 'text' OR "
      "typeof($R.message_attachment_message_id) = 'blob')\n"
      "  AND EXISTS (SELECT 1 FROM message m WHERE m.message_id = "
      "$R.message_attachment_message_id\n"
      "    AND " +
          std::string(kLiveM) + ")",
      row);
}

std::string link_share(std::string_view row, std::string_view sign) {
  return upsert("mail_stats_attachment", "attachment_id", "n",
                expand("SELECT $R.message_attachment_attachment_id, $S", row, sign));
}

// The participant row $R is a sender of a live message held for review.
std::string review_sender(std::string_view row) {
  return expand(
      "$R.message_participant_role = 'from' AND $R.message_participant_entity_id IS NOT NULL\n"
      "  AND (typeof($R.message_participant_message_id) = 'text' OR "
      "typeof($R.message_participant_message_id) = 'blob')\n"
      "  AND EXISTS (SELECT 1 FROM message m WHERE m.message_id = "
      "$R.message_participant_message_id\n"
      "    AND m.message_status = 'review' AND " +
          std::string(kLiveM) + ")",
      row);
}

std::string sender_share(std::string_view row, std::string_view sign) {
  return upsert("mail_stats_sender", "entity_id", "n",
                expand("SELECT $R.message_participant_entity_id, $S", row, sign));
}

std::string trigger(std::string_view name, std::string_view event, const std::string& when,
                    const std::string& body) {
  std::string out = "CREATE TRIGGER ";
  out += name;
  out += "\nAFTER ";
  out += event;
  out += "\nFOR EACH ROW\nWHEN ";
  out += when;
  out += "\nBEGIN\n";
  out += body;
  out += "END";
  return out;
}

struct Trigger {
  std::string name;
  std::string sql;
};

std::vector<Trigger> make_triggers() {
  const std::string live_new = expand(kLiveRow, "NEW");
  const std::string live_old = expand(kLiveRow, "OLD");
  // Only a change of these columns can move a message's share; a pulled row rewrites every
  // column, mostly with the values it already had.
  const std::string message_moved =
      "(OLD.message_id IS NOT NEW.message_id OR OLD.message_thread_id IS NOT "
      "NEW.message_thread_id\n"
      "  OR (OLD.message_deleted IS NULL) <> (NEW.message_deleted IS NULL)\n"
      "  OR OLD.message_status IS NOT NEW.message_status)";
  const std::string thread_moved =
      "(OLD.thread_id IS NOT NEW.thread_id OR (OLD.thread_deleted IS NULL) <> "
      "(NEW.thread_deleted IS NULL))";
  const std::string link_moved =
      "(OLD.message_attachment_message_id IS NOT NEW.message_attachment_message_id\n"
      "  OR OLD.message_attachment_attachment_id IS NOT NEW.message_attachment_attachment_id)";
  const std::string sender_moved =
      "(OLD.message_participant_message_id IS NOT NEW.message_participant_message_id\n"
      "  OR OLD.message_participant_entity_id IS NOT NEW.message_participant_entity_id\n"
      "  OR OLD.message_participant_role IS NOT NEW.message_participant_role)";
  const std::string message_cols =
      "UPDATE OF message_id, message_thread_id, message_deleted, message_status ON message";
  const std::string link_cols =
      "UPDATE OF message_attachment_message_id, message_attachment_attachment_id ON "
      "message_attachment";
  const std::string sender_cols =
      "UPDATE OF message_participant_message_id, message_participant_entity_id, "
      "message_participant_role ON message_participant";

  std::vector<Trigger> out;
  auto add = [&](std::string name, std::string_view event, const std::string& when,
                 const std::string& body) {
    std::string sql = trigger(name, event, when, body);
    out.push_back({std::move(name), std::move(sql)});
  };
  add("mail_stats_message_insert", "INSERT ON message", live_new, message_share("NEW", "1", false));
  add("mail_stats_message_delete", "DELETE ON message", live_old,
      message_share("OLD", "-1", false));
  add("mail_stats_message_update_old", message_cols, message_moved + " AND " + live_old,
      message_share("OLD", "-1", true));
  add("mail_stats_message_update_new", message_cols, message_moved + " AND " + live_new,
      message_share("NEW", "1", true));
  add("mail_stats_listed_insert", "INSERT ON message", expand(kListedRow, "NEW"),
      listed_share("NEW", "1"));
  add("mail_stats_listed_delete", "DELETE ON message", expand(kListedRow, "OLD"),
      listed_share("OLD", "-1"));
  // A message that stays in its thread and stays listed (or unlisted) leaves the count.
  add("mail_stats_listed_update", message_cols,
      "(OLD.message_thread_id IS NOT NEW.message_thread_id\n"
      "  OR (" +
          expand(kListedRow, "OLD") + ") IS NOT (" + expand(kListedRow, "NEW") + "))",
      listed_share("OLD", "-1") + listed_share("NEW", "1"));
  add("mail_stats_thread_insert", "INSERT ON thread", "NEW.thread_deleted IS NULL",
      thread_share("NEW", "1"));
  add("mail_stats_thread_delete", "DELETE ON thread", "OLD.thread_deleted IS NULL",
      thread_share("OLD", "-1"));
  add("mail_stats_thread_update_old", "UPDATE OF thread_id, thread_deleted ON thread",
      thread_moved + " AND OLD.thread_deleted IS NULL", thread_share("OLD", "-1"));
  add("mail_stats_thread_update_new", "UPDATE OF thread_id, thread_deleted ON thread",
      thread_moved + " AND NEW.thread_deleted IS NULL", thread_share("NEW", "1"));
  add("mail_stats_link_insert", "INSERT ON message_attachment", live_link("NEW"),
      link_share("NEW", "1"));
  add("mail_stats_link_delete", "DELETE ON message_attachment", live_link("OLD"),
      link_share("OLD", "-1"));
  add("mail_stats_link_update_old", link_cols, link_moved + " AND " + live_link("OLD"),
      link_share("OLD", "-1"));
  add("mail_stats_link_update_new", link_cols, link_moved + " AND " + live_link("NEW"),
      link_share("NEW", "1"));
  add("mail_stats_sender_insert", "INSERT ON message_participant", review_sender("NEW"),
      sender_share("NEW", "1"));
  add("mail_stats_sender_delete", "DELETE ON message_participant", review_sender("OLD"),
      sender_share("OLD", "-1"));
  add("mail_stats_sender_update_old", sender_cols, sender_moved + " AND " + review_sender("OLD"),
      sender_share("OLD", "-1"));
  add("mail_stats_sender_update_new", sender_cols, sender_moved + " AND " + review_sender("NEW"),
      sender_share("NEW", "1"));
  return out;
}

const std::vector<Trigger>& triggers() {
  static const std::vector<Trigger> all = make_triggers();
  return all;
}

// The keys are kept as the rows hold them (no declared type, so no conversion), except
// the status, which is counted here only when it is text.
constexpr std::string_view kTables[] = {
    "CREATE TABLE mail_stats_status (status TEXT PRIMARY KEY NOT NULL, n INTEGER NOT NULL)"
    " WITHOUT ROWID",
    "CREATE TABLE mail_stats_attachment (attachment_id PRIMARY KEY NOT NULL, n INTEGER NOT "
    "NULL) WITHOUT ROWID",
    "CREATE TABLE mail_stats_sender (entity_id PRIMARY KEY NOT NULL, n INTEGER NOT NULL)"
    " WITHOUT ROWID",
    "CREATE TABLE mail_stats_thread (thread_id PRIMARY KEY NOT NULL, listed INTEGER NOT NULL)"
    " WITHOUT ROWID",
    "CREATE TABLE mail_stats_layout (layout INTEGER NOT NULL)",
};
constexpr std::string_view kTableNames[] = {"mail_stats_status", "mail_stats_attachment",
                                            "mail_stats_sender", "mail_stats_thread",
                                            "mail_stats_layout"};

// The counts of the rows present, by the same rules as the triggers.
const std::string& fill_sql() {
  static const std::string sql =
      "INSERT INTO mail_stats_status (status, n)\n"
      "  SELECT m.message_status, COUNT(*) FROM message m\n"
      "  WHERE typeof(m.message_status) = 'text' AND " +
      std::string(kLiveM) +
      "\n  GROUP BY m.message_status;\n"
      "INSERT INTO mail_stats_attachment (attachment_id, n)\n"
      "  SELECT ma.message_attachment_attachment_id, COUNT(*) FROM message_attachment ma\n"
      "  CROSS JOIN message m ON m.message_id = ma.message_attachment_message_id\n"
      "  WHERE typeof(ma.message_attachment_attachment_id) IN ('text', 'blob') AND " +
      std::string(kLiveM) +
      "\n  GROUP BY ma.message_attachment_attachment_id;\n"
      "INSERT INTO mail_stats_sender (entity_id, n)\n"
      "  SELECT mp.message_participant_entity_id, COUNT(*) FROM message_participant mp\n"
      "  CROSS JOIN message m ON m.message_id = mp.message_participant_message_id\n"
      "  WHERE mp.message_participant_role = 'from' AND mp.message_participant_entity_id IS "
      "NOT NULL\n"
      "    AND m.message_status = 'review' AND " +
      std::string(kLiveM) +
      "\n  GROUP BY mp.message_participant_entity_id;\n"
      "INSERT INTO mail_stats_thread (thread_id, listed)\n"
      "  SELECT m.message_thread_id, COUNT(*) FROM message m\n"
      "  WHERE m.message_deleted IS NULL AND m.message_status IN ('accepted', 'sent', 'draft', "
      "'error')\n"
      "    AND typeof(m.message_thread_id) IN ('text', 'blob')\n"
      "  GROUP BY m.message_thread_id;\n";
  return sql;
}

// The minimum and maximum sending time are read from this index's two ends.
constexpr std::string_view kSentIndex =
    "CREATE INDEX IF NOT EXISTS message_sent_live ON message (message_sent)\n"
    "  WHERE message_deleted IS NULL";

Result<void> drop_all(SyncDb& tx) {
  for (const auto& t : triggers()) {
    if (auto r = tx.execute("DROP TRIGGER IF EXISTS " + t.name); !r) return r;
  }
  for (std::string_view name : kTableNames) {
    if (auto r = tx.execute("DROP TABLE IF EXISTS " + std::string(name)); !r) return r;
  }
  return {};
}

// The query counting the tables, triggers and index that are there, and how many there
// must be; built once, as the triggers are.
struct PresenceCheck {
  std::string sql;
  std::int64_t expected = 0;
};

const PresenceCheck& presence_check() {
  static const PresenceCheck check = [] {
    PresenceCheck out;
    std::string names;
    auto add = [&](std::string_view name) {
      if (!names.empty()) names += ", ";
      names += '\'';
      names += name;
      names += '\'';
      ++out.expected;
    };
    for (std::string_view name : kTableNames) add(name);
    for (const auto& t : triggers()) add(t.name);
    add("message_sent_live");
    out.sql = "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")";
    return out;
  }();
  return check;
}

// Whether every table and trigger is there and the layout is this one.
Result<bool> complete(SyncDb& db) {
  const PresenceCheck& check = presence_check();
  auto found = db.query_one_values(check.sql, {});
  if (!found) return std::unexpected(std::move(found.error()));
  const auto* n = *found && !(*found)->empty() ? (**found)[0].as_integer() : nullptr;
  if (n == nullptr || *n != check.expected) return false;
  auto layout = db.query_one_values("SELECT layout FROM mail_stats_layout", {});
  if (!layout) return std::unexpected(std::move(layout.error()));
  const auto* v = *layout && !(*layout)->empty() ? (**layout)[0].as_integer() : nullptr;
  return v != nullptr && *v == kLayout;
}

}  // namespace

AppResult<void> ensure_counts(SyncDb& db) {
  auto ready = complete(db);
  if (!ready) return app_fail(db_err(ready.error()));
  if (*ready) return {};
  auto made = db.with_transaction([](SyncDb& tx) -> Result<void> {
    // Looked at again inside the transaction: another caller may have made them meanwhile.
    auto again = complete(tx);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again) return {};
    if (auto r = drop_all(tx); !r) return r;
    for (std::string_view sql : kTables) {
      if (auto r = tx.execute(sql); !r) return r;
    }
    if (auto r = tx.execute(kSentIndex); !r) return r;
    if (auto r = tx.execute_batch(fill_sql()); !r) return r;
    for (const auto& t : triggers()) {
      if (auto r = tx.execute(t.sql); !r) return r;
    }
    return tx.execute("INSERT INTO mail_stats_layout (layout) VALUES (" + std::to_string(kLayout) +
                      ")");
  });
  if (!made) return app_fail(db_err(made.error()));
  return {};
}

AppResult<void> drop_counts(SyncDb& db) {
  // The layout row goes with its table, so a drop cut short leaves an incomplete set that
  // the next read makes again: no transaction of its own is needed, and the caller's may
  // hold it.
  if (auto dropped = drop_all(db); !dropped) return app_fail(db_err(dropped.error()));
  return {};
}

}  // namespace vemo::local_mail::stats
