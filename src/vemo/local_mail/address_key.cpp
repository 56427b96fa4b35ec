/*
 * Reduces a mail address to a text key, so that spellings differing in case, trailing dots,
 * needless quotes or host encoding compare equal. A plain ASCII address is just trimmed,
 * lower-cased and stripped of trailing dots; others are split at the last "@", and a host with
 * non-ASCII or percent-encoded text goes through a URL-style host parser that ends in a domain, an
 * IPv4 or an IPv6 form. Where the parts cannot be understood, the key falls back to the whole
 * trimmed text in lower case, so every input gets one. The functions keep no state between calls.
 */
#include "src/vemo/local_mail/address_key.hpp"

#include <arpa/inet.h>
#include <unicode/locid.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vemo::local_mail::sender_history {
namespace {

// One code point decoded from `s` at `i`: its value and length; length 0 for a byte that
// does not start a well-formed sequence.
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;
};

// The caller must pass i below s.size(). The lead byte gives the length and the smallest value
// that length may encode; that minimum is what exposes overlong forms: C0 AF decodes to 0x2F,
// below 0x80, and is refused.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text is malformed; this check also keeps the loop below
  // inside the view.
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates all count as malformed, although their bit
  // patterns fit.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (d.len == 0) return false;
    i += d.len;
  }
  return true;
}

// The set that JavaScript's trim removes. It differs from is_white_space in two places: U+FEFF is
// in, U+0085 is out, so the two tests cannot stand in for each other.
bool is_address_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Changes A to Z alone, whatever the process locale; bytes of multi-byte characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Full Unicode lower-casing (root locale). Text that is not well-formed UTF-8 is
// lower-cased in ASCII only, so distinct malformed texts never fold together.
std::string full_lower(std::string_view s) {
  // ICU would turn each malformed part into U+FFFD, which is how different texts could become
  // equal.
  if (is_ascii(s) || !valid_utf8(s)) return ascii_lower(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps keys the same on every machine; under a Turkish default locale, "I"
  // would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Removes the whole run of dots, so a text made only of dots becomes empty and callers must allow
// for that.
std::string strip_trailing_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// ---- WHATWG host parsing, as far as a mail host needs it ----

std::string percent_decode(std::string_view s) {
  // Answers -1 for a character that is no hex digit, which leaves a malformed escape to be copied
  // as it stands.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // One pass only: "%2541" becomes "%41" and is not decoded again. The "%" left over is then
    // refused by forbidden_domain_code_point.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal; none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Reached for a bare "0x", which counts as zero. A single "0" is too short for the octal branch
  // and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping here keeps the multiplication from overflowing 64 bits, and the cap is still above
    // the 32-bit limit of parse_ipv4, so such a part is refused there.
    if (v > 0xFFFFFFFFFFull) return std::uint64_t{0xFFFFFFFFFFull};  // beyond any valid part
  }
  return v;
}

// The result holds at least one part, even for empty text, so callers may use back() unchecked.
// The parts are views and last only as long as the text behind them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed, as in "1.2.3.4."; empty text has no last part to judge.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The IPv4 address in dotted decimal, or none when the parts are not an address.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all bytes the earlier ones leave: with four parts it must be below 2^8,
  // with one below 2^32. For "10.258" the limit is 2^24, and 258 + (10 << 24) gives 10.0.1.2.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// "[...]" in the URL Standard's IPv6 serialisation (lower-case hex, the first longest run
// of two or more zero pieces compressed), or none when the inside is not an IPv6 address.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  // inet_pton needs a terminated string, which a view does not promise.
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // Starting at length 1 means a lone zero piece is not compressed, and the strict comparison
  // below keeps the first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own ":", so one more completes the "::"; at
      // the start both are needed. 2001:db8:0:0:0:0:0:1 thus gives "2001:db8:" + ":" + "1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    // Runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// UTS #46 to ASCII as the URL Standard asks: non-transitional, bidi and joiner checks on,
// hyphen and DNS-length checks off, no STD3 rules.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (!valid_utf8(domain)) return std::nullopt;  // decoding would give U+FFFD: disallowed
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (U_FAILURE(status) || idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs. The status must be reset before the second call,
  // because ICU functions do nothing when handed a failed status. An exact fit without a
  // terminator is only a warning and passes U_FAILURE.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(n), '\0');
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  // Closed before the result is judged, so the returns below cannot leak the handle.
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports these length and hyphen errors regardless of the options, so they are masked out
  // here; any other error bit refuses the domain.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // Mapping can remove everything, as with a lone soft hyphen.
  if (out.empty()) return std::nullopt;
  return out;
}

// The host parser of a special URL (not opaque).
std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Escapes are decoded before the IDNA step so that both spellings meet: "%C3%A9" becomes "é",
  // and both end as "xn--9ca".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  // This has to follow the mapping, which can itself produce such characters: the full-width
  // solidus U+FF0F turns into "/".
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Empty pieces fail, so empty text, a leading or trailing dot and "a..b" are no dot-atoms; neither
// is text with non-ASCII characters.
bool is_dot_atom(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+/=?^_`{|}~-";
  for (auto piece : split_dots(s)) {
    if (piece.empty()) return false;
    for (char c : piece) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
    }
  }
  return true;
}

bool holds_white_space_or_at(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    // A malformed byte is stepped over by itself, so an "@" or a space after it is still found.
    if (d.len == 0) {
      ++i;
      continue;
    }
    if (d.cp == '@' || is_white_space(d.cp)) return true;
    i += d.len;
  }
  return false;
}

// A bracketed host passes as it stands, which lets an IPv6 literal keep its colons. Capitals are
// refused, so the host must be lower-cased beforehand; empty text passes and is tested separately
// by address_key.
bool host_key_allowed(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return true;
  for (char c : h) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string address_trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (d.len == 0 || !is_address_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // Goes back over continuation bytes, at most three, since no sequence is longer than four
    // bytes.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    auto d = decode_at(text, start);
    // The decoded length must reach exactly to the end; otherwise the tail is malformed and
    // trimming stops, keeping those bytes.
    if (d.len != end - start || !is_address_space(d.cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Lighter than address_key: trailing dots, quotes and the host spelling stay, and so does the case
// of non-ASCII letters.
std::string normalised_address(std::string_view address) {
  return ascii_lower(address_trim(address));
}

std::optional<std::string> url_host(std::string_view host) {
  // The URL parser first drops leading and trailing C0 controls and spaces and every tab
  // and line break inside.
  std::string input;
  for (char c : host) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string_view rest = std::string_view(input).substr(b, e - b);
  // "http://" is followed by the special-authority-ignore-slashes state.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The authority ends at "/", "\", "?" or "#"; what follows is path, query or fragment,
  // which never fail for an http URL.
  const auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  // The last "@" counts, because earlier ones belong to the credentials: "a@b@c" has the host "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // credentials
  }
  // The host ends at a ":" outside brackets; the port must be digits, at most 65535.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address: "[::1]:25" is cut at the colon before 25.
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_part = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // An empty port, as in "host:", is accepted. The port is checked but does not appear in the
    // result.
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : port) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit also keeps a very long port from overflowing v.
      if (v > 65535) return std::nullopt;
    }
  }
  if (host_part.empty()) return std::nullopt;
  return parse_host(host_part);
}

std::string address_key(std::string_view address) {
  const std::string a = address_trim(address);
  // Plain path: the common case needs no parsing.
  if (is_ascii(a) && a.find('"') == std::string::npos && a.find('%') == std::string::npos) {
    return strip_trailing_dots(ascii_lower(a));
  }
  std::string_view r = a;
  if (r.size() >= 7 && (r.starts_with("mailto:") || r.starts_with("MAILTO:"))) r.remove_prefix(7);
  // Searching from the end lets a quoted local part hold an "@" of its own.
  const auto at = r.rfind('@');
  // Without a local part and a host there is nothing to normalise separately. This and the later
  // fallbacks use the whole trimmed text, including a "mailto:" prefix cut from r.
  if (at == std::string_view::npos || at == 0) return full_lower(a);
  const std::string_view local = r.substr(0, at);
  const std::string h = strip_trailing_dots(full_lower(address_trim(r.substr(at + 1))));

  std::string host_key = h;
  // Other ASCII hosts skip the parser, so a host such as "127.1" is not rewritten as a full IPv4
  // address here, just as on the plain path.
  if (!is_ascii(h) || h.find('%') != std::string::npos) {
    if (auto parsed = url_host(h)) {
      std::string stripped = strip_trailing_dots(*parsed);
      // If parsing fails or leaves nothing, h stays; when it is non-ASCII or holds "%", the check
      // below then sends the address to the fallback.
      if (!stripped.empty()) host_key = std::move(stripped);
    }
  }
  if (host_key.empty() || !host_key_allowed(host_key)) return full_lower(a);

  std::string local_key;
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    const std::string_view inner = local.substr(1, local.size() - 2);
    // Quotes go when the inside could stand without them: "Ann.Lee" in quotes gives ann.lee, the
    // same as unquoted. With a space inside, as in "a b", they are kept as part of the key.
    local_key = !inner.empty() && is_dot_atom(inner) ? full_lower(inner) : full_lower(local);
  } else {
    // Unquoted, these characters mean the text is no single plain address, so it is not split.
    if (holds_white_space_or_at(local)) return full_lower(a);
    local_key = full_lower(local);
  }
  return local_key + "@" + host_key;
}

}  // namespace vemo::local_mail::sender_history
