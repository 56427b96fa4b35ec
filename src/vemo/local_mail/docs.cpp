#include "src/vemo/local_mail/docs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "src/lib/runtime.hpp"
#include "src/vemo/local_mail/tags.hpp"
#include "src/vemo/sealed_field.hpp"

namespace vemo::local_mail::docs {
namespace {

using vemo_sync_core::SqlValue;

// Statements with an IN list take at most this many ids.
constexpr std::size_t kChunk = 500;

// The message columns a document without its other fields reads.
constexpr std::string_view kTextColumns[] = {
    "message_id",   "message_thread_id", "message_subject", "message_body",
    "message_text", "message_is_html",   "message_status",  "message_new",
    "message_sent", "message_created",   "message_arrived", "message_updated",
};

// A decimal number as the store's readers accept it: the whole text, an optional sign,
// digits with an optional fraction and exponent, or "inf"/"nan".
std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The column as a 64-bit float: integers converted, reals as stored, texts parsed.
std::optional<double> number(const SqlValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->as_integer()) return static_cast<double>(*i);
  if (const auto* r = v->as_real()) return *r;
  if (const auto* t = v->as_text()) return parse_decimal(*t);
  return std::nullopt;
}

json to_json(std::optional<std::string> text) {
  return text ? json(std::move(*text)) : json(nullptr);
}

std::optional<std::string> text_of(const RowMap& row, std::string_view column) {
  const SqlValue* v = rows::get(row, column);
  if (v == nullptr) return std::nullopt;
  if (const auto* t = v->as_text()) return *t;
  return vemo::text(std::optional<SqlValue>(*v));
}

// A column's value for the opener, which reads columns as optional values.
std::optional<SqlValue> column(const RowMap& row, std::string_view name) {
  const SqlValue* v = rows::get(row, name);
  return v ? std::optional<SqlValue>(*v) : std::nullopt;
}

// A sender-authentication record nested deeper than this is refused: writing the reply
// recurses once per level, and the record comes from outside.
constexpr std::size_t kMaxRecordDepth = 64;

bool nested_deeper_than(const json& value, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// The lists a message document gathers before it is built.
struct MessageLists {
  json from = json::array();
  json to = json::array();
  json cc = json::array();
  json bcc = json::array();
  json files = json::array();

  // The participant list for a role; only the four address roles have one.
  json* for_role(std::string_view role) {
    if (role == "from") return &from;
    if (role == "to") return &to;
    if (role == "cc") return &cc;
    if (role == "bcc") return &bcc;
    return nullptr;
  }
};

json participant(const RowMap& row) {
  const SqlValue* contact = rows::get(row, "contact_id");
  if (contact != nullptr && !contact->is_null()) {
    return {{"id", opt_text(row, "contact_id")},
            {"email", opt_text(row, "contact_email")},
            {"name", opt_text(row, "contact_name")}};
  }
  return {{"id", opt_text(row, "profile_id")},
          {"email", opt_text(row, "profile_email")},
          {"name", opt_text(row, "profile_name")}};
}

json file(Opener& opener, const RowMap& row) {
  const std::string id = text_of(row, "attachment_id").value_or("");
  FieldList name{{"attachment_filename", text_of(row, "attachment_filename")}};
  (void)opener.open_with_row_key(column(row, "attachment_ack"),
                                 column(row, "attachment_key_version"), id, name);
  auto bytes = number(rows::get(row, "attachment_bytes"));
  return {{"id", id},
          {"filename", to_json(std::move(name[0].second))},
          {"mimeType", opt_text(row, "attachment_mimeType")},
          {"bytes", bytes && std::isfinite(*bytes) ? json(*bytes) : json(nullptr)}};
}

// A message document with the parts asked for (all of them: the whole document). Only the
// fields it holds are opened.
json message_doc(Opener& opener, const std::string& id, const RowMap& row, MessageLists lists,
                 const Parts& parts) {
  json doc = {
      {"id", id},
      {"isHtml", flag(row, "message_is_html")},
      {"new", flag(row, "message_new")},
      {"status", opt_text(row, "message_status")},
      {"sent", opt_text(row, "message_sent")},
      {"created", opt_text(row, "message_created")},
      {"arrived", opt_text(row, "message_arrived")},
      {"updated", opt_text(row, "message_updated")},
  };
  if (parts.texts || parts.all_fields) {
    FieldList sealed{
        {"message_subject", text_of(row, "message_subject")},
        {"message_body", text_of(row, "message_body")},
        {"message_text", text_of(row, "message_text")},
    };
    if (parts.all_fields) {
      sealed.emplace_back("message_quote", text_of(row, "message_quote"));
      sealed.emplace_back("message_headers", text_of(row, "message_headers"));
    }
    const bool opened = opener.open_fields(id, sealed);
    doc["subject"] = to_json(std::move(sealed[0].second));
    doc["body"] = to_json(std::move(sealed[1].second));
    doc["text"] = to_json(std::move(sealed[2].second));
    if (parts.all_fields) {
      auto headers = std::move(sealed[4].second);
      if (headers && headers->empty()) headers.reset();
      doc["messageId"] = opt_text(row, "message_message_id");
      doc["quote"] = to_json(std::move(sealed[3].second));
      doc["headers"] = to_json(std::move(headers));
      doc["senderAuth"] = sender_auth(opener, id, row);
      if (!opened) doc["decryptFailed"] = true;
    }
  }
  if (parts.participants) {
    doc["from"] = std::move(lists.from);
    doc["to"] = std::move(lists.to);
    doc["cc"] = std::move(lists.cc);
    doc["bcc"] = std::move(lists.bcc);
  }
  if (parts.files) doc["files"] = std::move(lists.files);
  return doc;
}

// Whether the parts are the whole document.
bool whole(const Parts& p) {
  return p.texts && p.all_fields && p.participants && p.files && p.tags;
}

// Calls `read` for consecutive slices of at most kChunk ids and gathers the rows in order.
template <typename Read>
AppResult<std::vector<RowMap>> in_chunks(const std::vector<std::string>& ids, Read read) {
  std::vector<RowMap> all;
  const std::span<const std::string> span(ids);
  for (std::size_t start = 0; start < ids.size(); start += kChunk) {
    auto part = read(span.subspan(start, std::min(kChunk, ids.size() - start)));
    if (!part) return app_fail(part.error());
    if (all.empty()) {
      all = std::move(*part);
    } else {
      all.insert(all.end(), std::make_move_iterator(part->begin()),
                 std::make_move_iterator(part->end()));
    }
  }
  return all;
}

}  // namespace

bool flag(const RowMap& row, std::string_view column) {
  const SqlValue* v = rows::get(row, column);
  if (v == nullptr) return false;
  if (const auto* i = v->as_integer()) return *i != 0;
  if (const auto* r = v->as_real()) return !(*r == 0.0);
  if (const auto* t = v->as_text()) {
    auto n = parse_decimal(*t);
    return n && !(*n == 0.0);
  }
  return false;
}

json opt_text(const RowMap& row, std::string_view column) { return to_json(text_of(row, column)); }

json sender_auth(Opener& opener, std::string_view message_id, const RowMap& message) {
  auto stored = text_of(message, "message_sender_auth");
  if (!stored || !sealed_field::parse(*stored)) return nullptr;
  FieldList field{{"message_sender_auth", std::move(stored)}};
  if (!opener.open_fields(message_id, field) || !field[0].second) return nullptr;
  json record = json::parse(*field[0].second, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object() || nested_deeper_than(record, kMaxRecordDepth)) return nullptr;
  return record;
}

json thread_doc(Opener& opener, const RowMap& thread, std::optional<json> messages) {
  const std::string id = text_of(thread, "thread_id").value_or("");
  FieldList subject{{"thread_subject", text_of(thread, "thread_subject")}};
  (void)opener.open_fields(id, subject);  // a failed subject just reads as its placeholder
  const bool pinned = flag(thread, "thread_pinned");
  return {
      {"id", id},
      {"subject", to_json(std::move(subject[0].second))},
      {"new", flag(thread, "thread_new")},
      {"done", flag(thread, "thread_done")},
      {"pinned", pinned},
      {"pin", pinned},
      {"created", opt_text(thread, "thread_created")},
      {"updated", opt_text(thread, "thread_updated")},
      {"deleted", opt_text(thread, "thread_deleted")},
      {"profile_id", opt_text(thread, "thread_profile_id")},
      {"profile",
       {{"id", opt_text(thread, "thread_profile_id")},
        {"email", opt_text(thread, "profile_email")},
        {"label", opt_text(thread, "profile_label")},
        {"access", opt_text(thread, "profile_access")}}},
      {"messages", messages ? std::move(*messages) : json::array()},
  };
}

namespace {

// The thread document with only the parts asked for, without "tags".
json partial_thread_doc(Opener& opener, const RowMap& thread, std::optional<json> messages,
                        const Parts& parts) {
  if (whole(parts)) return thread_doc(opener, thread, std::move(messages));
  const std::string id = text_of(thread, "thread_id").value_or("");
  const bool pinned = flag(thread, "thread_pinned");
  json doc = {
      {"id", id},
      {"new", flag(thread, "thread_new")},
      {"done", flag(thread, "thread_done")},
      {"pinned", pinned},
      {"pin", pinned},
      {"created", opt_text(thread, "thread_created")},
      {"updated", opt_text(thread, "thread_updated")},
      {"deleted", opt_text(thread, "thread_deleted")},
  };
  if (parts.texts || parts.all_fields) {
    FieldList subject{{"thread_subject", text_of(thread, "thread_subject")}};
    (void)opener.open_fields(id, subject);
    doc["subject"] = to_json(std::move(subject[0].second));
  }
  if (parts.all_fields) {
    doc["profile_id"] = opt_text(thread, "thread_profile_id");
    doc["profile"] = {{"id", opt_text(thread, "thread_profile_id")},
                      {"email", opt_text(thread, "profile_email")},
                      {"label", opt_text(thread, "profile_label")},
                      {"access", opt_text(thread, "profile_access")}};
  }
  if (parts.messages()) doc["messages"] = messages ? std::move(*messages) : json::array();
  return doc;
}

}  // namespace

namespace {

std::vector<std::string> thread_ids_of(const std::vector<RowMap>& threads) {
  std::vector<std::string> ids;
  ids.reserve(threads.size());
  for (const auto& t : threads) {
    if (auto id = text_of(t, "thread_id")) ids.push_back(std::move(*id));
  }
  return ids;
}

// The rows that hang off the threads and their messages (the messages read already into
// `out`): the tags, the participants and the attachments that the parts need.
AppResult<void> read_linked_rows(vemo_sync_core::SyncDb& db,
                                 const std::vector<std::string>& thread_ids, const Parts& parts,
                                 ThreadRows& out) {
  if (parts.tags) {
    auto tags = tags::live_tags_of(db, thread_ids);
    if (!tags) return app_fail(tags.error());
    out.tags = std::move(*tags);
  }

  std::vector<std::string> message_ids;
  message_ids.reserve(out.messages.size());
  for (const auto& m : out.messages) {
    if (auto id = text_of(m, "message_id")) message_ids.push_back(std::move(*id));
  }

  if (parts.participants) {
    auto participant_rows = in_chunks(
        message_ids, [&](std::span<const std::string> ids) { return rows::participants(db, ids); });
    if (!participant_rows) return app_fail(participant_rows.error());
    out.participants = std::move(*participant_rows);
  }

  if (parts.files) {
    auto attachment_rows = in_chunks(
        message_ids, [&](std::span<const std::string> ids) { return rows::attachments(db, ids); });
    if (!attachment_rows) return app_fail(attachment_rows.error());
    out.attachments = std::move(*attachment_rows);
  }
  return {};
}

}  // namespace

AppResult<ThreadRows> read_thread_rows(vemo_sync_core::SyncDb& db,
                                       const std::vector<RowMap>& threads, const Parts& parts) {
  ThreadRows out;
  const std::vector<std::string> thread_ids = thread_ids_of(threads);

  if (parts.messages()) {
    const std::span<const std::string_view> columns =
        parts.all_fields ? std::span<const std::string_view>(rows::kMessageColumns)
                         : std::span<const std::string_view>(kTextColumns);
    auto message_rows = in_chunks(thread_ids, [&](std::span<const std::string> ids) {
      return rows::messages(db, ids, columns);
    });
    if (!message_rows) return app_fail(message_rows.error());
    out.messages = std::move(*message_rows);
  }

  if (auto linked = read_linked_rows(db, thread_ids, parts, out); !linked) {
    return app_fail(linked.error());
  }
  return out;
}

namespace {

// Pool threads that may help one call unwrap its row keys and open its messages, beside
// the calling thread.
constexpr unsigned kHelpers = 3;
// Messages opened and built together by one helper.
constexpr std::size_t kMessagesPerShare = 8;

// Runs the jobs on the calling thread with help from the blocking pool's idle threads.
void run_shared(std::size_t n, const std::function<void(std::size_t)>& job) {
  app_lib::share_work(n, kHelpers, job);
}

// The sealed values that the whole documents of these rows will open, under the build's own
// conditions, so that a key unwrapped ahead is one the build asks for: the thread subjects
// and the fields of the messages it builds.
void want_fields(KeyWants& wants, const std::vector<RowMap>& threads,
                 const std::vector<RowMap>& messages) {
  auto sealed = [&wants](const RowMap& row, std::string_view column) {
    const SqlValue* v = rows::get(row, column);
    if (v == nullptr) return;
    if (const auto* t = v->as_text()) wants.sealed_value(*t);  // other kinds are never sealed
  };
  for (const auto& m : messages) {
    if (!text_of(m, "message_id") || !text_of(m, "message_thread_id")) continue;
    for (auto column : {"message_subject", "message_body", "message_text", "message_quote",
                        "message_headers", "message_sender_auth"}) {
      sealed(m, column);
    }
  }
  for (const auto& t : threads) sealed(t, "thread_subject");
}

// The attachments' own row keys the build will ask for: those of the rows linked to a
// message it read.
void want_file_keys(KeyWants& wants, const std::vector<RowMap>& messages,
                    const std::vector<RowMap>& attachments) {
  std::unordered_set<std::string> message_ids;
  for (const auto& m : messages) {
    if (auto id = text_of(m, "message_id")) message_ids.insert(std::move(*id));
  }
  for (const auto& a : attachments) {
    auto message = text_of(a, "message_attachment_message_id");
    if (!message || !message_ids.contains(*message)) continue;
    wants.row_key(column(a, "attachment_ack"), column(a, "attachment_key_version"));
  }
}

// Unwraps, with help from the blocking pool, the row keys that the whole documents of these
// rows will open: an X25519 agreement each, most of what a page of documents costs. The
// build finds each key it asks for and tries no other.
void unwrap_ahead(Opener& opener, const std::vector<RowMap>& threads, const ThreadRows& read) {
  KeyWants wants;
  want_fields(wants, threads, read.messages);
  want_file_keys(wants, read.messages, read.attachments);
  opener.unwrap_ahead(wants, run_shared);
}

// The documents; with `side_by_side`, the message documents are built in shares on the
// idle threads of the blocking pool, each share with an opener of its own that takes the
// row keys `opener` holds (unwrapped ahead), and gathered in row order.
std::vector<json> build_docs(Opener& opener, const std::vector<RowMap>& threads, ThreadRows rows,
                             const Parts& parts, bool side_by_side) {
  std::unordered_map<std::string, MessageLists> lists;
  lists.reserve(rows.messages.size());
  for (const auto& m : rows.messages) {
    if (auto id = text_of(m, "message_id")) lists.try_emplace(std::move(*id));
  }

  for (const auto& p : rows.participants) {
    auto message = text_of(p, "message_participant_message_id");
    auto role = text_of(p, "message_participant_role");
    if (!message || !role) continue;
    auto it = lists.find(*message);
    if (it == lists.end()) continue;
    if (json* list = it->second.for_role(*role)) list->push_back(participant(p));
  }

  for (const auto& a : rows.attachments) {
    auto message = text_of(a, "message_attachment_message_id");
    if (!message) continue;
    auto it = lists.find(*message);
    if (it == lists.end()) continue;
    if (parts.all_fields) {
      it->second.files.push_back(file(opener, a));
    } else {
      it->second.files.push_back({{"id", text_of(a, "attachment_id").value_or("")}});
    }
  }

  // The messages in row order, each with its lists taken out in that order.
  struct Message {
    const RowMap* row = nullptr;
    std::string id;
    std::string thread;
    MessageLists lists;
    json doc;
  };
  std::vector<Message> messages;
  messages.reserve(rows.messages.size());
  for (const auto& m : rows.messages) {
    auto id = text_of(m, "message_id");
    auto thread = text_of(m, "message_thread_id");
    if (!id || !thread) continue;
    Message message{&m, std::move(*id), std::move(*thread), {}, {}};
    if (auto it = lists.find(message.id); it != lists.end()) {
      message.lists = std::move(it->second);
      lists.erase(it);
    }
    messages.push_back(std::move(message));
  }
  auto build = [&](Opener& with, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Message& m = messages[i];
      m.doc = message_doc(with, m.id, *m.row, std::move(m.lists), parts);
    }
  };
  if (side_by_side && messages.size() > kMessagesPerShare) {
    const std::size_t shares = (messages.size() + kMessagesPerShare - 1) / kMessagesPerShare;
    app_lib::share_work(shares, kHelpers, [&](std::size_t s) {
      Opener share(Opener::KeysOf{opener});
      build(share, s * kMessagesPerShare, std::min(messages.size(), (s + 1) * kMessagesPerShare));
    });
  } else {
    build(opener, 0, messages.size());
  }
  std::unordered_map<std::string, json> by_thread;
  for (auto& m : messages) {
    auto [slot, fresh] = by_thread.try_emplace(m.thread, json::array());
    slot->second.push_back(std::move(m.doc));
  }

  std::vector<json> docs;
  docs.reserve(threads.size());
  for (const auto& t : threads) {
    auto id = text_of(t, "thread_id");
    std::optional<json> messages;
    if (id) {
      if (auto it = by_thread.find(*id); it != by_thread.end()) {
        messages = std::move(it->second);
        by_thread.erase(it);
      }
    }
    json doc = partial_thread_doc(opener, t, std::move(messages), parts);
    if (!parts.tags) {
      docs.push_back(std::move(doc));
      continue;
    }
    json tag_list = json::array();
    if (id) {
      if (auto it = rows.tags.find(*id); it != rows.tags.end()) {
        for (auto& tag : it->second) tag_list.push_back(std::move(tag));
        rows.tags.erase(it);
      }
    }
    doc["tags"] = std::move(tag_list);
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace

std::vector<json> build_thread_docs(Opener& opener, const std::vector<RowMap>& threads,
                                    ThreadRows rows, const Parts& parts) {
  return build_docs(opener, threads, std::move(rows), parts, /*side_by_side=*/false);
}

std::vector<json> build_thread_docs(const MailKeys& keys, const std::vector<RowMap>& threads,
                                    ThreadRows rows) {
  Opener opener(keys);
  unwrap_ahead(opener, threads, rows);
  return build_docs(opener, threads, std::move(rows), Parts{}, /*side_by_side=*/true);
}

AppResult<std::vector<json>> thread_docs(vemo_sync_core::SyncDb& db, const MailKeys& keys,
                                         const std::vector<RowMap>& threads) {
  // The messages first. The row keys of their fields and of the thread subjects are then
  // unwrapped on the pool's idle threads while the other rows are read, one job among the
  // unwraps; the attachments' own keys after that.
  Parts messages_only;
  messages_only.participants = false;
  messages_only.files = false;
  messages_only.tags = false;
  auto rows = read_thread_rows(db, threads, messages_only);
  if (!rows) return app_fail(rows.error());
  const std::vector<std::string> thread_ids = thread_ids_of(threads);
  std::optional<AppResult<void>> linked;
  auto read_linked = [&] { linked = read_linked_rows(db, thread_ids, Parts{}, *rows); };

  Opener opener(keys);
  KeyWants fields;
  want_fields(fields, threads, rows->messages);
  opener.unwrap_ahead(fields, [&](std::size_t n, const std::function<void(std::size_t)>& job) {
    run_shared(n + 1, [&](std::size_t i) {
      if (i == 0) {
        read_linked();
      } else {
        job(i - 1);
      }
    });
  });
  if (!linked) read_linked();  // no key to unwrap, so no job read them
  if (!*linked) return app_fail(linked->error());

  KeyWants files;
  want_file_keys(files, rows->messages, rows->attachments);
  opener.unwrap_ahead(files, run_shared);
  return build_docs(opener, threads, std::move(*rows), Parts{}, /*side_by_side=*/true);
}

}  // namespace vemo::local_mail::docs
