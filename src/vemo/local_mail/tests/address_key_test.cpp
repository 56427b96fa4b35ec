// Address keys: the plain path, and the parsed path with its fall-backs to the trimmed
// address lower-cased.
#include "src/vemo/local_mail/address_key.hpp"

#include <gtest/gtest.h>

namespace vemo::local_mail::sender_history {
namespace {

TEST(AddressKey, ReducesFormsToOneKey) {
  // The literals are split after some escapes because a hex escape in C++ takes in every hex digit
  // that follows: "\xBC" joined to "cher" would read the c as part of the number.
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"  Bob@Mail.  ", "bob@mail"},
      {"mailto:Bob@Example.com", "mailto:bob@example.com"},  // plain path keeps the prefix
      {"mailto:Bob%@Example.com", "bob%@example.com"},
      {"MAILTO:Ann@B\xC3\xBC"
       "cher.de",
       "ann@xn--bcher-kva.de"},
      {"Mailto:ann@b\xC3\xBC"
       "cher.de",
       "mailto:ann@xn--bcher-kva.de"},  // only two forms
      {"\"J.Doe\"@example.com", "j.doe@example.com"},
      {"\"J Doe\"@Example.com", "\"j doe\"@example.com"},
      {"\"\"@example.com", "\"\"@example.com"},
      {"\"a..b\"@example.com", "\"a..b\"@example.com"},
      {"Bob@B\xC3\xBC"
       "cher.DE.",
       "bob@xn--bcher-kva.de"},
      {"Bob@xn--bcher-kva.de.", "bob@xn--bcher-kva.de"},
      {"\xC3\x85SA@B\xC3\x9C"
       "CHER.DE",
       "\xC3\xA5sa@xn--bcher-kva.de"},
      {"\xEF\xBB\xBF"
       "bob@b\xC3\xBC"
       "cher.de\xE3\x80\x80",
       "bob@xn--bcher-kva.de"},
      // U+0085 is not trimmed and no host holds it.
      {"bob@example.com\xC2\x85", "bob@example.com\xC2\x85"},
      {"bob@exa%6Dple.com", "bob@example.com"},
      {"bob@%31%32%37.0.0.1", "bob@127.0.0.1"},
      {"bob@0x7F.1%2e", "bob@127.0.0.1"},
      {"bob@999.1.1.1%2e", "bob@999.1.1.1%2e"},      // not an IPv4 address: fails, host kept
      {"bob@ex%20ample.com", "bob@ex%20ample.com"},  // a forbidden code point
      {"bob@[IPv6:::1]", "bob@[ipv6:::1]"},
      {"B\xC3\xB6@[::1]", "b\xC3\xB6@[::1]"},
      {"bob@[fe80::1%25eth0]", "bob@[fe80::1%25eth0]"},
      {"\xC3\xB6@[0:0::1]/%", "\xC3\xB6@[::1]"},  // the parsed literal, serialised
      {"@b\xC3\xBC"
       "cher.de",
       "@b\xC3\xBC"
       "cher.de"},
      {"a@b@B\xC3\xBC"
       "cher.de",
       "a@b@b\xC3\xBC"
       "cher.de"},
      {"Jo Doe@B\xC3\xBC"
       "cher.de",
       "jo doe@b\xC3\xBC"
       "cher.de"},
      {"", ""},
      {" ..", ""},
      {"no-at-sign%", "no-at-sign%"},
  };
  // The address is printed on a mismatch, and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(address_key(c.address), c.key) << c.address;
}

// In "017.1" the leading zero makes 017 octal, so 15, and the last part fills the remaining three
// bytes, giving 15.0.0.1. Of the two zero runs in "[1:0:0:2:0:0:0:3]" the longer one is shortened
// to "::". A numeric port is dropped, and a port that isn't a number fails the host.
TEST(AddressKey, UrlHostFollowsTheUrlStandard) {
  struct Case {
    const char* host;
    std::optional<std::string> parsed;
  } cases[] = {
      {"b\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de"},
      {"b\xC3\xBC"
       "cher.de:25",
       "xn--bcher-kva.de"},
      {"b\xC3\xBC"
       "cher.de:x",
       std::nullopt},
      {"b\xC3\xBC"
       "cher.de/%",
       "xn--bcher-kva.de"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[::1", std::nullopt},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"017.1", "15.0.0.1"},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"%zz.de", std::nullopt},
      {"a\xE2\x80\x8D"
       "b.de",
       std::nullopt},  // a joiner out of context
      {"", std::nullopt},
  };
  // A host that fails to parse must give no value at all, which differs from an empty string.
  for (const auto& c : cases) EXPECT_EQ(url_host(c.host), c.parsed) << c.host;
}

}  // namespace
}  // namespace vemo::local_mail::sender_history
