// Throughput of turning an opened thread into index tokens: the searchable text of a
// mail-like HTML thread (MB/s of body) and its blind tokens (tokens/s), apart and together.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/vemo/search_index/query.hpp"
#include "src/vemo/search_index/text.hpp"
#include "src/vemo/search_index/tokens.hpp"

namespace {
namespace si = vemo::search_index;
using json = nlohmann::json;

// An HTML message as mail clients write it: a head with styles, paragraphs with inline
// markup, links, entities, accented words, a quoted earlier message and a signature.
std::string mail_body(int variant) {
  // The markup is appended in three stages, and this head is added once per body, as are the
  // signature, quote and script at the end. Only the greeting paragraphs in between repeat.
  std::string b =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quarterly planning</title>"
      "<style type=\"text/css\">body{font-family:Helvetica,Arial,sans-serif;font-size:14px}"
      "p{margin:0 0 12px 0}.sig{color:#888888}blockquote{border-left:2px solid #ccc}</style>"
      "</head><body><div dir=\"ltr\">";
  for (int p = 0; p < 6; ++p) {
    // Accented letters come both as entities (caf&eacute;) and as raw UTF-8 (Jürgen), so one body
    // holds both forms. The link's id is the sole thing that varies: p stays below 10, so variant
    // * 10 + p never repeats across variants. Variant 2 with p = 5 gives id=25.
    b += "<p>Hi Marguerite,</p><p>Thanks for sending the <b>draft agenda</b> for the "
         "quarterly review on the 14th &ndash; I&#39;ve added two items about the caf&eacute; "
         "budget and the new r&eacute;sum&eacute; screening process. Could you check whether "
         "the <a href=\"https://example.invalid/docs/plan?id=" +
         std::to_string(variant * 10 + p) +
         "\">shared document</a> still reflects the numbers from Jürgen&#8217;s spreadsheet "
         "(revenue &gt; 1.2M, costs &lt; 900k)?&nbsp;Let&apos;s also move the Zürich visit "
         "to Thursday.</p>";
  }
  b += "<!-- tracking: abc123 --><div class=\"sig\">--<br>Théo Lambert<br>Operations · "
       "Tarnwick<br>+41 44 000 00 00</div><blockquote><p>On Monday, Marguerite wrote:</p>"
       "<p>Here is the first version of the agenda. Please add anything that is missing "
       "before Friday so that everyone can prepare.</p></blockquote>"
       "<script>var t = 1;</script></div></body></html>";
  return b;
}

// Builds three messages from variants 0 to 2, whose link ids run 0 to 5, 10 to 15 and 20 to 25.
// Their wording is otherwise identical, so a thread repeats the same words three times.
json thread_document() {
  json messages = json::array();
  for (int m = 0; m < 3; ++m) {
    // A braced list whose entries are all pairs starting with a string becomes a JSON object, so
    // this appends one object per message. The text field stays empty and the content is in the
    // HTML body.
    messages.push_back({{"subject", "Re: Quarterly planning"},
                        {"text", ""},
                        {"body", mail_body(m)},
                        {"isHtml", true}});
  }
  return {{"subject", "Quarterly planning"}, {"messages", messages}};
}

// Counts the UTF-8 bytes of the bodies alone, leaving out subjects and keys. The document is
// const, so indexing cannot add a missing key: "messages" and each "body" must exist, and get_ref
// throws if a body is not a string. It returns a reference, so no body is copied to be measured.
std::size_t body_bytes(const json& doc) {
  std::size_t n = 0;
  for (const auto& m : doc["messages"]) n += m["body"].get_ref<const std::string&>().size();
  return n;
}

// Derived from a fixed input on the first call, then kept until the process ends, so the
// benchmarks that use it share one key and do not derive it again per iteration.
const si::tokens::IndexKey& key() {
  static const auto k = si::tokens::IndexKey::derive(std::vector<std::uint8_t>(32, 42));
  return k;
}

void BM_SearchableText(benchmark::State& state) {
  // Built before the loop so that assembling the JSON stays out of the time.
  const json doc = thread_document();
  for (auto _ : state) benchmark::DoNotOptimize(si::text::searchable_text(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes(doc)));
}
BENCHMARK(BM_SearchableText);

// The text is reduced once, untimed. The byte rate here counts that reduced text, whereas
// BM_SearchableText counts HTML, so the two rates have different bases.
void BM_Terms(benchmark::State& state) {
  const std::string text = si::text::searchable_text(thread_document());
  for (auto _ : state) benchmark::DoNotOptimize(si::query::terms(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Terms);

void BM_DocumentTokens(benchmark::State& state) {
  const std::string text = si::text::searchable_text(thread_document());
  std::size_t tokens = 0;
  for (auto _ : state) {
    const auto doc = si::tokens::document(key(), text);
    // Words and prefixes both count as tokens. If a document gave 300 words and 500 prefixes,
    // 1,000 iterations would add up to 800,000, which kIsRate then divides by the elapsed time.
    tokens += doc.words.size() + doc.prefixes.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["tokens"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DocumentTokens);

// What the indexer spends per thread once its fields are open.
void BM_ThreadTextAndTokens(benchmark::State& state) {
  const json doc = thread_document();
  std::size_t tokens = 0;
  for (auto _ : state) {
    // The reduced text is a temporary made anew in each iteration, so both stages are timed
    // together.
    const auto out = si::tokens::document(key(), si::text::searchable_text(doc));
    tokens += out.words.size() + out.prefixes.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes(doc)));
  state.counters["tokens"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["threads"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // A plain value, not a rate: every iteration handles the same document, so the total divided by
  // the iterations is the count for one thread.
  state.counters["tokens_per_thread"] =
      static_cast<double>(tokens) / static_cast<double>(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(body_bytes(doc));
}
BENCHMARK(BM_ThreadTextAndTokens);

void BM_OneToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(key().token(si::tokens::kWordKind, "planning"));
}
BENCHMARK(BM_OneToken);

}  // namespace

BENCHMARK_MAIN();
