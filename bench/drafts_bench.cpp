// Saving a draft: "mail_local_save_draft" of a reply with 10 recipients through the
// in-process shell host and the real application state, over a store whose tables carry the
// sync library's capture triggers (goal: under 5 ms a save). Half the recipients are known
// contacts, half are new addresses each time, so every save also makes five contacts.
#include <benchmark/benchmark.h>

#include <string>

#include "src/vemo/local_mail/tests/editing_fixture.hpp"

namespace {

using nlohmann::json;
using vemo::local_mail::testing::EditingStore;
using vemo::local_mail::testing::insert;

void BM_SaveReplyTenRecipients(benchmark::State& state) {
  EditingStore store;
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
  for (int i = 0; i < 5; ++i) {
    insert(store.db(), "contact",
           {{"contact_id", "known" + std::to_string(i)},
            {"contact_profile_id", "p1"},
            {"contact_email", "known" + std::to_string(i) + "@example.org"}});
  }
  const std::string body(4000, 'x');
  int n = 0;
  for (auto _ : state) {
    json to = json::array();
    for (int i = 0; i < 5; ++i) to.push_back(json::array({"known" + std::to_string(i) + "@example.org", "K"}));
    for (int i = 0; i < 5; ++i) {
      to.push_back(json::array({"new" + std::to_string(n) + "-" + std::to_string(i) + "@example.org", nullptr}));
    }
    ++n;
    json draft = {{"replyTo", "m1"}, {"subject", "Re: plans"}, {"body", body}};
    draft["to"] = std::move(to);
    const std::string reply = store.call("mail_local_save_draft", {{"draft", std::move(draft)}});
    if (reply.starts_with("error")) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
}
BENCHMARK(BM_SaveReplyTenRecipients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
