// Saving a draft: "mail_local_save_draft" of a reply with 10 recipients through the
// in-process shell host and the real application state, over a store whose tables carry the
// sync library's capture triggers (goal: under 5 ms a save). The profile has a thousand
// contacts; half the recipients are among them, half are new addresses, so every save also
// makes five contacts. Each iteration starts from the same store with an empty queue.
#include <benchmark/benchmark.h>

#include <string>

#include "src/vemo/local_mail/tests/editing_fixture.hpp"

namespace {

using nlohmann::json;
using vemo::local_mail::testing::EditingStore;
using vemo::local_mail::testing::insert;

// A store with a parent message, five known contacts and the frame's keys opened.
void seed(EditingStore& store) {
  store.unlock();
  store.profile("p1", "me@home.org", true);
  insert(store.db(), "thread", {{"thread_id", "t1"}, {"thread_profile_id", "p1"}});
  std::string refs;
  for (int i = 0; i < 25; ++i) refs += "<ref" + std::to_string(i) + "@example.org> ";
  insert(store.db(), "message",
         {{"message_id", "m1"},
          {"message_thread_id", "t1"},
          {"message_status", "accepted"},
          {"message_message_id", "<parent@example.org>"},
          {"message_references", refs}});
  // A thousand contacts, five of which the reply names.
  for (int i = 0; i < 1000; ++i) {
    insert(store.db(), "contact",
           {{"contact_id", "known" + std::to_string(i)},
            {"contact_profile_id", "p1"},
            {"contact_email", "known" + std::to_string(i) + "@example.org"},
            {"contact_created", "2020-01-01T00:00:00.000Z"}});
  }
  store.clear_pending();
}

// Back to the seeded store: the drafts, their participants and the contacts they made go,
// and the queue is empty again (as after a push), so every iteration saves into the same
// store.
void reset(EditingStore& store) {
  for (const char* sql :
       {"DELETE FROM message_participant", "DELETE FROM message WHERE message_id <> 'm1'",
        "DELETE FROM contact WHERE contact_id NOT LIKE 'known%'"}) {
    if (!store.db().execute(sql)) throw std::runtime_error(sql);
  }
  store.clear_pending();
}

// The reply with five known and five new recipients; `n` makes the new ones new.
json reply_draft(int n) {
  static const std::string body(4000, 'x');
  json to = json::array();
  for (int i = 0; i < 5; ++i)
    to.push_back(json::array({"known" + std::to_string(i) + "@example.org", "K"}));
  for (int i = 0; i < 5; ++i) {
    to.push_back(json::array(
        {"new" + std::to_string(n) + "-" + std::to_string(i) + "@example.org", nullptr}));
  }
  json draft = {{"replyTo", "m1"}, {"subject", "Re: plans"}, {"body", body}};
  draft["to"] = std::move(to);
  return draft;
}

// The command as the interface calls it: argument reading, the frame, the pool, the reply.
void BM_SaveReplyTenRecipients(benchmark::State& state) {
  EditingStore store;
  seed(store);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset(store);
    json draft = reply_draft(n++);
    state.ResumeTiming();
    const std::string reply = store.call("mail_local_save_draft", {{"draft", std::move(draft)}});
    if (reply.starts_with("error")) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
}
BENCHMARK(BM_SaveReplyTenRecipients)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store work alone (sealing, reads, the one transaction), on the calling thread.
void BM_SaveDraftStoreWork(benchmark::State& state) {
  EditingStore store;
  seed(store);
  const auto keys = store.keys();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset(store);
    auto draft = vemo::local_mail::drafts::parse_draft(reply_draft(n++));
    state.ResumeTiming();
    auto saved = vemo::local_mail::drafts::save_draft(store.db(), keys, *draft);
    if (!saved || !*saved) {
      state.SkipWithError("save failed");
      break;
    }
  }
}
BENCHMARK(BM_SaveDraftStoreWork)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
