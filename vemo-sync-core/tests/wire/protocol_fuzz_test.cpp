// Mutation fuzzing of the hub-frame reader, bounded by an iteration count so that it runs
// in the normal (sanitized) test suite. The oracle: the reader never crashes, throws or
// trips a sanitizer, and it never accepts a text that an independent JSON reader refuses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vemo-sync-core/src/wire/protocol.hpp"

namespace vemo_sync_core {
namespace {

constexpr int kIterations = 150000;
// Applied once at the end of mutate. A round adds at most 130 bytes (the longest token), so four
// rounds can reach 4096 + 520 bytes before the cut.
constexpr std::size_t kMaxFrame = 4096;
constexpr std::size_t kMaxCorpus = 512;

// Every kind the corpus starts from must already be accepted, which the test asserts before
// mutating. Object and array forms are both here, because mutations rarely turn one into the
// other.
const std::vector<std::string> kSeeds = {
    R"({"type":"auth_result","rid":"r","payload":{"ok":true,"clock_offset_seconds":-3}})",
    R"({"payload":{"tables":{"t":{"data":1,"schema":2,"depends_on":["u"]}}},"rid":"r","type":"versions"})",
    R"({"payload":{"table":"t","snapshot":true,"keys":["id","v"],"recs":[["a",1.5],["b",null]],"version":7,"complete":false,"snapshot_version":3},"rid":"r","type":"changes"})",
    R"({"payload":{"ok":false,"applied":["x"],"not_processed":[],"hub_data_version":4,"conflict":{"record_id":"a","your_version":{"data":[1,"s"],"device_id":"me","version":null},"winning_version":{"device_id":"hub","data":[],"version":3}}},"rid":"r","type":"push_result"})",
    R"({"type":"notify","payload":{"table":"t","version":2}})",
    R"({"type":"error","rid":"r","payload":{"code":"stale_sync","table":"t","your_schema":1,"required_schema":2}})",
    R"(["pong","p1"])",
    R"(["changes","r",["t",false,[],[[{"k":"\u00e9\ud83d\ude00"}]],1,true]])",
    R"(["push_result","r",[false,[],["a",[null,"me",null],[["v"],"hub",2]],[],1]])",
};

// Inserted whole, since single-byte changes would seldom build them: integers just inside and
// outside 64 bits, a number beyond a double, lone surrogate halves as escapes and as raw bytes, a
// cut UTF-8 sequence, and bracket runs of 130 that go past the reader's depth limit.
const std::vector<std::string> kTokens = {"{",
                                          "}",
                                          "[",
                                          "]",
                                          "\"",
                                          "\\",
                                          ",",
                                          ":",
                                          " ",
                                          "null",
                                          "true",
                                          "false",
                                          "0",
                                          "-0",
                                          "1.0",
                                          "1e5",
                                          "-9223372036854775808",
                                          "9223372036854775808",
                                          "18446744073709551616",
                                          "1e400",
                                          "\"type\"",
                                          "\"rid\"",
                                          "\"payload\"",
                                          "\"pong\"",
                                          "\"changes\"",
                                          "\"notify\"",
                                          "\"version\"",
                                          "\"recs\"",
                                          "\"conflict\"",
                                          "\\u0000",
                                          "\\ud800",
                                          "\\udc00",
                                          "\xC3",
                                          "\xED\xA0\x80",
                                          "\xF0\x9F\x98\x80",
                                          "\xEF\xBB\xBF",
                                          std::string(130, '['),
                                          std::string(130, ']')};

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) {
    // Yields an index in 0..n-1. The zero case is needed because n - 1 would wrap around to the
    // largest size_t.
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; ++r) {
    // One past the end is allowed: insert, erase and resize all accept a position equal to the
    // size. It is drawn anew each round because the length changes.
    std::size_t at = pick(s.size() + 1);
    switch (pick(6)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 1:
        s.insert(at, kTokens[pick(kTokens.size())]);
        break;
      case 2:
        s.erase(at, pick(16));
        break;
      case 3: {
        // substr makes a copy first, so inserting a piece of the string into itself is well
        // defined. The piece has at most 63 bytes and is shorter near the end.
        std::size_t from = pick(s.size() + 1);
        s.insert(at, s.substr(from, pick(64)));
        break;
      }
      case 4:
        // Only ever shortens, as at is no larger than the size; 0 leaves an empty frame.
        s.resize(at);
        break;
      default:
        // The literal has ten characters, so index 10 picks its terminating NUL and puts a zero
        // byte into the frame.
        if (!s.empty()) s[pick(s.size())] = "{}[]\",:0 \\"[pick(11)];
    }
  }
  if (s.size() > kMaxFrame) s.resize(kMaxFrame);
  return s;
}

// Whether the text is JSON. nlohmann's reader refuses numbers beyond a double's range
// ("number overflow", id 406) though they are valid JSON; the hub reader takes them in
// members it skips, so such a refusal still counts as JSON here.
bool is_json(const std::string& text) {
  try {
    const nlohmann::json parsed = nlohmann::json::parse(text);
    (void)parsed;
    return true;
  } catch (const nlohmann::json::out_of_range& e) {
    // This handler must stand before the one for the base class exception, which would otherwise
    // catch the overflow too and return false.
    return e.id == 406;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

TEST(HubFrameFuzz, MutatedFramesNeverCrashOrPassInvalidJson) {
  // A fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937_64 rng(0x7a11b0b5);
  std::vector<std::string> corpus = kSeeds;
  for (const auto& seed : kSeeds) ASSERT_TRUE(parse_hub_message(seed).has_value()) << seed;
  for (int i = 0; i < kIterations; ++i) {
    // This reference must not be used after mutate has taken its copy: the push_back below may
    // reallocate the corpus, and the replacement may overwrite the very string.
    const std::string& base =
        corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(rng)];
    std::string frame = mutate(base, rng);
    auto got = parse_hub_message(frame);
    if (got.has_value()) {
      // Checked in one direction only. A refused frame may well be valid JSON that has the wrong
      // shape for a hub message.
      ASSERT_TRUE(is_json(frame)) << "accepted invalid JSON: " << frame;
      if (corpus.size() < kMaxCorpus) {
        corpus.push_back(frame);
      } else {
        // Overwrites only the slots after the nine seeds, so the seeds stay available for the
        // whole run. With 503 such slots, i = 1000 gives 1000 % 503 = 497 and replaces slot 506.
        corpus[kSeeds.size() + i % (kMaxCorpus - kSeeds.size())] = frame;
      }
    } else {
      ASSERT_EQ(got.error().kind(), SyncError::Kind::Serialization);
    }
  }
}

}  // namespace
}  // namespace vemo_sync_core
