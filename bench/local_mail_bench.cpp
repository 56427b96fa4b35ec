// Local mail reads at mailbox scale: one page of the inbox (20 threads of 5 messages) with
// 100,000 messages in the store, and one 50-message thread, every field of what is read
// sealed under its own row key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "src/lib/request.hpp"
#include "src/vemo/local_mail/tests/mail_seed.hpp"
#include "src/vemo/local_mail/view_commands.hpp"
#include "tests/support/temp_sync_db.hpp"

namespace {

using vemo::local_mail::MailKeys;
using vemo::local_mail::testing::insert;
using vemo::local_mail::testing::MailKeyring;
using vemo::local_mail::testing::RowSealer;
using vemo_sync_core::SqlValue;
namespace cmd = vemo::local_mail::commands;

constexpr int kThreads = 20000;
constexpr int kPerThread = 5;        // 100,000 messages
constexpr int kSealedThreads = 200;  // the newest threads, which the pages read
constexpr int kBigThread = 50;

// Joins texts by appending (g++ 12 warns falsely on "literal" + std::string).
template <class... T>
std::string cat(const T&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

std::string stamp(int n) {
  // Newer for larger n; all far in the future, so every thread stays in the inbox.
  char buf[40];
  std::snprintf(buf, sizeof buf, "2999-01-01T%02d:%02d:%02d.%03dZ", (n / 3600000) % 24,
                (n / 60000) % 60, (n / 1000) % 60, n % 1000);
  return buf;
}

struct Mailbox {
  tarnwick_test_support::TempSyncDb store{"local-mail-bench"};
  MailKeyring ring{{1}};
  MailKeys keys = ring.opened({1});
  std::string filler;  // a sealed-size value for rows no page reads

  void message(const std::string& id, const std::string& thread, int n, bool sealed) {
    auto& db = store.db();
    auto value = [&](const RowSealer* s, const char* column, const std::string& plain) {
      return s ? SqlValue(s->seal(column, plain)) : SqlValue(filler);
    };
    std::unique_ptr<RowSealer> s;
    if (sealed) s = std::make_unique<RowSealer>(ring, 1, id);
    const std::string body(2000, 'b');
    insert(db, "message",
           {{"message_id", id},
            {"message_thread_id", thread},
            {"message_subject", value(s.get(), "message_subject", cat("Re: the plan ", id))},
            {"message_body", value(s.get(), "message_body", cat("<p>", body, "</p>"))},
            {"message_text", value(s.get(), "message_text", body)},
            {"message_quote", value(s.get(), "message_quote", "> earlier")},
            {"message_headers", value(s.get(), "message_headers", "Received: x\nX-Y: z")},
            {"message_sender_auth",
             value(s.get(), "message_sender_auth", R"({"spf":"pass","dkim":"pass"})")},
            {"message_is_html", 1},
            {"message_status", "accepted"},
            {"message_new", n % 2},
            {"message_sent", stamp(n)},
            {"message_updated", stamp(n)}});
    insert(db, "message_participant",
           {{"message_participant_id", cat("f", id)},
            {"message_participant_message_id", id},
            {"message_participant_entity_id", cat("c", std::to_string(n % 500))},
            {"message_participant_role", "from"}});
    insert(db, "message_participant",
           {{"message_participant_id", cat("t", id)},
            {"message_participant_message_id", id},
            {"message_participant_entity_id", "p1"},
            {"message_participant_role", "to"}});
    if (n % 5 == 0) {
      const std::string a = cat("a", id);
      RowSealer fs(ring, 1, a);
      insert(db, "attachment",
             {{"attachment_id", a},
              {"attachment_filename",
               sealed ? fs.field("attachment_filename", "report.pdf") : std::string("x")},
              {"attachment_mimeType", "application/pdf"},
              {"attachment_bytes", 123456},
              {"attachment_ack", sealed ? SqlValue(fs.wrapped()) : SqlValue::null()},
              {"attachment_key_version", 1}});
      insert(db, "message_attachment",
             {{"message_attachment_id", cat("l", id)},
              {"message_attachment_message_id", id},
              {"message_attachment_attachment_id", a}});
    }
  }

  void thread(const std::string& id, int n, bool sealed) {
    RowSealer s(ring, 1, id);
    insert(store.db(), "thread",
           {{"thread_id", id},
            {"thread_subject",
             sealed ? SqlValue(s.seal("thread_subject", cat("The plan ", id))) : SqlValue(filler)},
            {"thread_done", 0},
            {"thread_pinned", 0},
            {"thread_created", stamp(n)},
            {"thread_updated", stamp(n)},
            {"thread_profile_id", "p1"}});
    insert(store.db(), "thread_tag",
           {{"thread_tag_id", cat("tt", id)},
            {"thread_tag_thread_id", id},
            {"thread_tag_tag_id", cat("g", std::to_string(n % 10))},
            {"thread_tag_removed", 0},
            {"thread_tag_created", stamp(n)}});
  }

  Mailbox() {
    auto& db = store.db();
    vemo::local_mail::testing::create_mail_tables(db);
    filler = RowSealer(ring, 1, "filler").seal("message_body", std::string(1500, 'f'));
    (void)db.execute("BEGIN");
    insert(db, "profile",
           {{"profile_id", "p1"}, {"profile_email", "me@example.org"}, {"profile_name", "Me"}});
    for (int c = 0; c < 500; ++c) {
      insert(db, "contact",
             {{"contact_id", cat("c", std::to_string(c))},
              {"contact_email", cat("c", std::to_string(c), "@example.org")},
              {"contact_name", cat("Contact ", std::to_string(c))}});
    }
    for (int g = 0; g < 10; ++g) insert(db, "tag", {{"tag_id", cat("g", std::to_string(g))}});
    for (int t = 0; t < kThreads; ++t) {
      const bool sealed = t >= kThreads - kSealedThreads;
      const std::string id = cat("t", std::to_string(t));
      thread(id, t * 10, sealed);
      for (int m = 0; m < kPerThread; ++m) {
        message(id + cat("m", std::to_string(m)), id, t * 10 + m, sealed);
      }
    }
    // The long thread, older than every inbox page.
    thread("big", 0, true);
    for (int m = 0; m < kBigThread; ++m) message(cat("bigm", std::to_string(m)), "big", m, true);
    (void)db.execute("COMMIT");
    // The store as it is between syncs: the write-ahead log folded back into the file.
    (void)db.query_one_values("PRAGMA wal_checkpoint(TRUNCATE)", {});
  }
};

Mailbox& mailbox() {
  static Mailbox box;
  return box;
}

void BM_InboxPage(benchmark::State& state) {
  auto& box = mailbox();
  for (auto _ : state) {
    auto page =
        cmd::threads_work(box.store.db(), box.keys, vemo::local_mail::rows::View::Inbox, 1, 20);
    if (!page || page->size() != 20 || (*page)[0]["messages"].size() != kPerThread) {
      state.SkipWithError("unexpected page");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["threads"] = 20;
}
BENCHMARK(BM_InboxPage)->Unit(benchmark::kMillisecond);

// What answering adds to that page: its documents (keys in byte order) taken into the
// reply's insertion-ordered value, which keeps that order; one copy of the page.
void BM_InboxPageIntoReply(benchmark::State& state) {
  auto& box = mailbox();
  auto page =
      cmd::threads_work(box.store.db(), box.keys, vemo::local_mail::rows::View::Inbox, 1, 20);
  if (!page || page->size() != 20) {
    state.SkipWithError("unexpected page");
    return;
  }
  for (auto _ : state) {
    auto reply = app_lib::Reply::json(nlohmann::ordered_json(*page));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["bytes"] = static_cast<double>(page->dump().size());
}
BENCHMARK(BM_InboxPageIntoReply)->Unit(benchmark::kMillisecond);

// The same page before the mail keys are loaded: every sealed value is parsed but none is
// unwrapped or decrypted, so this is the page's cost without the key and field work.
void BM_InboxPageWithoutKeys(benchmark::State& state) {
  auto& box = mailbox();
  const MailKeys none;
  for (auto _ : state) {
    auto page = cmd::threads_work(box.store.db(), none, vemo::local_mail::rows::View::Inbox, 1, 20);
    if (!page || page->size() != 20) {
      state.SkipWithError("unexpected page");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_InboxPageWithoutKeys)->Unit(benchmark::kMillisecond);

void BM_Thread50Messages(benchmark::State& state) {
  auto& box = mailbox();
  for (auto _ : state) {
    auto doc = cmd::thread_work(box.store.db(), box.keys, "big");
    if (!doc || (*doc)["messages"].size() != kBigThread ||
        (*doc)["messages"][0].contains("decryptFailed")) {
      state.SkipWithError("unexpected thread");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_Thread50Messages)->Unit(benchmark::kMillisecond);

void BM_InboxCount(benchmark::State& state) {
  auto& box = mailbox();
  for (auto _ : state) {
    auto n = cmd::thread_count_work(box.store.db(), vemo::local_mail::rows::View::Inbox);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_InboxCount)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
