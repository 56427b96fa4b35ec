/*
 * Reads changes to the settings from JSON text or from a parsed value, writes them to the stored
 * row, and reads that row back as a JSON object. The text route uses a streaming reader, because a
 * parsed object no longer shows that a key was repeated; both routes fill the same structure,
 * where an empty field means "leave alone". Writing turns the filled fields into one UPDATE, adds
 * the change time, and goes ahead only while the table is tracked. The lists of names and of
 * target fields run in parallel, so their orders must stay the same.
 */
#include "src/vemo/local_mail/preferences.hpp"

#include <array>

#include "src/vemo/local_mail/frame.hpp"
#include "src/vemo/local_mail/writes.hpp"

namespace vemo::local_mail::preferences {

using nlohmann::json;
using vemo_sync_core::Params;
using vemo_sync_core::SqlValue;
using vemo_sync_core::SyncDb;

namespace {

// The SAX reader of a change. Only the top-level members of the one object are looked at;
// nested values of ignored keys are skipped whatever they hold.
class ChangesReader final : public nlohmann::json_sax<json> {
 public:
  // Filled while the parse runs, so after a refusal it may hold part of a change; read_changes
  // hands it out only when the parse succeeds.
  PreferenceChanges changes;
  std::string error;

  bool null() override { return scalar(nullptr, "null"); }
  bool boolean(bool v) override {
    return scalar(v, "boolean `" + std::string(v ? "true" : "false") + "`");
  }
  // No setting takes a number, so numbers are passed as a null marked as never fitting.
  // {"darkmode": 1} is refused with "invalid type: integer `1`, expected a boolean", while a
  // number under an ignored key passes.
  bool number_integer(number_integer_t v) override {
    return scalar(nullptr, "integer `" + std::to_string(v) + "`", true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(nullptr, "integer `" + std::to_string(v) + "`", true);
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(nullptr, "floating point `" + text + "`", true);
  }
  // Only a string directly under "defaultview" is taken; the others go to scalar, which ignores or
  // refuses them by their place.
  bool string(string_t& v) override {
    if (depth_ == 1 && field_ == kDefaultView) {
      seen_[field_] = true;
      changes.defaultview = v;
      return true;
    }
    return scalar(nullptr, "string " + json(v).dump(), true);
  }
  bool binary(binary_t&) override { return scalar(nullptr, "bytes", true); }
  bool start_object(std::size_t) override {
    // An object is allowed as the outermost value or under an ignored key. Returning false stops
    // the parser, so the depth need not be kept right after a refusal.
    if (depth_ == 1 && field_ >= 0) return fail("invalid type: map, expected " + wanted());
    ++depth_;
    return true;
  }
  // Keys of nested objects leave field_ alone. Nesting is only entered under an ignored key, so
  // field_ is still -1 when the parser comes back to the top level.
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    field_ = -1;
    for (int i = 0; i < 5; ++i) {
      if (name == kNames[i]) field_ = i;
    }
    // The name is noted before its value is seen, so a repeat is refused even if the first value
    // was null.
    if (field_ >= 0 && named_[field_]) return fail("duplicate field `" + name + "`");
    if (field_ >= 0) named_[field_] = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("invalid type: sequence, expected struct PreferenceChanges");
    // Under an ignored key the array only raises the depth: in {"x": [1, 2]} the numbers arrive at
    // depth 2 and are passed over.
    if (depth_ == 1 && field_ >= 0) return fail("invalid type: sequence, expected " + wanted());
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Malformed JSON ends here, as does text left over after the object, and the library's own
  // message becomes the reason.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // The place of "defaultview" in kNames, and of the null entry in the slots of scalar; the three
  // must move together.
  static constexpr int kDefaultView = 2;
  static constexpr std::array<std::string_view, 5> kNames{"showimages", "darkmode", "defaultview",
                                                          "newmailpush", "reviewpush"};

  std::string wanted() const { return field_ == kDefaultView ? "a string" : "a boolean"; }

  // A scalar at the top level is not an object; inside it only the five fields matter.
  template <class V>
  bool scalar(V v, const std::string& found, bool never_fits = false) {
    // The depth is checked first, because a bare value such as true is refused although no field
    // has been named yet.
    if (depth_ == 0) return fail("invalid type: " + found + ", expected struct PreferenceChanges");
    if (depth_ != 1 || field_ < 0) return true;
    // A null pointer stands for two things: a real JSON null, which leaves the field absent, and a
    // value of a type no field accepts, which never_fits marks.
    if constexpr (std::is_same_v<V, std::nullptr_t>) {
      if (!never_fits) return true;  // null: absent
      return fail("invalid type: " + found + ", expected " + wanted());
    } else {
      // This also keeps the null slot below from being written through, since only flag fields get
      // past it.
      if (field_ == kDefaultView) return fail("invalid type: " + found + ", expected a string");
      std::optional<bool>* slots[] = {&changes.showimages, &changes.darkmode, nullptr,
                                      &changes.newmailpush, &changes.reviewpush};
      *slots[field_] = v;
      return true;
    }
  }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  // 0 before the outermost object, 1 among its members, and more inside ignored values.
  int depth_ = 0;
  // The index in kNames of the member being read, or -1 for an ignored key and before the first
  // key.
  int field_ = -1;
  std::array<bool, 5> named_{};
  std::array<bool, 5> seen_{};
};

// A flag that is true only for a non-zero integer.
bool set_flag(const SqlValue& v) {
  // NULL, text and reals read as false, so a setting that was never stored is off.
  const auto* i = v.as_integer();
  return i != nullptr && *i != 0;
}
// A flag that is false only for the integer 0.
bool unset_flag(const SqlValue& v) {
  // The opposite default: NULL or a value that is not an integer reads as true, so a setting that
  // was never stored is on.
  const auto* i = v.as_integer();
  return i == nullptr || *i != 0;
}

}  // namespace

std::expected<PreferenceChanges, std::string> read_changes(std::string_view text) {
  ChangesReader reader;
  bool ok = false;
  try {
    // The reader answers false at its first refusal, so only the first problem in the text is
    // reported.
    ok = json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const json::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok)
    return std::unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return reader.changes;
}

std::expected<PreferenceChanges, std::string> changes_from_value(const json& value) {
  // What the text reader calls a value of the wrong type (a number as it is written out).
  auto found = [](const json& v) -> std::string {
    switch (v.type()) {
      case json::value_t::boolean:
        return "boolean `" + std::string(v.get<bool>() ? "true" : "false") + "`";
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        return "integer `" + v.dump() + "`";
      case json::value_t::number_float:
        return "floating point `" + v.dump() + "`";
      case json::value_t::string:
        // Dumping a string with invalid UTF-8 would throw by default; here the bad bytes are
        // replaced so that the refusal can still be worded.
        return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
      case json::value_t::object:
        return "map";
      case json::value_t::array:
        return "sequence";
      case json::value_t::binary:
        return "bytes";
      default:
        return "null";
    }
  };
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + found(value) + ", expected struct PreferenceChanges");
  }
  PreferenceChanges out;
  // In the order of kNames: "newmailpush" is at 3 and so is its flag. The null entry marks the one
  // text field.
  std::optional<bool>* flags[] = {&out.showimages, &out.darkmode, nullptr, &out.newmailpush,
                                  &out.reviewpush};
  static constexpr std::array<std::string_view, 5> kNames{"showimages", "darkmode", "defaultview",
                                                          "newmailpush", "reviewpush"};
  // Members in the order the text reader meets them in the value's text (byte order).
  for (const auto& [name, v] : value.items()) {
    // One past the last index means the name is unknown.
    std::size_t field = kNames.size();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (name == kNames[i]) field = i;
    }
    // Skipped before the type is looked at, so an ignored key may hold anything.
    if (field == kNames.size() || v.is_null()) continue;
    const bool text_field = flags[field] == nullptr;
    if (text_field && v.is_string()) {
      out.defaultview = v.get<std::string>();
    } else if (!text_field && v.is_boolean()) {
      *flags[field] = v.get<bool>();
    } else {
      return std::unexpected("invalid type: " + found(v) + ", expected " +
                             (text_field ? "a string" : "a boolean"));
    }
  }
  return out;
}

// A table that does not exist yet gives none, just like an empty one; only a failing query is an
// error.
AppResult<std::optional<json>> preferences(SyncDb& db) {
  auto present = table_exists(db, "preferences");
  if (!present) return app_fail(present.error());
  if (!*present) return std::optional<json>{};
  auto row = db.query_one_values(
      "SELECT preferences_twofactor, preferences_showimages, preferences_darkmode,\n"
      "preferences_defaultview, preferences_newmail_push, preferences_review_push\n"
      "FROM preferences LIMIT 1",
      {});
  if (!row) return app_fail(db_err(row.error()));
  if (!*row) return std::optional<json>{};
  const auto& r = **row;
  const SqlValue none;
  // A column beyond the end of the row reads as a default value instead of being indexed out of
  // range.
  auto at = [&](std::size_t i) -> const SqlValue& { return i < r.size() ? r[i] : none; };
  json out = json::object();
  out["twofactor"] = set_flag(at(0));
  out["showimages"] = set_flag(at(1));
  out["darkmode"] = set_flag(at(2));
  const auto* view = at(3).as_text();
  out["defaultview"] = view != nullptr ? *view : std::string();
  out["newmailpush"] = unset_flag(at(4));
  out["reviewpush"] = unset_flag(at(5));
  return std::optional<json>(std::move(out));
}

AppResult<bool> set_preferences(SyncDb& db, const PreferenceChanges& changes) {
  std::string assignments;
  Params params;
  // Adds the column and its value together, so placeholders and parameters stay in step. Turning
  // showimages on and darkmode off gives "preferences_showimages = ?, preferences_darkmode = ?"
  // with 1 and 0.
  auto assign = [&](const char* column, SqlValue value) {
    if (!assignments.empty()) assignments += ", ";
    assignments += column;
    assignments += " = ?";
    params.push_back(std::move(value));
  };
  auto flag = [](bool b) { return SqlValue(std::int64_t{b ? 1 : 0}); };
  if (changes.showimages) assign("preferences_showimages", flag(*changes.showimages));
  if (changes.darkmode) assign("preferences_darkmode", flag(*changes.darkmode));
  if (changes.defaultview) assign("preferences_defaultview", SqlValue(*changes.defaultview));
  if (changes.newmailpush) assign("preferences_newmail_push", flag(*changes.newmailpush));
  if (changes.reviewpush) assign("preferences_review_push", flag(*changes.reviewpush));
  // Answered before the tracking check, so a change that names nothing is never refused as not
  // synced.
  if (params.empty()) return false;

  auto tracked = writes::tracked(db, "preferences");
  if (!tracked) return app_fail(std::move(tracked.error()));
  if (!*tracked) return app_fail(writes::not_synced());

  // Added only now, because earlier it would have made the list non-empty and hidden a change that
  // names nothing.
  assign("preferences_updated", SqlValue(now()));
  // There is no WHERE clause: this relies on the table holding a single row.
  auto changed = db.run("UPDATE preferences SET " + assignments, params);
  if (!changed) return app_fail(db_err(changed.error()));
  return *changed != 0;
}

// The qualified name is needed: a plain db_err here would find this function and call itself
// without end.
AppError db_err(const vemo_sync_core::SyncError& error) { return local_mail::db_err(error); }

}  // namespace vemo::local_mail::preferences
