/*
 * Builds one page of the attachment library from a single query. `list` turns each row into an
 * `Entry`, drops those that miss a search word, sorts by name if asked, counts per kind, narrows
 * to the wanted kind and writes documents for the requested page alone. Names, subjects and kinds
 * are opened through one shared `Opener` and cached in the entry, so the steps can ask for them
 * again without repeating the work. The order matters: the counts are taken after the word filter
 * but before the kind filter, while the totals and paging come after both.
 */
#include "src/vemo/local_mail/attachments_list.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "src/vemo/local_mail/text_case.hpp"

namespace vemo::local_mail::attachments_list {
namespace {

using nlohmann::json;
using vemo_sync_core::SqlValue;

constexpr std::string_view kUnreadableSubject = "(Unable to decrypt)";
// Must equal the number of columns the query selects; `from_row` reads them by position, so a
// change to the select list has to be made in both places.
constexpr std::size_t kColumns = 14;
constexpr std::string_view kFilenameLabel = "attachment_filename";

// The joins give one row per message carrying the attachment and per 'from' participant; `latest =
// 1` keeps the newest message, then the highest message id, then the lowest participant id. A
// matching contact supplies both sender name and email, even if one is null, and the profile is
// used only without a contact. A thread is archived when done, or when not pinned and last updated
// at or before the cutoff. The text stops after ORDER BY, so it is incomplete until `library_sql`
// appends an order.
constexpr std::string_view kLibrarySql =
    "SELECT id, filename, mime, bytes, ack, key_version, date, message_id, thread_id,\n"
    "profile_id, subject, from_name, from_email, archived\n"
    "FROM (\n"
    "SELECT a.attachment_id AS id, a.attachment_filename AS filename, a.attachment_mimeType AS "
    "mime,\n"
    "a.attachment_bytes AS bytes, a.attachment_ack AS ack, a.attachment_key_version AS "
    "key_version,\n"
    "coalesce(m.message_sent, m.message_created, a.attachment_created, '') AS date,\n"
    "m.message_id AS message_id, m.message_thread_id AS thread_id,\n"
    "t.thread_profile_id AS profile_id, t.thread_subject AS subject,\n"
    "(coalesce(t.thread_done, 0) = 1\n"
    "OR (coalesce(t.thread_pinned, 0) = 0 AND t.thread_updated <= ?)) AS archived,\n"
    "CASE WHEN c.contact_id IS NOT NULL THEN c.contact_name ELSE p.profile_name END AS "
    "from_name,\n"
    "CASE WHEN c.contact_id IS NOT NULL THEN c.contact_email ELSE p.profile_email END AS "
    "from_email,\n"
    "ROW_NUMBER() OVER (\n"
    "PARTITION BY a.attachment_id\n"
    "ORDER BY coalesce(m.message_sent, m.message_created, a.attachment_created, '') DESC,\n"
    "m.message_id DESC, mp.message_participant_id\n"
    ") AS latest\n"
    "FROM attachment a\n"
    "JOIN message_attachment ma ON ma.message_attachment_attachment_id = a.attachment_id\n"
    "JOIN message m ON m.message_id = ma.message_attachment_message_id AND m.message_deleted IS "
    "NULL\n"
    "AND m.message_status IN ('accepted', 'sent', 'error')\n"
    "JOIN thread t ON t.thread_id = m.message_thread_id AND t.thread_deleted IS NULL\n"
    "LEFT JOIN message_participant mp\n"
    "ON mp.message_participant_message_id = m.message_id AND mp.message_participant_role = "
    "'from'\n"
    "LEFT JOIN contact c ON c.contact_id = mp.message_participant_entity_id\n"
    "LEFT JOIN profile p ON p.profile_id = mp.message_participant_entity_id\n"
    ") WHERE latest = 1\n"
    " ORDER BY ";

// Each order ends in the attachment id, which is unique in the result, so equal dates or sizes
// cannot shuffle entries between two page requests.
std::string_view order_of(Sort sort) {
  switch (sort) {
    case Sort::Newest:
      return "date DESC, id";
    case Sort::Oldest:
      return "date, id";
    case Sort::Largest:
      return "coalesce(bytes, 0) DESC, date DESC, id";
    case Sort::Name:
      break;
  }
  return "date DESC, id";  // the name order is applied in memory
}

// A decimal text as the platform's float parser reads it (an optional leading "+").
std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12" gives 12, while "12kb" and the out-of-range "1e999" give
  // nothing. "inf" and "nan" do parse, so a caller that needs a finite value has to check for it,
  // as `doc` does for the size.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> number(const SqlValue& v) {
  if (const auto* i = v.as_integer()) return static_cast<double>(*i);
  if (const auto* r = v.as_real()) return *r;
  if (const auto* t = v.as_text()) return parse_decimal(*t);
  return std::nullopt;
}

std::optional<std::string> text_form(const SqlValue& v) {
  return vemo::text(std::optional<SqlValue>(v));
}

// Folds empty text into absent, so an empty sender name lets `doc` fall back to the email.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

json or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

std::string library_sql(Sort sort) {
  std::string sql(kLibrarySql);
  sql += order_of(sort);
  return sql;
}

std::optional<Entry> Entry::from_row(const vemo_sync_core::Row& row) {
  if (row.size() != kColumns) return std::nullopt;
  Entry e;
  auto id = text_form(row[0]);
  auto message_id = text_form(row[7]);
  auto thread_id = text_form(row[8]);
  if (!id || !message_id || !thread_id) return std::nullopt;
  e.id_ = std::move(*id);
  e.message_id_ = std::move(*message_id);
  e.thread_id_ = std::move(*thread_id);
  e.stored_name_ = text_form(row[1]);
  e.mime_ = non_empty(text_form(row[2]));
  e.bytes_ = number(row[3]);
  e.ack_ = row[4];
  e.key_version_ = row[5];
  e.date_ = text_form(row[6]).value_or("");
  e.profile_id_ = text_form(row[9]);
  e.stored_subject_ = text_form(row[10]);
  e.from_name_ = non_empty(text_form(row[11]));
  e.from_email_ = non_empty(text_form(row[12]));
  // SQL can yield null here, for example for an unpinned thread without an update time; that
  // counts as not archived.
  auto archived = number(row[13]);
  e.archived_ = archived && *archived != 0;
  return e;
}

const std::optional<std::string>& Entry::open_name(Opener& opener) {
  if (!name_tried_) {
    // Set before the attempt so that a failure is remembered too; an empty `name_` alone cannot
    // tell "not tried" from "failed".
    name_tried_ = true;
    FieldList fields{{std::string(kFilenameLabel), stored_name_}};
    if (opener.open_with_row_key(ack_, key_version_, id_, fields)) {
      // A successful open that leaves no value becomes an empty name, which still counts as
      // readable.
      name_ = std::move(fields[0].second).value_or("");
    }
  }
  return name_;
}

const std::string& Entry::open_subject(Opener& opener) {
  if (!subject_) {
    FieldList fields{{"thread_subject", stored_subject_}};
    (void)opener.open_fields(thread_id_, fields);
    // The call's result is dropped because the field's value afterwards is what gets shown. It is
    // opened under the thread id, whereas the file name is opened under the attachment id.
    subject_ = std::move(fields[0].second).value_or("");
  }
  return *subject_;
}

Kind Entry::open_kind(Opener& opener) {
  if (!kind_) {
    auto mime = mime_ ? std::optional<std::string_view>(*mime_) : std::nullopt;
    if (auto settled = attachment_kind::settled_by_mime(mime)) {
      kind_ = *settled;
    } else {
      const auto& name = open_name(opener);
      // An unreadable name is passed as empty text, so the kind then rests on the MIME type alone.
      kind_ = attachment_kind::unsettled_kind(mime, name ? std::string_view(*name) : "");
    }
  }
  return *kind_;
}

// Expects words already lower-cased, as `list` prepares them. An empty word list matches every
// entry.
bool Entry::matches(Opener& opener, const std::vector<std::string>& words) {
  std::string joined;
  auto add = [&](std::string_view part) {
    // The line break keeps a word from matching across two parts: "ab" followed by "cd" does not
    // contain "bc". Words are split at white space, so none contains the break itself.
    if (!joined.empty()) joined += '\n';
    joined += part;
  };
  if (const auto& name = open_name(opener)) add(*name);
  if (from_name_) add(*from_name_);
  if (from_email_) add(*from_email_);
  // The placeholder is left out so that searching for "decrypt" does not return every entry with
  // an unreadable subject.
  if (const auto& subject = open_subject(opener); subject != kUnreadableSubject) add(subject);
  const std::string haystack = text_case::lower(joined);
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
}

json Entry::doc(Opener& opener) {
  const auto& name = open_name(opener);
  const std::string& subject = open_subject(opener);
  const Kind kind = open_kind(opener);
  json from = from_name_ ? json(*from_name_) : or_null(from_email_);
  return {
      {"attachmentId", id_},
      {"messageId", message_id_},
      {"threadId", thread_id_},
      {"profileId", or_null(profile_id_)},
      {"archived", archived_},
      {"filename", or_null(name)},
      {"unreadable", !name.has_value()},
      {"mimeType", or_null(mime_)},
      {"kind", attachment_kind::name(kind)},
      {"bytes", bytes_ && std::isfinite(*bytes_) ? json(*bytes_) : json(nullptr)},
      {"date", date_},
      {"from", std::move(from)},
      {"fromEmail", or_null(from_email_)},
      {"subject", subject},
  };
}

AppResult<json> list(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                     const std::string& archive_cutoff, const std::optional<std::string>& query,
                     std::optional<Kind> kind, Sort sort, std::uint32_t page,
                     std::uint32_t per_page) {
  std::vector<std::string> words;
  if (query) {
    // A query of white space alone yields no words and therefore filters nothing.
    for (auto w : text_case::split_white_space(*query)) words.push_back(text_case::lower(w));
  }
  Opener opener(keys);
  auto present = table_exists(db, "attachment");
  if (!present) return app_fail(std::move(present.error()));
  std::vector<Entry> entries;
  // Without the table the library is simply empty: the reply is still complete, with page 1 and
  // zero counts.
  if (*present) {
    auto rows = db.query_all_values(library_sql(sort), {SqlValue(archive_cutoff)});
    if (!rows) return app_fail(db_err(rows.error()));
    entries.reserve(rows->size());
    for (const auto& row : *rows) {
      if (auto e = Entry::from_row(row)) entries.push_back(std::move(*e));
    }
  }

  if (!words.empty()) {
    std::erase_if(entries, [&](Entry& e) { return !e.matches(opener, words); });
  }
  for (auto& e : entries) (void)e.open_kind(opener);
  if (sort == Sort::Name) {
    struct Key {
      bool unreadable;
      std::string name;
    };
    // Lower-cased names are prepared once per entry, instead of in each comparison, and indices
    // are sorted so the entries move only once, at the end.
    std::vector<Key> sort_keys;
    sort_keys.reserve(entries.size());
    for (auto& e : entries) {
      const auto& name = e.open_name(opener);
      sort_keys.push_back({!name, name ? text_case::lower(*name) : std::string()});
    }
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Key& ka = sort_keys[a];
      const Key& kb = sort_keys[b];
      // Unreadable names go last; among themselves their keys are all empty, so the id decides.
      if (ka.unreadable != kb.unreadable) return !ka.unreadable;
      if (ka.name != kb.name) return ka.name < kb.name;  // byte order
      return entries[a].id() < entries[b].id();
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
  }

  json by_kind = json::object();
  by_kind["all"] = entries.size();
  // Each kind starts at zero so that it appears in the reply even when no entry has it.
  for (auto n : attachment_kind::kKindNames) by_kind[std::string(n)] = 0;
  for (auto& e : entries) {
    auto& count = by_kind[std::string(attachment_kind::name(e.open_kind(opener)))];
    count = count.get<std::uint64_t>() + 1;
  }
  if (kind) {
    std::erase_if(entries, [&](Entry& e) { return e.open_kind(opener) != *kind; });
  }
  const std::uint64_t total = entries.size();
  // Counts distinct threads over all remaining entries, not just those on the served page.
  std::unordered_set<std::string> threads;
  for (const auto& e : entries) threads.insert(e.thread_id());

  const std::uint64_t size = per_page == 0 ? 1 : per_page;
  // Rounds up, in 64 bits so the products cannot wrap. With 45 entries and size 20, (45 + 19) / 20
  // gives 3 pages; a request for page 9 is served page 3, starting at index 40 with five rows.
  // With no entries there is still one page, and it is empty.
  const std::uint64_t pages = std::max<std::uint64_t>(1, (total + size - 1) / size);
  const std::uint64_t served = std::min<std::uint64_t>(page == 0 ? 1 : page, pages);
  const std::uint64_t first = (served - 1) * size;
  json out_rows = json::array();
  for (std::uint64_t i = first; i < total && i < first + size; ++i) {
    // Without search words this is the first time subjects are opened, so only those on the served
    // page cost anything.
    out_rows.push_back(entries[i].doc(opener));
  }
  return json{{"rows", std::move(out_rows)},
              {"page", served},
              {"total", total},
              {"threads", threads.size()},
              {"byKind", std::move(by_kind)}};
}

}  // namespace vemo::local_mail::attachments_list
