// The well-formedness check over texts long enough for its block and word ASCII steps: a bad
// or a good sequence at every offset around the block and word boundaries is judged as on
// its own.
#include "vemo-sync-core/src/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo_sync_core::utf8 {
namespace {

TEST(Utf8, SequencesAnywhereInAsciiRuns) {
  const struct {
    std::string sequence;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\x80", false},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 140; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9},
                                std::size_t{63}, std::size_t{64}, std::size_t{65}}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'z');
        EXPECT_EQ(is_valid(text), c.valid) << before << " + " << after;
        // The same after a good sequence and a block's worth of ASCII, where the run read
        // after that sequence starts anywhere in a block.
        const std::string later = "\xC3\xA9" + std::string(before, 'b') + text;
        EXPECT_EQ(is_valid(later), c.valid) << "later " << before << " + " << after;
      }
    }
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid(std::string(1000, 'x')));
  // A sequence cut short by the end of the text, after a long ASCII run.
  EXPECT_FALSE(is_valid(std::string(16, 'x') + "\xF0\x9F\x98"));
}

}  // namespace
}  // namespace vemo_sync_core::utf8
