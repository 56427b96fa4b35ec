#include "src/vemo/local_mail/stats_counts.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/vemo/local_mail/frame.hpp"

namespace vemo::local_mail::stats {

using vemo_sync_core::Params;
using vemo_sync_core::Result;
using vemo_sync_core::Row;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

namespace {

// Present while the counts wait for the end of a first sync (defer_counts).
constexpr std::string_view kDeferredTable =
    "CREATE TABLE IF NOT EXISTS mail_stats_deferred (first_sync INTEGER)";

// Bumped whenever a table or trigger below changes: a store made by another layout drops
// and refills its counts on the next read.
constexpr int kLayout = 5;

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

std::string flag_share(std::string_view flag, std::string_view when, std::string_view sign) {
  std::string select = "SELECT '";
  select += flag;
  select += "', ";
  select += sign;
  select += " WHERE ";
  select += when;
  return upsert("mail_stats_flag", "flag", "n", select);
}

// The view counts. A listed thread (live, with a non-deleted message in a listed status)
// counts under pinned by its flags alone; the inbox and the archive also depend on its
// time of last change against a cutoff that moves with the clock, so those threads are
// counted per time: "open" threads (neither done nor pinned) for the inbox, and "rest"
// threads (not done = 1) for the archive's older part, while done threads are one flag.
// A text time is counted per day and per minute of it (its first 10 and first 16 bytes,
// the minute under its day), so the threads past a cutoff are the sum over the days
// after the cutoff's day and the minutes after its minute within that day, and those of
// the cutoff's own minute, which are looked up among the threads by time: a read touches
// a few thousand small rows at most, however many threads there are. Other times
// compare with a text cutoff by type alone (a blob is past it, a number before it), so
// they are one row per class, as is the total of text times. Every test is the view
// condition's own expression on the thread's values, so the counts agree with the plain
// counts.
//
// `source` is a subquery naming the thread's values d (done), p (pinned) and u (updated).
std::string view_share(const std::string& source, std::string_view sign) {
  const std::string shares =
      "(SELECT u, (coalesce(d, 0) = 0 AND coalesce(p, 0) = 0) IS TRUE AS o,\n"
      "    (d = 1) IS NOT TRUE AS r FROM " +
      source + ")";
  std::string out;
  out += upsert("mail_stats_flag", "flag", "n",
                "SELECT f.flag, " + std::string(sign) + " FROM " + source +
                    " v\n"
                    "  JOIN (SELECT 'pinned' AS flag UNION ALL SELECT 'done') f\n"
                    "    ON CASE f.flag WHEN 'pinned' THEN v.p = 1 AND coalesce(v.d, 0) = 0\n"
                    "      ELSE v.d = 1 END\n"
                    "  WHERE true");
  std::string select =
      "SELECT l.lv,\n"
      "    CASE l.lv WHEN 2 THEN coalesce(substr(v.b, 1, 10), x'') ELSE x'' END,\n"
      "    CASE l.lv WHEN 0 THEN v.class WHEN 1 THEN coalesce(substr(v.b, 1, 10), x'')\n"
      "      ELSE coalesce(substr(v.b, 1, 16), x'') END,\n"
      "    $S * v.o, $S * v.r\n"
      "  FROM (SELECT CASE typeof(u) WHEN 'text' THEN 'text' WHEN 'blob' THEN 'blob'\n"
      "      ELSE 'number' END AS class, CAST(u AS BLOB) AS b, o, r FROM " +
      shares +
      "\n"
      "    WHERE u IS NOT NULL AND (o OR r)) v\n"
      "  JOIN (SELECT 0 AS lv UNION ALL SELECT 1 UNION ALL SELECT 2) l\n"
      "    ON l.lv = 0 OR v.class = 'text'\n"
      "  WHERE true";
  out += "INSERT INTO mail_stats_view (level, parent, key, open, rest)\n  " +
         expand(select, "", sign) +
         "\n  ON CONFLICT (level, parent, key) DO UPDATE SET open = open + excluded.open,\n"
         "    rest = rest + excluded.rest;\n";
  // A minute no thread holds any more is removed, so the minute rows stay as many as the
  // minutes in use.
  if (sign != "1") {
    out +=
        "DELETE FROM mail_stats_view WHERE open = 0 AND rest = 0 AND level = 2\n"
        "  AND parent = (SELECT coalesce(substr(CAST(u AS BLOB), 1, 10), x'') FROM " +
        source +
        " WHERE typeof(u) = 'text')\n"
        "  AND key = (SELECT coalesce(substr(CAST(u AS BLOB), 1, 16), x'') FROM " +
        source + " WHERE typeof(u) = 'text');\n";
  }
  return out;
}

// The thread row $R itself, and the live thread stored under the id $R names.
std::string row_values(std::string_view row) {
  return expand("(SELECT $R.thread_done AS d, $R.thread_pinned AS p, $R.thread_updated AS u)", row);
}
std::string stored_thread(std::string_view row) {
  return expand(
      "(SELECT t.thread_done AS d, t.thread_pinned AS p, t.thread_updated AS u FROM thread t\n"
      "    WHERE t.thread_id = $R.thread_id AND t.thread_deleted IS NULL)",
      row);
}
// The thread id $R.thread_id has a non-deleted message in a listed status.
std::string listed_id(std::string_view row) {
  return expand(
      "EXISTS (SELECT 1 FROM mail_stats_thread s WHERE s.thread_id = $R.thread_id AND "
      "s.listed > 0)",
      row);
}

// Attachments linked from live messages that exist: the attachment row and its live links
// each look for the other.
std::string attachment_exists(std::string_view row) {
  return expand("EXISTS (SELECT 1 FROM attachment a WHERE a.attachment_id = $R.attachment_id)",
                row);
}
std::string attachment_linked(std::string_view row) {
  return expand(
      "EXISTS (SELECT 1 FROM mail_stats_attachment s WHERE s.attachment_id = $R.attachment_id "
      "AND s.n > 0)",
      row);
}

// The tag counts. A tag counts the listed threads that carry it through at least one link
// that is not removed. mail_stats_tag_pair holds, per thread id and tag id as the links
// hold them, how many such links there are (n) and whether the pair counts now (counted:
// n > 0 and its thread is listed); mail_stats_tag holds each tag's sum of counted. Every
// write that may change a pair's standing (to its links, its thread's row or its thread's
// listed messages) sets counted again from the rows as they are after the write, so the
// order in which the triggers of one write run does not matter: deleting a thread also
// deletes its links, and either may be seen first. Only text tag ids are counted (the
// listing reads no other), and only thread ids that a thread row can hold (text or blob).

// The thread id `id` (an expression giving a text or a blob) is listed: its thread row is
// live and it has a non-deleted message in a listed status.
std::string listed_thread(std::string_view id) {
  std::string out = "(EXISTS (SELECT 1 FROM thread lt WHERE lt.thread_id = ";
  out += id;
  out += " AND lt.thread_deleted IS NULL)\n    AND EXISTS (SELECT 1 FROM mail_stats_thread ls ";
  out += "WHERE ls.thread_id = ";
  out += id;
  out += " AND ls.listed > 0))";
  return out;
}

// Sets counted again for every pair of the thread id `id`; pairs left as they were are
// not written.
std::string recount_pairs(std::string_view id) {
  const std::string counts = "(n > 0 AND " + listed_thread(id) + ")";
  std::string out = "UPDATE mail_stats_tag_pair SET counted = ";
  out += counts;
  out += "\n  WHERE thread_id = ";
  out += id;
  out += " AND counted <> ";
  out += counts;
  out += ";\n";
  return out;
}

// The link row $R counts towards its pair: not removed (the listing's own test), with a
// text tag id and a thread id of a type a thread row can hold.
std::string live_tag_link(std::string_view row) {
  return expand(
      "$R.thread_tag_removed = 0 AND typeof($R.thread_tag_tag_id) = 'text'\n"
      "  AND (typeof($R.thread_tag_thread_id) = 'text' OR typeof($R.thread_tag_thread_id) = "
      "'blob')",
      row);
}

// What the link row $R adds to its pair (`add`) or takes away from it. A pair no link
// holds any more goes, so the pairs stay as many as the links.
std::string tag_link_share(std::string_view row, bool add) {
  const std::string listed = listed_thread(expand("$R.thread_tag_thread_id", row));
  if (add) {
    return expand(
        "INSERT INTO mail_stats_tag_pair (thread_id, tag_id, n, counted)\n"
        "  VALUES ($R.thread_tag_thread_id, $R.thread_tag_tag_id, 1, " +
            listed +
            ")\n"
            "  ON CONFLICT (thread_id, tag_id) DO UPDATE SET n = n + 1, counted = "
            "excluded.counted;\n",
        row);
  }
  return expand(
      "UPDATE mail_stats_tag_pair SET n = n - 1, counted = (n > 1 AND " + listed +
          ")\n"
          "  WHERE thread_id = $R.thread_tag_thread_id AND tag_id = $R.thread_tag_tag_id;\n"
          "DELETE FROM mail_stats_tag_pair WHERE thread_id = $R.thread_tag_thread_id\n"
          "  AND tag_id = $R.thread_tag_tag_id AND n <= 0 AND counted = 0;\n",
      row);
}

// A pair's change of standing, onto its tag's count.
std::string tag_share(std::string_view sign) {
  std::string out = "INSERT INTO mail_stats_tag (tag_id, n) VALUES (NEW.tag_id, ";
  out += sign;
  out += ")\n  ON CONFLICT (tag_id) DO UPDATE SET n = n + excluded.n;\n";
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
  out += flag_share("threads", "true", sign);
  out += recount_pairs(expand("$R.thread_id", row));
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

  // The view counts follow the thread's own values and whether its id lists.
  const std::string view_cols =
      "UPDATE OF thread_id, thread_deleted, thread_done, thread_pinned, thread_updated ON thread";
  const std::string view_moved =
      "(OLD.thread_id IS NOT NEW.thread_id\n"
      "  OR (OLD.thread_deleted IS NULL) <> (NEW.thread_deleted IS NULL)\n"
      "  OR OLD.thread_done IS NOT NEW.thread_done OR OLD.thread_pinned IS NOT "
      "NEW.thread_pinned\n"
      "  OR OLD.thread_updated IS NOT NEW.thread_updated)";
  add("mail_stats_view_thread_insert", "INSERT ON thread",
      "NEW.thread_deleted IS NULL AND " + listed_id("NEW"), view_share(row_values("NEW"), "1"));
  add("mail_stats_view_thread_delete", "DELETE ON thread",
      "OLD.thread_deleted IS NULL AND " + listed_id("OLD"), view_share(row_values("OLD"), "-1"));
  add("mail_stats_view_thread_update_old", view_cols,
      view_moved + " AND OLD.thread_deleted IS NULL AND " + listed_id("OLD"),
      view_share(row_values("OLD"), "-1"));
  add("mail_stats_view_thread_update_new", view_cols,
      view_moved + " AND NEW.thread_deleted IS NULL AND " + listed_id("NEW"),
      view_share(row_values("NEW"), "1"));
  add("mail_stats_view_listed_insert", "INSERT ON mail_stats_thread", "NEW.listed > 0",
      view_share(stored_thread("NEW"), "1") + recount_pairs("NEW.thread_id"));
  // One trigger each way round: most updates leave a count on the same side of zero, and a
  // trigger costs its call even when its condition fails.
  add("mail_stats_view_listed_update", "UPDATE OF listed ON mail_stats_thread",
      "(OLD.listed > 0) <> (NEW.listed > 0)",
      view_share(stored_thread("NEW"), "(CASE WHEN NEW.listed > 0 THEN 1 ELSE -1 END)") +
          recount_pairs("NEW.thread_id"));

  // Linked attachments that exist.
  add("mail_stats_linked_insert", "INSERT ON mail_stats_attachment",
      "NEW.n > 0 AND " + attachment_exists("NEW"), flag_share("attachments", "true", "1"));
  add("mail_stats_linked_update", "UPDATE OF n ON mail_stats_attachment",
      "(OLD.n > 0) <> (NEW.n > 0) AND " + attachment_exists("NEW"),
      flag_share("attachments", "true", "(CASE WHEN NEW.n > 0 THEN 1 ELSE -1 END)"));
  const std::string attachment_cols = "UPDATE OF attachment_id ON attachment";
  add("mail_stats_attachment_row_insert", "INSERT ON attachment", attachment_linked("NEW"),
      flag_share("attachments", "true", "1"));
  add("mail_stats_attachment_row_delete", "DELETE ON attachment", attachment_linked("OLD"),
      flag_share("attachments", "true", "-1"));
  add("mail_stats_attachment_row_update_old", attachment_cols,
      "OLD.attachment_id IS NOT NEW.attachment_id AND " + attachment_linked("OLD"),
      flag_share("attachments", "true", "-1"));
  add("mail_stats_attachment_row_update_new", attachment_cols,
      "OLD.attachment_id IS NOT NEW.attachment_id AND " + attachment_linked("NEW"),
      flag_share("attachments", "true", "1"));

  // The tag counts: the links onto their pairs, the pairs onto their tags. The thread's
  // own share above and the listed messages' view share set the pairs of a thread again.
  const std::string tag_link_cols =
      "UPDATE OF thread_tag_thread_id, thread_tag_tag_id, thread_tag_removed ON thread_tag";
  const std::string tag_link_moved =
      "(OLD.thread_tag_thread_id IS NOT NEW.thread_tag_thread_id\n"
      "  OR OLD.thread_tag_tag_id IS NOT NEW.thread_tag_tag_id\n"
      "  OR (OLD.thread_tag_removed = 0) IS NOT (NEW.thread_tag_removed = 0))";
  add("mail_stats_tag_link_insert", "INSERT ON thread_tag", live_tag_link("NEW"),
      tag_link_share("NEW", true));
  add("mail_stats_tag_link_delete", "DELETE ON thread_tag", live_tag_link("OLD"),
      tag_link_share("OLD", false));
  add("mail_stats_tag_link_update_old", tag_link_cols,
      tag_link_moved + " AND " + live_tag_link("OLD"), tag_link_share("OLD", false));
  add("mail_stats_tag_link_update_new", tag_link_cols,
      tag_link_moved + " AND " + live_tag_link("NEW"), tag_link_share("NEW", true));
  add("mail_stats_tag_pair_insert", "INSERT ON mail_stats_tag_pair", "NEW.counted <> 0",
      tag_share("1"));
  add("mail_stats_tag_pair_update", "UPDATE OF counted ON mail_stats_tag_pair",
      "OLD.counted <> NEW.counted", tag_share("(NEW.counted - OLD.counted)"));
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
    "CREATE TABLE mail_stats_flag (flag TEXT PRIMARY KEY NOT NULL, n INTEGER NOT NULL)"
    " WITHOUT ROWID",
    "CREATE TABLE mail_stats_view (level INTEGER NOT NULL, parent NOT NULL, key NOT NULL,\n"
    "  open INTEGER NOT NULL, rest INTEGER NOT NULL, PRIMARY KEY (level, parent, key))"
    " WITHOUT ROWID",
    "CREATE TABLE mail_stats_tag_pair (thread_id NOT NULL, tag_id NOT NULL,\n"
    "  n INTEGER NOT NULL, counted INTEGER NOT NULL, PRIMARY KEY (thread_id, tag_id))"
    " WITHOUT ROWID",
    "CREATE TABLE mail_stats_tag (tag_id PRIMARY KEY NOT NULL, n INTEGER NOT NULL)"
    " WITHOUT ROWID",
    "CREATE TABLE mail_stats_layout (layout INTEGER NOT NULL)",
};
constexpr std::string_view kTableNames[] = {
    "mail_stats_status",   "mail_stats_attachment", "mail_stats_sender",
    "mail_stats_thread",   "mail_stats_flag",       "mail_stats_view",
    "mail_stats_tag_pair", "mail_stats_tag",        "mail_stats_layout"};

// The listed live threads' values, as the view triggers name them.
constexpr std::string_view kListedThreads =
    "(SELECT t.thread_done AS d, t.thread_pinned AS p, t.thread_updated AS u FROM thread t\n"
    "    WHERE t.thread_deleted IS NULL AND EXISTS (SELECT 1 FROM mail_stats_thread s\n"
    "      WHERE s.thread_id = t.thread_id AND s.listed > 0))";

// Their shares of the inbox (o) and of the archive's older part (r), for those whose time
// meets `time_test` (a test on t.thread_updated, which the index on it can serve).
std::string listed_shares(std::string_view time_test) {
  std::string out =
      "(SELECT u, (coalesce(d, 0) = 0 AND coalesce(p, 0) = 0) IS TRUE AS o,\n"
      "    (d = 1) IS NOT TRUE AS r FROM (SELECT t.thread_done AS d, t.thread_pinned AS p,\n"
      "      t.thread_updated AS u FROM thread t WHERE ";
  out += time_test;
  out +=
      " AND t.thread_deleted IS NULL\n"
      "      AND EXISTS (SELECT 1 FROM mail_stats_thread s WHERE s.thread_id = t.thread_id\n"
      "        AND s.listed > 0)))";
  return out;
}

// One statement of the count build: INSERT INTO `into` `select` `upsert`.
struct FillStep {
  std::string into;
  std::string select;
  std::string upsert;
  // The reader that may run the select beside the store (its rows then inserted here), or
  // kHere for a select that reads counts made by the steps before it.
  int reader;
  // Whether the select reads the threads' listed counts, which such a reader makes itself.
  bool listed = false;
};

constexpr int kHere = -1;
constexpr int kReaders = 6;
// Where the listed counts per thread (mail_stats_thread) stand among the steps and tables.
constexpr std::size_t kListedStep = 3;
constexpr std::size_t kListedTable = 3;

// The counts of the rows present, by the same rules as the triggers, in the order they are
// made on the store alone.
const std::vector<FillStep>& fill_steps() {
  static const std::vector<FillStep> steps = {
      // Thread by thread: a live thread's messages are one range of an index, where each
      // message looking up its thread would be one search per message. They come out of
      // that range in order of status, so they are counted per thread and status as they
      // come, and only those counts are sorted by status, not every message.
      {"mail_stats_status (status, n)",
       "SELECT status, SUM(n) FROM (SELECT m.message_status AS status, COUNT(*) AS n\n"
       "    FROM thread lt CROSS JOIN message m ON m.message_thread_id = lt.thread_id\n"
       "    WHERE lt.thread_deleted IS NULL AND m.message_deleted IS NULL\n"
       "      AND typeof(m.message_status) = 'text'\n"
       "    GROUP BY lt.rowid, m.message_status)\n"
       "  GROUP BY status",
       "", 0},
      {"mail_stats_attachment (attachment_id, n)",
       "SELECT ma.message_attachment_attachment_id, COUNT(*) FROM message_attachment ma\n"
       "  CROSS JOIN message m ON m.message_id = ma.message_attachment_message_id\n"
       "  WHERE typeof(ma.message_attachment_attachment_id) IN ('text', 'blob') AND " +
           std::string(kLiveM) + "\n  GROUP BY ma.message_attachment_attachment_id",
       "", 1},
      {"mail_stats_sender (entity_id, n)",
       "SELECT mp.message_participant_entity_id, COUNT(*) FROM message m\n"
       "  CROSS JOIN message_participant mp ON mp.message_participant_message_id = m.message_id\n"
       "  WHERE mp.message_participant_role = 'from' AND mp.message_participant_entity_id IS "
       "NOT NULL\n"
       "    AND m.message_status = 'review' AND " +
           std::string(kLiveM) + "\n  GROUP BY mp.message_participant_entity_id",
       "", 2},
      // In the order of the index by thread (the status test kept off the index by status),
      // so the grouping needs no sort.
      {"mail_stats_thread (thread_id, listed)",
       "SELECT m.message_thread_id, COUNT(*) FROM message m\n"
       "  WHERE m.message_deleted IS NULL AND +m.message_status IN ('accepted', 'sent', 'draft', "
       "'error')\n"
       "    AND typeof(m.message_thread_id) IN ('text', 'blob')\n"
       "  GROUP BY m.message_thread_id",
       "", 3},
      {"mail_stats_flag (flag, n)",
       "SELECT 'threads', COUNT(*) FROM thread WHERE thread_deleted IS NULL", "", kHere},
      {"mail_stats_flag (flag, n)",
       "SELECT 'attachments', COUNT(*) FROM mail_stats_attachment s\n"
       "  WHERE s.n > 0 AND EXISTS (SELECT 1 FROM attachment a WHERE a.attachment_id = "
       "s.attachment_id)",
       "", kHere},
      {"mail_stats_flag (flag, n)",
       "SELECT 'pinned', COUNT(*) FROM " + std::string(kListedThreads) +
           " WHERE p = 1 AND coalesce(d, 0) = 0",
       "", 4, true},
      {"mail_stats_flag (flag, n)",
       "SELECT 'done', COUNT(*) FROM " + std::string(kListedThreads) + " WHERE d = 1", "", 4, true},
      // The minutes, the days from them, and the total of text times from the days; the
      // times that are not text lie at the two ends of the index by time (numbers before
      // every text, blobs after).
      {"mail_stats_view (level, parent, key, open, rest)",
       "SELECT 2, coalesce(substr(b, 1, 10), x''), coalesce(substr(b, 1, 16), x''), SUM(o), "
       "SUM(r)\n"
       "  FROM (SELECT CAST(u AS BLOB) AS b, o, r FROM " +
           listed_shares("typeof(t.thread_updated) = 'text'") +
           "\n"
           "    WHERE o OR r)\n"
           "  GROUP BY 2, 3",
       "", 4, true},
      {"mail_stats_view (level, parent, key, open, rest)",
       "SELECT 1, x'', parent, SUM(open), SUM(rest) FROM mail_stats_view WHERE level = 2\n"
       "  GROUP BY parent",
       "", kHere},
      {"mail_stats_view (level, parent, key, open, rest)",
       "SELECT 0, x'', 'text', SUM(open), SUM(rest) FROM mail_stats_view WHERE level = 1\n"
       "  GROUP BY 1",
       "", kHere},
      {"mail_stats_view (level, parent, key, open, rest)",
       "SELECT 0, x'', 'number', SUM(o), SUM(r) FROM " + listed_shares("t.thread_updated < ''") +
           " WHERE o OR r GROUP BY 1",
       "", 4, true},
      {"mail_stats_view (level, parent, key, open, rest)",
       "SELECT 0, x'', 'blob', SUM(o), SUM(r) FROM " + listed_shares("t.thread_updated >= x''") +
           " WHERE o OR r GROUP BY 1",
       "", 4, true},
      // The pairs from the links, each with whether its thread is listed (an upsert per
      // link: cheaper than grouping them first), then the tags from the pairs.
      {"mail_stats_tag_pair (thread_id, tag_id, n, counted)",
       "SELECT tt.thread_tag_thread_id, tt.thread_tag_tag_id, 1, " +
           listed_thread("tt.thread_tag_thread_id") +
           "\n"
           "  FROM thread_tag tt WHERE tt.thread_tag_removed = 0 AND typeof(tt.thread_tag_tag_id) "
           "= 'text'\n"
           "    AND typeof(tt.thread_tag_thread_id) IN ('text', 'blob')",
       "\n  ON CONFLICT (thread_id, tag_id) DO UPDATE SET n = n + 1", 5, true},
      {"mail_stats_tag (tag_id, n)",
       "SELECT tag_id, SUM(counted) FROM mail_stats_tag_pair GROUP BY tag_id", "", kHere},
  };
  return steps;
}

// The whole build as one text, for the store alone.
const std::string& fill_sql() {
  static const std::string sql = [] {
    std::string out;
    for (const FillStep& step : fill_steps()) {
      out += "INSERT INTO " + step.into + "\n  " + step.select + step.upsert + ";\n";
    }
    return out;
  }();
  return sql;
}

// Rows brought from a reader go in up to this many to a statement.
constexpr std::size_t kBatch = 100;

// A step's insert of `rows` rows of `columns` values each, brought from a reader.
std::string rows_insert(const FillStep& step, std::size_t columns, std::size_t rows) {
  std::string out = "INSERT INTO " + step.into + " VALUES ";
  for (std::size_t r = 0, n = 1; r < rows; ++r) {
    out += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < columns; ++c, ++n) {
      if (c > 0) out += ", ";
      out += '?' + std::to_string(n);
    }
    out += ')';
  }
  return out + step.upsert;
}

// Inserts a reader's rows for `step` in the order they came: a statement of many rows takes
// them one after another as single inserts would, the upsert included.
Result<void> insert_rows(SyncDb& tx, const FillStep& step, const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  const std::size_t columns = rows.front().size();
  const std::string full = rows_insert(step, columns, kBatch);
  Params params;
  params.reserve(kBatch * columns);
  for (std::size_t begin = 0; begin < rows.size(); begin += kBatch) {
    const std::size_t n = std::min(kBatch, rows.size() - begin);
    params.clear();
    for (std::size_t i = begin; i < begin + n; ++i) {
      for (const SqlValue& v : rows[i]) params.push_back(v);
    }
    auto put = tx.run(n == kBatch ? full : rows_insert(step, columns, n), params);
    if (!put) return std::unexpected(std::move(put.error()));
  }
  return {};
}

// What a reader makes before the selects that read the listed counts: its own copy of them,
// a temporary table of the same name that those selects find ahead of the store's.
std::vector<std::string> listed_copy() {
  std::string table(kTables[kListedTable]);
  table.insert(std::string_view("CREATE ").size(), "TEMP ");
  const FillStep& thread = fill_steps()[kListedStep];
  return {table, "INSERT INTO temp." + thread.into + "\n  " + thread.select};
}

// One reader per reader index of the steps, or none when the store cannot open them all
// (a store without a file of its own).
std::vector<std::unique_ptr<SyncDb>> open_readers(SyncDb& tx) {
  std::vector<std::unique_ptr<SyncDb>> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto reader = tx.open_reader();
    if (!reader) return {};
    readers.push_back(std::move(reader));
  }
  return readers;
}

// The steps that read only the mail tables run on `readers`, side by side, and the store
// inserts their rows as each reader is done. The readers were opened inside the write
// transaction, once it held the write lock, so they see the rows it began with. `meanwhile`
// is the store's own work while they start; its failure is the answer. False when a
// reader fails, once what was brought in is cleared again.
Result<bool> fill_beside(SyncDb& tx, std::vector<std::unique_ptr<SyncDb>> readers,
                         const std::function<Result<void>()>& meanwhile) {
  const auto& steps = fill_steps();
  // Each reader fills its steps' rows, then answers; the answer makes them visible here.
  std::vector<Result<std::vector<Row>>> rows(steps.size());
  std::vector<std::promise<Result<void>>> answers(kReaders);
  std::vector<std::future<Result<void>>> answered;
  for (auto& a : answers) answered.push_back(a.get_future());
  auto read = [&](int r) -> Result<void> {
    SyncDb& db = *readers[static_cast<std::size_t>(r)];
    // The copy of the listed counts and the groupings' sorts stay in memory.
    if (auto set = db.execute("PRAGMA temp_store = MEMORY"); !set) return set;
    if (auto begun = db.execute("BEGIN"); !begun) return begun;
    bool listed = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].reader != r) continue;
      if (steps[i].listed && !listed) {
        for (const std::string& sql : listed_copy()) {
          if (auto made = db.execute(sql); !made) return made;
        }
        listed = true;
      }
      rows[i] = db.query_all_values(steps[i].select, {});
      if (!rows[i]) return std::unexpected(rows[i].error());
    }
    auto committed = db.execute("COMMIT");
    // Closed here, beside the others, rather than one after another on the store's thread.
    readers[static_cast<std::size_t>(r)].reset();
    return committed;
  };
  bool read_all = true;
  Result<void> written;
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        try {
          answers[static_cast<std::size_t>(r)].set_value(read(r));
        } catch (const std::exception& e) {
          answers[static_cast<std::size_t>(r)].set_value(
              std::unexpected(vemo_sync_core::SyncError::database(e.what())));
        } catch (...) {
          // Anything else thrown on a reader's thread would end the process.
          answers[static_cast<std::size_t>(r)].set_value(
              std::unexpected(vemo_sync_core::SyncError::database("count reader failed")));
        }
      });
    }
    written = meanwhile();
    // The quick ones first, so their rows go in while the long ones still read.
    for (int r : {0, 2, 3, 1, 5, 4}) {
      if (!answered[static_cast<std::size_t>(r)].get()) {
        read_all = false;
        continue;
      }
      for (std::size_t i = 0; i < steps.size() && read_all && written; ++i) {
        if (steps[i].reader != r) continue;
        written = insert_rows(tx, steps[i], *rows[i]);
      }
    }
  }
  if (!written) return std::unexpected(std::move(written.error()));
  if (read_all) return true;
  for (const FillStep& step : steps) {
    if (step.reader == kHere) continue;
    const std::string table = step.into.substr(0, step.into.find(' '));
    if (auto cleared = tx.execute("DELETE FROM " + table); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  return false;
}

// Makes every count in the transaction `tx`, beside the store when it can, and runs
// `before` ahead of the counts' own inserts (while the readers read).
Result<void> fill(SyncDb& tx, const std::function<Result<void>()>& before) {
  auto readers = open_readers(tx);
  if (readers.empty()) {
    if (auto r = before(); !r) return r;
    return tx.execute_batch(fill_sql());
  }
  auto beside = fill_beside(tx, std::move(readers), before);
  if (!beside) return std::unexpected(std::move(beside.error()));
  if (!*beside) return tx.execute_batch(fill_sql());
  for (const FillStep& step : fill_steps()) {
    if (step.reader != kHere) continue;
    if (auto r = tx.execute("INSERT INTO " + step.into + "\n  " + step.select + step.upsert); !r) {
      return r;
    }
  }
  return {};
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
    // The index is made while the readers read.
    if (auto r = fill(tx, [&tx] { return tx.execute(kSentIndex); }); !r) return r;
    for (const auto& t : triggers()) {
      if (auto r = tx.execute(t.sql); !r) return r;
    }
    return tx.execute("INSERT INTO mail_stats_layout (layout) VALUES (" + std::to_string(kLayout) +
                      ")");
  });
  if (!made) return app_fail(db_err(made.error()));
  return {};
}

namespace {

// The threads past the cutoff: the days after its day, the minutes after its minute
// within that day, and the threads of its minute after it, looked up by time (the index on
// thread_updated) between the cutoff and the first text past its minute.
constexpr std::string_view kReadCounts =
    "SELECT coalesce((SELECT n FROM mail_stats_flag WHERE flag = 'threads'), 0),\n"
    "  coalesce((SELECT n FROM mail_stats_flag WHERE flag = 'attachments'), 0),\n"
    "  coalesce((SELECT n FROM mail_stats_flag WHERE flag = 'pinned'), 0),\n"
    "  coalesce((SELECT n FROM mail_stats_flag WHERE flag = 'done'), 0),\n"
    "  coalesce((SELECT open FROM mail_stats_view WHERE level = 0 AND parent = x'' AND key = "
    "'blob'), 0),\n"
    "  coalesce((SELECT rest FROM mail_stats_view WHERE level = 0 AND parent = x'' AND key = "
    "'number'), 0),\n"
    "  coalesce((SELECT rest FROM mail_stats_view WHERE level = 0 AND parent = x'' AND key = "
    "'text'), 0),\n"
    "  (SELECT coalesce(SUM(open), 0) FROM mail_stats_view WHERE level = 1 AND parent = x'' AND "
    "key > ?1)\n"
    "    + (SELECT coalesce(SUM(open), 0) FROM mail_stats_view WHERE level = 2 AND parent = ?1 "
    "AND key > ?2)\n"
    "    + (SELECT COUNT(*) FROM thread t WHERE t.thread_updated > ?3 AND t.thread_updated < ?4\n"
    "      AND t.thread_deleted IS NULL AND coalesce(t.thread_done, 0) = 0\n"
    "      AND coalesce(t.thread_pinned, 0) = 0 AND EXISTS (SELECT 1 FROM mail_stats_thread s\n"
    "        WHERE s.thread_id = t.thread_id AND s.listed > 0)),\n"
    "  (SELECT coalesce(SUM(rest), 0) FROM mail_stats_view WHERE level = 1 AND parent = x'' AND "
    "key > ?1)\n"
    "    + (SELECT coalesce(SUM(rest), 0) FROM mail_stats_view WHERE level = 2 AND parent = ?1 "
    "AND key > ?2)\n"
    "    + (SELECT COUNT(*) FROM thread t WHERE t.thread_updated > ?3 AND t.thread_updated < ?4\n"
    "      AND t.thread_deleted IS NULL AND (t.thread_done = 1) IS NOT TRUE\n"
    "      AND EXISTS (SELECT 1 FROM mail_stats_thread s\n"
    "        WHERE s.thread_id = t.thread_id AND s.listed > 0))";

SqlValue prefix_blob(const std::string& text, std::size_t n) {
  const std::size_t len = std::min(n, text.size());
  return SqlValue(
      vemo_sync_core::Blob(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(len)));
}

// The smallest text above every text that begins with the cutoff's first 16 bytes: that
// prefix with its last byte raised (bytes of 0xff dropped first). With no such text every
// text lies below, and so below any blob.
SqlValue past_minute(const std::string& cutoff) {
  std::string upper = cutoff.substr(0, std::min<std::size_t>(16, cutoff.size()));
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xff) upper.pop_back();
  if (upper.empty()) return SqlValue(vemo_sync_core::Blob{0});
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return SqlValue(std::move(upper));
}

}  // namespace

AppResult<MaintainedCounts> read_counts(SyncDb& db, const std::string& archive_cutoff) {
  auto row = db.query_one_values(kReadCounts,
                                 {prefix_blob(archive_cutoff, 10), prefix_blob(archive_cutoff, 16),
                                  SqlValue(archive_cutoff), past_minute(archive_cutoff)});
  if (!row) return app_fail(db_err(row.error()));
  if (!*row) return app_fail(AppError::database("unexpected count: no row"));
  std::int64_t v[9];
  for (std::size_t i = 0; i < 9; ++i) {
    const auto* n = i < (*row)->size() ? (**row)[i].as_integer() : nullptr;
    if (n == nullptr) {
      return app_fail(AppError::database("unexpected count: " + (i < (*row)->size()
                                                                     ? (**row)[i].debug_string()
                                                                     : std::string("empty row"))));
    }
    v[i] = *n;
  }
  MaintainedCounts out;
  out.threads = v[0];
  out.attachments = v[1];
  out.pinned = v[2];
  out.inbox = v[4] + v[7];
  // Done threads, and the others whose time is not past the cutoff: numbers always, texts
  // unless past it.
  out.archive = v[3] + v[5] + (v[6] - v[8]);
  return out;
}

namespace {

// Whether the counts can answer: made (first when missing) and not waiting for the end of
// a first sync. When they cannot, the plain statements answer.
AppResult<bool> counts_ready(SyncDb& db) {
  auto waiting = deferred(db);
  if (!waiting) return app_fail(waiting.error());
  return !*waiting && ensure_counts(db).has_value();
}

}  // namespace

AppResult<std::int64_t> view_count(SyncDb& db, rows::View view, const std::string& archive_cutoff) {
  auto ready = counts_ready(db);
  if (!ready) return app_fail(ready.error());
  if (!*ready) return rows::thread_count(db, view, archive_cutoff);
  auto counts = read_counts(db, archive_cutoff);
  if (!counts) return app_fail(counts.error());
  switch (view) {
    case rows::View::Inbox:
      return counts->inbox;
    case rows::View::Pinned:
      return counts->pinned;
    case rows::View::Archive:
      break;
  }
  return counts->archive;
}

AppResult<std::optional<TagCounts>> tag_counts(SyncDb& db) {
  auto ready = counts_ready(db);
  if (!ready) return app_fail(ready.error());
  if (!*ready) return std::optional<TagCounts>();
  auto rows = db.query_all_values("SELECT tag_id, n FROM mail_stats_tag WHERE n > 0", {});
  if (!rows) return app_fail(db_err(rows.error()));
  TagCounts out;
  for (const auto& row : *rows) {
    const auto* id = row.size() == 2 ? row[0].as_text() : nullptr;
    const auto* n = row.size() == 2 ? row[1].as_integer() : nullptr;
    if (id != nullptr && n != nullptr) out.emplace(*id, *n);
  }
  return std::optional<TagCounts>(std::move(out));
}

AppResult<void> defer_counts(SyncDb& db) {
  auto done = db.with_transaction([](SyncDb& tx) -> Result<void> {
    if (auto r = drop_all(tx); !r) return r;
    return tx.execute(kDeferredTable);
  });
  if (!done) return app_fail(db_err(done.error()));
  return {};
}

AppResult<bool> deferred(SyncDb& db) {
  auto found = db.query_one_values(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mail_stats_deferred'", {});
  if (!found) return app_fail(db_err(found.error()));
  return found->has_value();
}

AppResult<void> resume_counts(SyncDb& db) {
  if (auto r = db.execute("DROP TABLE IF EXISTS mail_stats_deferred"); !r) {
    return app_fail(db_err(r.error()));
  }
  return ensure_counts(db);
}

AppResult<void> drop_counts(SyncDb& db) {
  // The layout row goes with its table, so a drop cut short leaves an incomplete set that
  // the next read makes again: no transaction of its own is needed, and the caller's may
  // hold it.
  if (auto dropped = drop_all(db); !dropped) return app_fail(db_err(dropped.error()));
  return {};
}

}  // namespace vemo::local_mail::stats
