// The scrubber over worked examples and the traps of each step, and a randomized run
// that checks what never survives it.
#include "src/diagnostics/scrub.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

namespace diagnostics {
namespace {

TEST(ScrubTest, Examples) {
  const std::pair<std::string, std::string> cases[] = {
      {"see ftp://192.0.2.7/a.txt now", "see [url] now"},
      {"(see ftp://192.0.2.7/a)", "(see [url]"},
      {"HTTPS://Example.org/x?q=1 ok", "[url] ok"},
      {"Test User <a%40b> wrote", "[address] wrote"},
      {"ann <a%40b> wrote", "ann [address] wrote"},
      {"\"Ann, B\" <ann@example.org>", "[address]"},
      {"Émile Zola <ez@x.fr> said", "[address] said"},
      {"reply to a%40b, thanks", "reply to [address], thanks"},
      {"mailto:a%40b", "[address]"},
      {"write to x@y.z now", "write to [address] now"},
      {"a @ b", "a [address] b"},
      {"peer [2001:db8::1]:443 closed", "peer [ip] closed"},
      {"fe80::1%lo0 up", "[ip] up"},
      {"dst 2001:db8::1.", "dst [ip]"},
      {"the :: operator", "the :: operator"},
      {"[::]:80", "[::]:80"},
      {"::1", "[ip]"},
      {"2001:db8::", "2001:db8::"},
      {"at 12:30:45 today", "at 12:30:45 today"},
      {"ratio a::b", "ratio [ip]"},
      {"addr:fe80::1", "addr:fe80::1"},
      {"::ffff:192.0.2.1", "[ip]"},
      {"full 2001:0db8:0000:0000:0000:ff00:0042:8329 x", "full [ip] x"},
      {"seven 1:2:3:4:5:6:7 x", "seven 1:2:3:4:5:6:7 x"},
      {"nine 1:2:3:4:5:6:7:8:9", "nine 1:2:3:4:5:6:7:8:9"},
      {"dbl 1::2::3", "dbl 1::2::3"},
      {"long group 12345::1", "long group 12345::1"},
      {"eight with dbl 1:2:3:4::5:6:7:8", "eight with dbl 1:2:3:4::5:6:7:8"},
      {"tail 1:2:3:4:5:6:1.2.3.4", "tail [ip]"},
      {"bad tail ::1.2.3.04", "bad tail ::1.2.3.04"},
      {"port not digits [::1]:ab", "port not digits [::1]:ab"},
      {"from 192.0.2.10:8080 to 198.51.100.7", "from [ip] to [ip]"},
      {"version 1.2.3.4.5", "version [ip].5"},
      {"192.0.2.1:123456", "[ip]6"},
      {"256.1.1.1", "256.1.1.1"},
      {"01.2.3.4", "01.2.3.4"},
      {"x1.2.3.4", "x1.2.3.4"},
      {"alpha.beta:8080", "[host]"},
      {"sub.example.org:443/path", "[host]/path"},
      {"alpha.b:80", "alpha.b:80"},
      {"alpha.beta:8080x", "alpha.beta:8080x"},
      {"alpha.beta stays", "alpha.beta stays"},
      {"a\tb\nc", "a b c"},
      {std::string("nul\0here", 8), "nul here"},
      {"c1 \xC2\x85 end", "c1   end"},
      {std::string(31, 'a'), std::string(31, 'a')},
      {std::string(32, 'a'), "[redacted]"},
      {std::string(40, '='), "[redacted]"},
      {"key sk_live_0123456789abcdefghijklmnopqrstuv!", "key [redacted]!"},
      {"", ""},
      {"Timeout not_found", "Timeout not_found"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub(in), out) << in;
}

TEST(ScrubTest, Ipv6Validator) {
  for (const char* ok :
       {"::", "::1", "1::", "a::b", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
        "ABCD:ef01::1", "::ffff:1.2.3.4", "1:2:3:4:5:6:255.255.255.255", "1::1.2.3.4"}) {
    EXPECT_TRUE(is_ipv6_address(ok)) << ok;
  }
  for (const char* bad :
       {"", ":", ":::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "g::1", "[::1]",
        "::1%lo0", "::1/64", "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4::", "::256.1.1.1", "::1.2.3",
        ":1::2", "1::2:", "1:2:3:4::5:6:7:8"}) {
    EXPECT_FALSE(is_ipv6_address(bad)) << bad;
  }
}

// What no scrubbed text may hold: control characters and addresses the steps replace.
void expect_clean(const std::string& in, const std::string& out) {
  static const RE2 ipv4(
      "\\b(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
      "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\b");
  for (unsigned char c : out) ASSERT_FALSE(c < 0x20 || c == 0x7f) << in;
  ASSERT_EQ(out.find("\xC2\x85"), std::string::npos) << in;
  ASSERT_FALSE(RE2::PartialMatch(out, ipv4)) << in << " -> " << out;
  ASSERT_EQ(out.find('@'), std::string::npos) << in;
  static const RE2 url("(?i)[a-z][a-z0-9+.-]*://");
  ASSERT_FALSE(RE2::PartialMatch(out, url)) << in;
  // No run of address characters may still be an IPv6 address (bracketed, with a zone or
  // trailing dots and colons), other than the bare "::".
  std::string run;
  auto check_run = [&] {
    std::string_view t = run;
    while (!t.empty() && (t.back() == ':' || t.back() == '.')) t.remove_suffix(1);
    if (!t.empty() && t.front() == '[') t.remove_prefix(1);
    if (!t.empty() && t.back() == ']') t.remove_suffix(1);
    if (auto zone = t.find('%'); zone != std::string_view::npos) t = t.substr(0, zone);
    if (t != "::" && is_ipv6_address(t)) {
      ADD_FAILURE() << in << " -> " << out;
    }
    run.clear();
  };
  for (char c : out) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '[' ||
        c == ']' || c == '%' || c == '-' || c == '_') {
      run += c;
    } else {
      check_run();
    }
  }
  check_run();
}

TEST(ScrubTest, RandomInputsNeverLeakOrCrash) {
  const std::vector<std::string> atoms = {
      "a",    "Z",    "0",        "9",     "1",        "255", ".",
      ":",    "::",   "[",        "]",     "%",        "@",   "%40",
      " ",    "\t",   "\n",       "<",     ">",        "\"",  "'",
      ",",    "-",    "_",        "/",     "://",      "ff",  "fe80",
      "db8",  "192",  "\x01",     "\x7f",  "\xC2\x85", "é",   "\xE2\x80\xA8",
      "\xff", "Ann ", "host.org", ":8080", "x",        "=",   "+",
  };
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
  std::uniform_int_distribution<int> len(0, 40);
  for (int i = 0; i < 100000; ++i) {
    std::string in;
    for (int n = len(rng); n > 0; --n) in += atoms[pick(rng)];
    const std::string out = scrub(in);
    ASSERT_NO_FATAL_FAILURE(expect_clean(in, out));
  }
}

}  // namespace
}  // namespace diagnostics
