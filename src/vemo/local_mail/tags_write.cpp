/*
 * Turns tag edits into rows with sealed names and reads such rows back as plain tags. Both
 * listings go through read_tags, which opens names by way of the shared cache, and then through
 * sort_tags. A create or an update asks require_tracked, cleans its input, lists, checks and
 * writes in one transaction, and puts a new name into the cache once that has succeeded. The
 * result is then read back through the full listing. remember and cached_name take no lock
 * themselves, so their callers hold the cache's mutex.
 */
#include "src/vemo/local_mail/tags_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "src/vemo/local_mail/stats_counts.hpp"
#include "src/vemo/local_mail/subject.hpp"
#include "src/vemo/local_mail/tags.hpp"
#include "src/vemo/local_mail/unicode_text.hpp"
#include "src/vemo/local_mail/writes.hpp"
#include "src/vemo/opener.hpp"
#include "src/vemo/sealed_field.hpp"
#include "src/vemo/search_index/words.hpp"
#include "src/vemo/sync_reset.hpp"

namespace vemo::local_mail::tags {
namespace {

namespace sw = vemo::search_index::words;
using nlohmann::json;
using vemo_sync_core::Params;
using vemo_sync_core::Row;

constexpr std::string_view kNotSynced = "tags can be changed once this device has synced";

// The threads a listing shows: live, with a live message in a listed status.
constexpr std::string_view kCountsSql =
    "SELECT tt.thread_tag_tag_id, COUNT(DISTINCT tt.thread_tag_thread_id) FROM thread_tag tt\n"
    "  JOIN thread t ON t.thread_id = tt.thread_tag_thread_id\n"
    "  WHERE tt.thread_tag_removed = 0 AND t.thread_deleted IS NULL\n"
    "  AND EXISTS (SELECT 1 FROM message m WHERE m.message_thread_id = t.thread_id\n"
    "    AND m.message_deleted IS NULL AND m.message_status IN ('accepted', 'sent', 'draft', "
    "'error'))\n"
    "  AND (1 = 1)\n"
    "  GROUP BY tt.thread_tag_tag_id";

// The listed threads per tag: from the maintained counts, else by the plain statement.
AppResult<stats::TagCounts> thread_counts(SyncDb& db) {
  // An empty optional is not a failure: it sends the count to the plain statement, while a failed
  // read ends here.
  auto kept = stats::tag_counts(db);
  if (!kept) return app_fail(kept.error());
  if (*kept) return std::move(**kept);
  auto counted = db.query_all_values(kCountsSql, {});
  if (!counted) return app_fail(db_err(counted.error()));
  stats::TagCounts out;
  for (const auto& row : *counted) {
    if (row.size() != 2) continue;
    const auto* id = row[0].as_text();
    const auto* n = row[1].as_integer();
    if (id != nullptr && n != nullptr) out[*id] = *n;
  }
  return out;
}

// Seals the name under a fresh row key wrapped for the newest opened mail key.
AppResult<std::string> seal_name(const MailKeys& keys, std::string_view row_id,
                                 std::string_view name) {
  auto sealed = subject::seal_fields(keys, row_id, subject::Fields{{"tag_name", std::string(name)}});
  if (!sealed) return app_fail(std::move(sealed.error()));
  // One field goes in, so exactly one sealed value must come out; front() below relies on it.
  if (sealed->size() != 1) return app_fail(AppError::crypto("field encryption failed"));
  return std::move(sealed->front());
}

std::optional<std::string> text_of(const Row& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  return vemo::text(row[i]);
}

// The live tag rows with their names opened (through the cache), counts not filled.
AppResult<std::vector<Tag>> read_tags(SyncDb& db, const MailKeys& keys, SharedTagNames& names,
                                      bool with_counts) {
  auto present = has_tables(db);
  if (!present) return app_fail(present.error());
  if (!*present) return std::vector<Tag>{};
  auto rows = db.query_all_values(
      "SELECT tag_id, tag_name, tag_color, tag_created FROM tag WHERE tag_deleted IS NULL", {});
  if (!rows) return app_fail(db_err(rows.error()));
  stats::TagCounts counts;
  if (with_counts) {
    auto counted = thread_counts(db);
    if (!counted) return app_fail(counted.error());
    counts = std::move(*counted);
  }
  Opener opener(keys);
  std::vector<Tag> out;
  out.reserve(rows->size());
  // Both statements have finished by now, so the mutex covers the cache and the opening of names
  // but no query. Callers must come here without holding it, and create_tag and update_tag
  // therefore lock it only after their transaction.
  std::lock_guard lock(names.mu);
  for (const auto& row : *rows) {
    auto id = text_of(row, 0);
    if (!id) continue;
    Tag tag{*id, std::nullopt, text_of(row, 2), text_of(row, 3), 0};
    if (auto sealed = text_of(row, 1)) {
      // The pointer leads into the cache, so the name is copied while the lock is still held.
      if (const auto* cached = cached_name(names.names, *id, *sealed)) {
        tag.name = *cached;
      } else if (sealed_field::parse(*sealed)) {
        FieldList fields{{"tag_name", *sealed}};
        // A name that doesn't parse or open leaves tag.name absent, and the tag is still listed.
        // It isn't cached either, so the next listing tries again.
        if (opener.open_fields(*id, fields) && fields.front().second) {
          tag.name = *fields.front().second;
          remember(names.names, *id, *sealed, *tag.name);
        }
      }
    }
    // A tag on no listed thread has no entry in the counts and keeps its 0, as does each tag when
    // counts weren't asked for.
    if (auto it = counts.find(tag.id); it != counts.end()) tag.count = it->second;
    out.push_back(std::move(tag));
  }
  return out;
}

// Lower-cases each name once into a key instead of at each comparison. For example, "Work",
// "archive" and a tag without an opened name come out as the nameless one, "archive", "Work".
void sort_tags(std::vector<Tag>& tags) {
  std::vector<std::pair<std::string, Tag>> keyed;
  keyed.reserve(tags.size());
  for (auto& tag : tags) {
    // The key has to be built before the tag is moved into the pair on the next line.
    std::string key = tag.name ? unicode::lower(*tag.name) : std::string();
    keyed.emplace_back(std::move(key), std::move(tag));
  }
  // Tags whose name can't be opened come first (by id), then the named ones.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool an = a.second.name.has_value();
    const bool bn = b.second.name.has_value();
    // Nameless tags have an empty key, so this test on presence, not the key, is what sets them
    // apart. Two names that differ only in case have equal keys and fall through to the id, which
    // keeps the order the same from one listing to the next.
    if (an != bn) return !an;
    if (an && a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  tags.clear();
  for (auto& [key, tag] : keyed) tags.push_back(std::move(tag));
}

// Works on decoded code points because U+0080 to U+009F take two bytes in UTF-8: U+0085 is C2 85,
// and the byte 85 also occurs inside ordinary letters. Bytes that don't decode are stepped over
// and don't count as control characters.
bool has_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto d = sw::decode(name, i);
    if (d.ok && (d.c <= 0x1F || (d.c >= 0x7F && d.c <= 0x9F))) return true;
    i += d.length;
  }
  return false;
}

AppError not_synced() { return AppError::database(std::string(kNotSynced)); }

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here, where the plain one would
// sort them.
nlohmann::ordered_json to_json(const Tag& tag) {
  using ordered = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); };
  ordered out = ordered::object();
  out["id"] = tag.id;
  out["name"] = opt(tag.name);
  out["color"] = opt(tag.color);
  out["created"] = opt(tag.created);
  out["count"] = tag.count;
  return out;
}

// Trimming comes first, so a name of white space alone counts as empty and white space at the ends
// uses up none of the 64 characters. A tab between two words survives the trim and is refused by
// the control check.
AppResult<std::string> clean_name(std::string_view name) {
  const std::string_view trimmed = unicode::trim(name);
  if (trimmed.empty()) return app_fail(AppError::invalid_input("A tag needs a name"));
  if (sw::char_count(trimmed) > kMaxNameChars) {
    return app_fail(AppError::invalid_input(
        fmt::format("A tag's name is at most {} characters", kMaxNameChars)));
  }
  if (has_control(trimmed)) {
    return app_fail(AppError::invalid_input("A tag's name can't hold control characters"));
  }
  return std::string(trimmed);
}

// " #7FB0E0 " becomes "#7fb0e0" and is accepted; the label "Blue" is refused, because only the
// codes are compared.
AppResult<std::string> clean_color(std::string_view color) {
  std::string code(unicode::trim(color));
  for (char& ch : code) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& [label, palette_code] : TAG_PALETTE) {
    if (code == palette_code) return code;
  }
  return app_fail(AppError::invalid_input("Pick one of the tag colours"));
}

// The first table without tracking ends the check, and the hub is asked last. A failed lookup
// keeps its own error, so a store fault isn't reported as a device that hasn't synced.
AppResult<void> require_tracked(SyncDb& db, std::span<const std::string_view> tables) {
  for (auto table : tables) {
    auto is = writes::tracked(db, table);
    if (!is) return app_fail(is.error());
    if (!*is) return app_fail(not_synced());
  }
  if (!hub_has_tags(db)) return app_fail(not_synced());
  return {};
}

// The caller holds the cache's mutex. The sealed text must be the one the row stores, since
// cached_name compares against it.
void remember(TagNames& names, const std::string& id, const std::string& sealed,
              const std::string& name) {
  names.insert(id, TagName{name, sealed});
}

// The caller holds the cache's mutex for as long as it uses the returned pointer. A null result
// covers both an unknown id and an entry made from other sealed text; read_tags then opens the
// stored text and remembers it.
const std::string* cached_name(const TagNames& names, const std::string& id,
                               std::string_view sealed) {
  const TagName* entry = names.find(id);
  if (entry == nullptr || entry->sealed != sealed) return nullptr;
  return &entry->name;
}

AppResult<std::vector<Tag>> tags(SyncDb& db, const MailKeys& keys, SharedTagNames& names) {
  auto out = read_tags(db, keys, names, true);
  if (!out) return out;
  sort_tags(*out);
  return out;
}

AppResult<std::vector<Tag>> named_tags(SyncDb& db, const MailKeys& keys, SharedTagNames& names) {
  auto out = read_tags(db, keys, names, false);
  if (!out) return out;
  sort_tags(*out);
  return out;
}

// The name is lower-cased but not trimmed, so it should come from clean_name. Tags whose name
// couldn't be opened are passed over and can't block a name. With `skip` set to its own id, a tag
// called "work" can be renamed to "Work".
AppResult<void> require_unused(std::span<const Tag> tags, std::string_view name,
                               std::optional<std::string_view> skip) {
  const std::string wanted = unicode::lower(name);
  for (const auto& tag : tags) {
    if (skip && tag.id == *skip) continue;
    if (tag.name && unicode::lower(*tag.name) == wanted) {
      return app_fail(AppError::invalid_input("A tag with this name exists"));
    }
  }
  return {};
}

namespace {

// Runs `step(txn)` in one store transaction; an AppError of the step comes back as it is,
// a store failure as a Database error.
template <class Step>
AppResult<void> in_transaction(SyncDb& db, Step step) {
  std::optional<AppError> failed;
  auto done = db.with_transaction([&](SyncDb& txn) -> vemo_sync_core::Result<void> {
    auto r = step(txn);
    if (r) return {};
    failed = std::move(r.error());
    return std::unexpected(vemo_sync_core::SyncError::database("rolled back"));
  });
  // Has to be looked at before `done`: after a failed step both are set, and `done` holds just the
  // placeholder text.
  if (failed) return app_fail(std::move(*failed));
  if (!done) return app_fail(db_err(done.error()));
  return {};
}

}  // namespace

AppResult<Tag> create_tag(SyncDb& db, const MailKeys& keys, SharedTagNames& names,
                          std::string_view name, std::string_view color) {
  static constexpr std::array<std::string_view, 1> kTables{"tag"};
  if (auto ok = require_tracked(db, kTables); !ok) return app_fail(ok.error());
  auto clean = clean_name(name);
  if (!clean) return app_fail(clean.error());
  auto code = clean_color(color);
  if (!code) return app_fail(code.error());
  // The id is made before the transaction because the sealing, the insert, the cache entry and the
  // read-back all need the same one.
  const std::string id = random_id();
  std::string sealed;
  // The listing, the uniqueness check and the insert see one state of the store: a second
  // create of the same name waits for this transaction and then finds the new tag.
  auto written = in_transaction(db, [&](SyncDb& txn) -> AppResult<void> {
    auto listed = read_tags(txn, keys, names, false);
    if (!listed) return app_fail(listed.error());
    if (auto unused = require_unused(*listed, *clean, std::nullopt); !unused) {
      return app_fail(unused.error());
    }
    auto s = seal_name(keys, id, *clean);
    if (!s) return app_fail(s.error());
    sealed = std::move(*s);
    auto inserted = txn.run(
        "INSERT INTO tag (tag_id, tag_name, tag_color, tag_created, tag_deleted) VALUES (?, ?, "
        "?, ?, NULL)",
        {t(id), t(sealed), t(*code), t(now())});
    if (!inserted) return app_fail(db_err(inserted.error()));
    return {};
  });
  if (!written) return app_fail(written.error());
  {
    // The cache is filled only after the transaction has succeeded, so an insert that was rolled
    // back leaves no entry behind.
    std::lock_guard lock(names.mu);
    remember(names.names, id, sealed, *clean);
  }
  // This read runs after the transaction, so the tag comes back as the store now holds it. If it
  // is no longer live by then, the create reports an error.
  auto back = tag(db, keys, names, id);
  if (!back) return app_fail(back.error());
  if (!*back) return app_fail(AppError::database("the new tag wasn't kept"));
  return std::move(**back);
}

AppResult<std::optional<Tag>> update_tag(SyncDb& db, const MailKeys& keys, SharedTagNames& names,
                                         const std::string& id, std::optional<std::string> name,
                                         std::optional<std::string> color) {
  static constexpr std::array<std::string_view, 1> kTables{"tag"};
  if (auto ok = require_tracked(db, kTables); !ok) return app_fail(ok.error());
  std::optional<std::string> clean;
  if (name) {
    auto c = clean_name(*name);
    if (!c) return app_fail(c.error());
    clean = std::move(*c);
  }
  std::optional<std::string> code;
  if (color) {
    auto c = clean_color(*color);
    if (!c) return app_fail(c.error());
    code = std::move(*c);
  }
  // Tells an unknown id, answered with none, from a known tag where nothing had to change; the
  // transaction succeeds in both cases.
  bool found = false;
  std::optional<std::string> sealed;
  auto written = in_transaction(db, [&](SyncDb& txn) -> AppResult<void> {
    auto listed = read_tags(txn, keys, names, false);
    if (!listed) return app_fail(listed.error());
    const auto it = std::find_if(listed->begin(), listed->end(),
                                 [&](const Tag& tag) { return tag.id == id; });
    if (it == listed->end()) return {};
    found = true;
    std::vector<std::string> sets;
    Params params;
    // An unchanged name isn't sealed again, since a new seal would alter the stored text for the
    // same name. A name that can't be opened here can't be compared and is therefore replaced.
    if (clean && (!it->name || *it->name != *clean)) {
      if (auto unused = require_unused(*listed, *clean, id); !unused) {
        return app_fail(unused.error());
      }
      auto s = seal_name(keys, id, *clean);
      if (!s) return app_fail(s.error());
      sealed = std::move(*s);
      sets.emplace_back("tag_name = ?");
      params.push_back(t(*sealed));
    }
    if (code && (!it->color || *it->color != *code)) {
      sets.emplace_back("tag_color = ?");
      params.push_back(t(*code));
    }
    // Without this return an update that changes nothing would build a statement with an empty SET
    // list.
    if (sets.empty()) return {};
    // The id goes in last to match the order of the question marks. With a new name and colour the
    // list reads "tag_name = ?, tag_color = ?" and the parameters are the sealed name, the code
    // and the id.
    params.push_back(t(id));
    auto updated = txn.run(fmt::format("UPDATE tag SET {} WHERE tag_id = ? AND tag_deleted IS NULL",
                                       fmt::join(sets, ", ")),
                           params);
    if (!updated) return app_fail(db_err(updated.error()));
    return {};
  });
  if (!written) return app_fail(written.error());
  if (!found) return std::optional<Tag>();
  // `sealed` is set only in the branch that needs `clean`, so reading *clean here is sound. A
  // change of colour alone leaves the cache as it is.
  if (sealed) {
    std::lock_guard lock(names.mu);
    remember(names.names, id, *sealed, *clean);
  }
  return tag(db, keys, names, id);
}

// One conditional statement does the check and the write, so no transaction is opened here.
// Deleting a second time matches no row, returns false and keeps the first deletion date.
AppResult<bool> delete_tag(SyncDb& db, const std::string& id) {
  static constexpr std::array<std::string_view, 1> kTables{"tag"};
  if (auto ok = require_tracked(db, kTables); !ok) return app_fail(ok.error());
  auto changed =
      db.run("UPDATE tag SET tag_deleted = ? WHERE tag_id = ? AND tag_deleted IS NULL", {t(now()), t(id)});
  if (!changed) return app_fail(db_err(changed.error()));
  return *changed > 0;
}

AppResult<std::optional<Tag>> tag(SyncDb& db, const MailKeys& keys, SharedTagNames& names,
                                  const std::string& id) {
  // Goes through the whole listing, counts included, to find one tag. Where only existence
  // matters, live() asks for a single row.
  auto listed = tags(db, keys, names);
  if (!listed) return app_fail(listed.error());
  for (auto& tag : *listed) {
    if (tag.id == id) return std::optional<Tag>(std::move(tag));
  }
  return std::optional<Tag>();
}

vemo_sync_core::Result<bool> live(SyncDb& db, const std::string& id) {
  auto row = db.query_one_values("SELECT 1 FROM tag WHERE tag_id = ? AND tag_deleted IS NULL", {t(id)});
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

// The outer list runs parallel to `names`. With tag a called "Work" and tag b called "work", the
// names " WORK " and "x" give {a, b} and an empty list.
std::vector<std::vector<std::string>> tag_ids_by_name(std::span<const std::string> names,
                                                      std::span<const Tag> tags) {
  std::vector<std::string> lowered;
  lowered.reserve(tags.size());
  for (const auto& tag : tags) lowered.push_back(tag.name ? unicode::lower(*tag.name) : std::string());
  std::vector<std::vector<std::string>> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    const std::string wanted = unicode::lower(unicode::trim(name));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      // The test for a name is needed because a nameless tag has an empty entry in `lowered`,
      // which a blank search name would otherwise match.
      if (tags[i].name && lowered[i] == wanted) ids.push_back(tags[i].id);
    }
    out.push_back(std::move(ids));
  }
  return out;
}

}  // namespace vemo::local_mail::tags
