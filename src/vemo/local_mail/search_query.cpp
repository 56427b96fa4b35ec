/*
 * Turns a JSON search request into a query, then applies that query twice: once as SQL that
 * narrows the threads, once as a test on each thread's built document. The SQL side may let
 * through threads that do not match, because those waiting to be indexed pass its term condition
 * unread; the document test settles them. Both sides walk the same conditions and join them by the
 * same all-or-any switch, so a change to one condition usually needs its twin changed too. Parsing
 * leaves the tag ids unset, and they must be filled in before either side runs.
 */
#include "src/vemo/local_mail/search_query.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "src/vemo/local_mail/unicode_text.hpp"
#include "src/vemo/search_index/query.hpp"
#include "src/vemo/search_index/text.hpp"
#include "src/vemo/search_index/words.hpp"

namespace vemo::local_mail::search {
namespace {

using nlohmann::json;
using vemo_sync_core::SqlValue;

// The shortest word the index keeps prefix tokens for.
constexpr std::size_t kMinPrefix = 3;

// A missing key and an explicit null both mean "not asked for". An empty string is kept as a
// value, so that condition still takes part in the search.
std::optional<std::string> optional_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw std::invalid_argument(fmt::format("\"{}\" must be a string or null", key));
  }
  return it->get<std::string>();
}

// Three outcomes matter here: false is a request for threads without the flag, while missing or
// null puts no condition on it.
std::optional<bool> optional_bool(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) {
    throw std::invalid_argument(fmt::format("\"{}\" must be a boolean or null", key));
  }
  return it->get<bool>();
}

// A null end leaves that side of the range open; `what` only names the end in the error text.
std::optional<std::string> range_end(const json& v, const char* what) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(fmt::format("\"date\" {} must be a string", what));
  return v.get<std::string>();
}

// The roles are pasted into the SQL as they are, so pass only fixed, quoted literals. The text
// holds four placeholders, and the caller must bind the needle once for each. Both joins are LEFT
// because a participant may be found in just one of the two tables; coalesce then turns the absent
// side into an empty string.
std::string participant_condition(std::string_view roles) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM message m\n"
      "       JOIN message_participant mp ON mp.message_participant_message_id = m.message_id\n"
      "       LEFT JOIN contact c ON c.contact_id = mp.message_participant_entity_id\n"
      "       LEFT JOIN profile p ON p.profile_id = mp.message_participant_entity_id\n"
      "       WHERE m.message_thread_id = t.thread_id AND m.message_deleted IS NULL\n"
      "         AND mp.message_participant_role IN ({})\n"
      "         AND (instr({lower}(coalesce(c.contact_email, '')), ?) > 0\n"
      "           OR instr({lower}(coalesce(c.contact_name, '')), ?) > 0\n"
      "           OR instr({lower}(coalesce(p.profile_email, '')), ?) > 0\n"
      "           OR instr({lower}(coalesce(p.profile_name, '')), ?) > 0))",
      roles, fmt::arg("lower", unicode::kSqlLower));
}

// Used by the SQL condition and by the document test, so both look for the same trimmed,
// lowercased text.
std::string needle_of(std::string_view text) { return unicode::lower(unicode::trim(text)); }

// The pointer refers into `j` and is valid only while that value lives unchanged. Null stands for
// a non-object, a missing key or a non-string value alike.
const std::string* text_at(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Every word of the term must be found, in any order and anywhere in the document's searchable
// text. Words of three characters or more match as prefixes, shorter ones only whole: "rep" finds
// "report", but "re" finds only "re".
bool term_matches(const json& document, std::string_view term) {
  const auto wanted = search_index::query::terms(term);
  if (wanted.empty()) return true;
  const auto words = search_index::query::terms(search_index::text::searchable_text(document));
  for (const auto& w : wanted) {
    const bool whole = search_index::words::char_count(w) < kMinPrefix;
    bool found = false;
    for (const auto& word : words) {
      if (whole ? word == w : word.starts_with(w)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

// Fills a local query and moves it out at the end, so a request that throws halfway leaves the
// caller's query untouched. Unlike the other keys, "tag" and "or" reject null.
void from_json(const json& j, SearchQuery& query) {
  if (!j.is_object()) throw std::invalid_argument("a search query must be an object");
  SearchQuery q;
  q.term = optional_text(j, "term");
  q.from = optional_text(j, "from");
  q.to = optional_text(j, "to");
  if (auto it = j.find("date"); it != j.end() && !it->is_null()) {
    DateRange range;
    if (it->is_object()) {
      if (auto f = it->find("from"); f != it->end()) range.from = range_end(*f, "from");
      if (auto t = it->find("to"); t != it->end()) range.to = range_end(*t, "to");
    } else if (it->is_array() && it->size() == 2) {
      range.from = range_end((*it)[0], "from");
      range.to = range_end((*it)[1], "to");
    } else {
      throw std::invalid_argument("\"date\" must be {\"from\", \"to\"} or [from, to]");
    }
    q.date = std::move(range);
  }
  q.pinned = optional_bool(j, "pinned");
  q.archived = optional_bool(j, "archived");
  q.files = optional_bool(j, "files");
  if (auto it = j.find("tag"); it != j.end()) {
    if (!it->is_array()) throw std::invalid_argument("\"tag\" must be an array of strings");
    for (const auto& name : *it) {
      if (!name.is_string()) throw std::invalid_argument("\"tag\" must be an array of strings");
      q.tag.push_back(name.get<std::string>());
    }
  }
  if (auto it = j.find("or"); it != j.end()) {
    if (!it->is_boolean()) throw std::invalid_argument("\"or\" must be a boolean");
    q.any = it->get<bool>();
  }
  query = std::move(q);
}

// Builds a condition over a thread row aliased `t`, with the parameters in the order of their
// placeholders.
rows::Condition candidates(const SearchQuery& query, const search_index::tokens::IndexKey& key) {
  std::vector<rows::Condition> parts;
  if (query.term) {
    if (auto expr = search_index::query::match_expression(key, *query.term)) {
      // Threads still marked dirty pass here whatever their text, since the index cannot yet
      // answer for them.
      parts.push_back({"(t.thread_id IN (SELECT d.thread_id FROM mail_search_doc d\n"
                       "          WHERE d.doc IN (SELECT rowid FROM mail_search WHERE mail_search "
                       "MATCH ?))\n"
                       "        OR t.thread_id IN (SELECT thread_id FROM mail_search_dirty))",
                       {SqlValue(std::move(*expr))}});
    }
  }
  auto people = [&](const std::optional<std::string>& text, std::string_view roles) {
    if (!text) return;
    const std::string needle = needle_of(*text);
    parts.push_back({participant_condition(roles),
                     {SqlValue(needle), SqlValue(needle), SqlValue(needle), SqlValue(needle)}});
  };
  people(query.from, "'from'");
  people(query.to, "'to', 'cc'");
  if (query.date) {
    constexpr std::string_view kStamp = "coalesce(t.thread_updated, t.thread_created)";
    // The null check comes first so that a thread with no stamp fails even when both ends are
    // open. The range is half-open: a stamp equal to `from` is kept, one equal to `to` is not.
    rows::Condition c{fmt::format("{} IS NOT NULL", kStamp), {}};
    if (query.date->from) {
      c.sql += fmt::format(" AND {} >= ?", kStamp);
      c.params.push_back(SqlValue(*query.date->from));
    }
    if (query.date->to) {
      c.sql += fmt::format(" AND {} < ?", kStamp);
      c.params.push_back(SqlValue(*query.date->to));
    }
    parts.push_back(std::move(c));
  }
  auto flag = [&](const std::optional<bool>& wanted, std::string_view column) {
    if (!wanted) return;
    // A null column counts as off. The comparison yields 0 or 1, so binding 0 selects the threads
    // without the flag.
    parts.push_back({fmt::format("(coalesce({}, 0) != 0) = ?", column),
                     {SqlValue(std::int64_t{*wanted ? 1 : 0})}});
  };
  flag(query.pinned, "t.thread_pinned");
  flag(query.archived, "t.thread_done");
  if (query.files) {
    parts.push_back({"EXISTS (SELECT 1 FROM message m\n"
                     "  JOIN message_attachment ma ON ma.message_attachment_message_id = "
                     "m.message_id\n"
                     "  WHERE m.message_thread_id = t.thread_id AND m.message_deleted IS NULL) = ?",
                     {SqlValue(std::int64_t{*query.files ? 1 : 0})}});
  }
  // Each tag name adds its own condition, and one name may stand for several ids, any of which is
  // enough. A name without ids becomes the constant 0: joined by AND it empties the result, joined
  // by OR it merely adds nothing.
  for (std::size_t i = 0; i < query.tag.size(); ++i) {
    const std::vector<std::string> none;
    const auto& ids = i < query.tag_ids.size() ? query.tag_ids[i] : none;
    if (ids.empty()) {
      parts.push_back({"0", {}});
      continue;
    }
    rows::Condition c{fmt::format("t.thread_id IN (SELECT tt.thread_tag_thread_id FROM thread_tag "
                                  "tt\n          WHERE tt.thread_tag_tag_id IN ({}) AND "
                                  "tt.thread_tag_removed = 0)",
                                  rows::placeholders(ids.size())),
                      {}};
    for (const auto& id : ids) c.params.push_back(SqlValue(id));
    parts.push_back(std::move(c));
  }
  if (parts.empty()) return {"1 = 1", {}};
  rows::Condition out;
  // The parentheses keep each part whole, as some contain their own AND or OR. Parameters are
  // appended in the same pass as the SQL, which keeps them lined up with the placeholders.
  for (auto& part : parts) {
    if (!out.sql.empty()) out.sql += query.any ? " OR " : " AND ";
    out.sql += "(" + part.sql + ")";
    for (auto& p : part.params) out.params.push_back(std::move(p));
  }
  return out;
}

// Looks for the needle as a substring of an email or name under `role` in any message; one hit is
// enough. A document or message of another shape counts as no mention.
bool mentions(const json& document, std::string_view role, std::string_view needle) {
  const std::string wanted = needle_of(needle);
  const auto messages = document.is_object() ? document.find("messages") : document.end();
  if (!document.is_object() || messages == document.end() || !messages->is_array()) return false;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    auto people = message.find(std::string(role));
    if (people == message.end() || !people->is_array()) continue;
    for (const auto& person : *people) {
      for (const char* key : {"email", "name"}) {
        const std::string* value = text_at(person, key);
        if (value != nullptr && unicode::lower(*value).find(wanted) != std::string::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

// Collects one result per condition asked for and folds them together only at the end.
bool matches(const json& document, const SearchQuery& query) {
  std::vector<bool> results;
  if (query.term) results.push_back(term_matches(document, *query.term));
  if (query.from) results.push_back(mentions(document, "from", *query.from));
  if (query.to) {
    results.push_back(mentions(document, "to", *query.to) || mentions(document, "cc", *query.to));
  }
  if (query.date) {
    const std::string* stamp = text_at(document, "updated");
    if (stamp == nullptr) stamp = text_at(document, "created");
    bool ok = stamp != nullptr;
    if (ok && query.date->from) ok = *stamp >= *query.date->from;
    if (ok && query.date->to) ok = *stamp < *query.date->to;
    results.push_back(ok);
  }
  auto flag = [&](const std::optional<bool>& wanted, const char* key) {
    if (!wanted) return;
    bool ok = false;
    // A missing or non-boolean key fails whichever value is wanted.
    if (document.is_object()) {
      auto it = document.find(key);
      ok = it != document.end() && it->is_boolean() && it->get<bool>() == *wanted;
    }
    results.push_back(ok);
  };
  flag(query.pinned, "pinned");
  flag(query.archived, "done");
  if (query.files) {
    bool has = false;
    if (document.is_object()) {
      auto messages = document.find("messages");
      if (messages != document.end() && messages->is_array()) {
        for (const auto& m : *messages) {
          if (!m.is_object()) continue;
          auto f = m.find("files");
          if (f != m.end() && f->is_array() && !f->empty()) {
            has = true;
            break;
          }
        }
      }
    }
    results.push_back(has == *query.files);
  }
  // The document's "tags" are compared with ids, not names, so a name that resolved to no id gives
  // false.
  for (std::size_t i = 0; i < query.tag.size(); ++i) {
    bool ok = false;
    if (i < query.tag_ids.size() && document.is_object()) {
      auto tags = document.find("tags");
      if (tags != document.end() && tags->is_array()) {
        for (const auto& tag : *tags) {
          if (!tag.is_string()) continue;
          for (const auto& id : query.tag_ids[i]) {
            if (tag.get_ref<const std::string&>() == id) ok = true;
          }
        }
      }
    }
    results.push_back(ok);
  }
  // A query without conditions matches everything; this must be settled before the fold, where an
  // any-search over no results would give false.
  if (results.empty()) return true;
  bool all = true, some = false;
  for (bool r : results) {
    all = all && r;
    some = some || r;
  }
  return query.any ? some : all;
}

}  // namespace vemo::local_mail::search
