/*
 * Replaces addresses, hosts and long opaque strings in free text with fixed words in brackets.
 * scrub first turns the input into text without control characters, then runs a fixed chain of
 * replacements, each working on the result of the one before, so their order is part of the
 * behaviour. Most steps are RE2 patterns, compiled on first use and kept for the life of the
 * process. IPv6 is done by hand: replace_ipv6 collects runs of possible address characters,
 * flush_run trims each run, and is_ipv6_address decides whether it is replaced.
 */
#include "src/diagnostics/scrub.hpp"

#include <re2/re2.h>

#include <cstdint>

namespace diagnostics {
namespace {

// Unicode White_Space and decimal digits: RE2's \s and \d are ASCII only.
#define WS   \
  "\\t-\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
// DIGIT is a complete class and may stand inside or outside brackets; WS is a bare list of ranges
// and belongs inside a bracketed class.
#define DIGIT "\\p{Nd}"

const RE2& compiled(const char* pattern) {
  // Leftmost-first (RE2's default), UTF-8 input; a pattern that did not compile would
  // be a defect of this file, caught by its tests.
  static const RE2::Options options = [] {
    RE2::Options o;
    o.set_log_errors(false);
    // A budget of 64 MiB for each pattern, which covers the compiled program and RE2's matching
    // caches.
    o.set_max_mem(64 << 20);
    return o;
  }();
  // Never deleted. Each caller keeps the reference in a function-local static, so a pattern is
  // compiled once, even with several threads, and stays usable during process exit.
  return *new RE2(pattern, options);
}

// Runs to the next white space, angle bracket or quote, so user info, path and query go too, and
// so does a comma right after the URL.
const RE2& url_re() {
  static const RE2& re = compiled("(?i)[a-z][a-z0-9+.-]*://[^" WS "<>\"']*");
  return re;
}
// Takes the display name along with the address: in "from Mail Team <user@host>" the match starts
// at "Mail". The name may be a quoted text of up to 80 characters or up to four capitalised words.
// %40 is the URL-encoded '@'.
const RE2& angle_re() {
  static const RE2& re = compiled("(?:\"[^\"<>]{0,80}\"[" WS "]*|(?:\\p{Lu}[\\p{L}'.-]*[" WS
                                  "]+){0,4})?<[^<>" WS "]*(?:@|%40)[^<>]*>");
  return re;
}
// Both sides may be empty, so even a lone '@' is replaced.
const RE2& at_re() {
  static const RE2& re =
      compiled("[^" WS "<>\"',;()\\[\\]{}]*(?:@|%40)[^" WS "<>\"',;()\\[\\]{}]*");
  return re;
}
const RE2& ipv4_re() {
  static const RE2& re = compiled("\\b(?:(?:25[0-5]|2[0-4]" DIGIT "|1" DIGIT DIGIT "|[1-9]?" DIGIT
                                  ")\\.){3}(?:25[0-5]|2[0-4]" DIGIT "|1" DIGIT DIGIT "|[1-9]?" DIGIT
                                  ")\\b(?::" DIGIT "{1,5})?");
  return re;
}
// The port is required: "db.local:5432" matches and plain "db.local" does not. "main.cpp:12" has
// the same shape and is replaced as well.
const RE2& host_port_re() {
  static const RE2& re = compiled("\\b(?:[A-Za-z0-9-]+\\.)+[A-Za-z]{2,}:" DIGIT "{1,5}\\b");
  return re;
}
// A UUID with its dashes has 36 of these characters and matches; a run of 31 does not.
const RE2& opaque_re() {
  static const RE2& re = compiled("[A-Za-z0-9+/_=-]{32,}");
  return re;
}

#undef WS
#undef DIGIT

// Decodes one UTF-8 sequence at `i`; returns its length (1 for a byte that starts no
// valid sequence, which is then treated as a character of its own).
std::size_t utf8_next(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 110 means 2, 1110 means 3, 11110 means 4. For E2 82 AC the
  // length is 3 and cp grows from 0x2 to 0x82 to 0x20AC.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// Step 1: every C0 and C1 control character becomes one space. Bytes that are not
// UTF-8 become U+FFFD, so the patterns only ever see valid UTF-8.
std::string replace_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_next(text, i, cp);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      // A length of 1 marks a failed decode. A genuine U+FFFD in the input has length 3 and is
      // copied below.
      out += ' ';
    } else if (cp == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// RE2 reads the replacement as a rewrite string in which a backslash starts a group reference, so
// "with" must not contain one.
void replace_all(std::string& text, const RE2& re, std::string_view with) {
  if (text.empty()) return;
  RE2::GlobalReplace(&text, re, re2::StringPiece(with.data(), with.size()));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    const std::size_t n = i - start;
    // At most three digits keeps value below 1000, and a leading zero, as in "01", is refused.
    if (n == 0 || n > 3 || (n > 1 && s[start] == '0')) return false;
    int value = 0;
    for (std::size_t k = start; k < i; ++k) value = value * 10 + (s[k] - '0');
    if (value > 255) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Parses groups of hex digits separated by ':' (the side of a "::"); counts groups,
// an IPv4 tail counting two. False on anything malformed.
bool hex_groups(std::string_view s, bool allow_v4_tail, int& groups, bool& v4_used) {
  groups = 0;
  v4_used = false;
  // An empty side is valid with zero groups: in "::1" nothing stands before the "::".
  if (s.empty()) return true;
  std::size_t i = 0;
  while (true) {
    std::size_t end = s.find(':', i);
    std::string_view g =
        s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && allow_v4_tail && g.find('.') != std::string_view::npos) {
      if (!is_ipv4(g)) return false;
      groups += 2;
      v4_used = true;
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    for (char c : g) {
      if (!is_hex(c)) return false;
    }
    ++groups;
    if (end == std::string_view::npos) return true;
    i = end + 1;
  }
}

// Step 5's handling of one address run.
void flush_run(std::string& out, std::string& run) {
  if (run.empty()) return;
  std::size_t colons = 0;
  for (char c : run) colons += c == ':';
  // An IPv6 address has at least two colons, so "12:30" is copied at once. "12:30:45" goes on, but
  // its three groups are not an address and it stays too.
  if (colons < 2) {
    out += run;
    run.clear();
    return;
  }
  // A view into run, so run may be cleared only after the decision. "[::1]:443." loses its last
  // dot and first bracket, is cut at "]:" and leaves "::1"; the whole run then becomes "[ip]".
  std::string_view t = run;
  while (!t.empty() && (t.back() == ':' || t.back() == '.')) t.remove_suffix(1);
  if (!t.empty() && t.front() == '[') t.remove_prefix(1);
  std::string_view candidate;
  bool have = false;
  if (auto pos = t.find("]:"); pos != std::string_view::npos) {
    std::string_view port = t.substr(pos + 2);
    bool digits = true;
    for (char c : port) digits = digits && is_digit(c);
    if (digits) {
      candidate = t.substr(0, pos);
      have = true;
    }
  }
  if (!have) {
    candidate = t;
    if (!candidate.empty() && candidate.back() == ']') candidate.remove_suffix(1);
  }
  if (auto zone = candidate.find('%'); zone != std::string_view::npos) {
    candidate = candidate.substr(0, zone);
  }
  // is_ipv6_address accepts "::", so this test is what leaves "[::]" as it was.
  if (candidate != "::" && is_ipv6_address(candidate)) {
    out += "[ip]";
  } else {
    out += run;
  }
  run.clear();
}

// Takes all ASCII letters, not just hex digits, so that a word is judged whole. With hex digits
// alone, "std::cafe" would yield the run "d::cafe", which passes as an address.
bool in_address_run(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '%' || c == '-' ||
         c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
}

std::string replace_ipv6(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string run;
  for (char c : text) {
    if (in_address_run(c)) {
      run += c;
    } else {
      flush_run(out, run);
      out += c;
    }
  }
  // Handles a run that reaches the end of the text, where no other character follows to flush it.
  flush_run(out, run);
  return out;
}

}  // namespace

bool is_ipv6_address(std::string_view s) {
  if (s.empty()) return false;
  const auto dbl = s.find("::");
  if (dbl == std::string_view::npos) {
    int groups = 0;
    bool v4 = false;
    return hex_groups(s, true, groups, v4) && groups == 8;
  }
  // Searching from dbl + 1 finds a second "::" and also the overlapping one in ":::".
  if (s.find("::", dbl + 1) != std::string_view::npos) return false;
  std::string_view head = s.substr(0, dbl);
  std::string_view tail = s.substr(dbl + 2);
  int head_groups = 0, tail_groups = 0;
  bool v4_head = false, v4_tail = false;
  // A dotted IPv4 part may only end the address, so it is refused before the "::".
  if (!hex_groups(head, false, head_groups, v4_head)) return false;
  if (!hex_groups(tail, true, tail_groups, v4_tail)) return false;
  // "::" stands for at least one group of zeros.
  return head_groups + tail_groups <= 7;
}

// The order matters. angle_re goes before at_re, which would replace the address and leave the
// display name. IPv6 goes before IPv4, which would otherwise replace the dotted tail of a mixed
// address and leave its hex groups behind. The opaque step is last, so a long mailbox name is
// replaced as part of its address and not on its own.
std::string scrub(std::string_view input) {
  std::string text = replace_controls(input);
  replace_all(text, url_re(), "[url]");
  replace_all(text, angle_re(), "[address]");
  replace_all(text, at_re(), "[address]");
  text = replace_ipv6(text);
  replace_all(text, ipv4_re(), "[ip]");
  replace_all(text, host_port_re(), "[host]");
  replace_all(text, opaque_re(), "[redacted]");
  return text;
}

}  // namespace diagnostics
