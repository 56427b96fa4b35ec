// Reading an invocation's JSON body and writing a reply as the front ends do (the reader
// with its scratch buffers grown and overwritten around the body, the writer through a
// wiping buffer), beside the JSON library's own parse (with a callback, as a repeat-watching
// reader needs) and dump of the same text, at a small argument object, a draft-sized body and
// a large one.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "src/lib/json_body.hpp"
#include "src/lib/wiping.hpp"

namespace {

using nlohmann::json;

// An argument object whose one text member holds `size` bytes, plus a few small members.
std::string body_of(std::size_t size) {
  json args = json::object();
  args["id"] = "c0ffee00-0000-4000-8000-000000000001";
  args["to"] = json::array({json::array({"someone@example.org", "Some One"})});
  args["subject"] = "Plans for the week";
  args["body"] = std::string(size, 'a');
  return args.dump();
}

void BM_ReadBody(benchmark::State& state) {
  const std::string text = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto args = app_lib::parse_json_body("mail_local_save_draft", text);
    benchmark::DoNotOptimize(args);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LibraryParseWithCallback(benchmark::State& state) {
  const std::string text = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int keys = 0;
    json args = json::parse(
        text,
        [&keys](int, json::parse_event_t event, json&) {
          keys += event == json::parse_event_t::key;
          return true;
        },
        false);
    benchmark::DoNotOptimize(args);
    benchmark::DoNotOptimize(keys);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteReplyWiping(benchmark::State& state) {
  const json reply = json::parse(body_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::string text = app_lib::dump_wiping(reply);
    benchmark::DoNotOptimize(text);
    app_lib::wipe_text(text);
  }
}

void BM_LibraryDump(benchmark::State& state) {
  const json reply = json::parse(body_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_ReadBody)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_LibraryParseWithCallback)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_WriteReplyWiping)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_LibraryDump)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
