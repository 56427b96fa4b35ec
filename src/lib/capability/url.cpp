/*
 * Turns URL text into separate scheme, host, port and target fields, and builds origins back from
 * those fields. parse_url first rejects unwanted bytes, then cuts out the scheme, the authority
 * and the tail; read_authority splits the authority and passes the pieces to read_name or
 * read_ipv6 and to read_port. These helpers fill one shared Url, and the scheme must be set before
 * they run because the default port depends on it. On an error the partly filled Url is discarded,
 * so callers get a complete result or a message.
 */
#include "src/lib/capability/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace app_lib::capability {
namespace {

// The limit is inclusive and is tested before any scan of the text, which bounds the work done on
// a huge input.
constexpr std::size_t kMaxUrl = 16384;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Empty text counts as not numeric. That is what refuses "host:" with nothing after the colon, and
// a quad with an empty part.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A plain dotted quad: four decimal parts of 0..255, no leading zeros.
bool is_dotted_quad(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // At most three digits pass, so the sum below cannot exceed 999 and cannot overflow.
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::expected<void, std::string> read_name(std::string_view raw, Url& url) {
  if (raw.empty()) return std::unexpected(std::string("the URL has no host"));
  if (raw.find('%') != std::string_view::npos) {
    return std::unexpected(std::string("a percent-encoded host is not accepted"));
  }
  if (raw.size() > 253) return std::unexpected(std::string("the host name is too long"));
  std::string host = lowered(raw);
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    std::size_t dot = host.find('.', start);
    // This view, and `last` taken from it, point into `host`, so they may be used only until the
    // string is moved into the Url at the end.
    std::string_view label = std::string_view(host).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) {
      return std::unexpected(std::string("the host has an empty label (or a trailing dot)"));
    }
    if (label.size() > 63) return std::unexpected(std::string("a host label is too long"));
    for (char c : label) {
      if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') {
        return std::unexpected(std::string("the host holds a character a host name cannot"));
      }
    }
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A last label that is numeric (or hexadecimal "0x...") makes a browser read the host
  // as an IPv4 address in one of its many forms; only the plain dotted quad is taken.
  const bool numeric_last =
      all_digits(last) || (last.size() >= 2 && last[0] == '0' && (last[1] == 'x'));
  // "127.1" has the numeric last label "1" but only two parts, so it is refused. "1.example" ends
  // in a label that is not numeric and stays a name.
  if (numeric_last) {
    if (!is_dotted_quad(host)) {
      return std::unexpected(std::string("an IPv4 address must be a plain dotted quad"));
    }
    url.host_kind = HostKind::Ipv4;
  } else {
    url.host_kind = HostKind::Name;
  }
  url.host = std::move(host);
  return {};
}

std::expected<void, std::string> read_ipv6(std::string_view inside, Url& url) {
  if (inside.find('%') != std::string_view::npos) {
    return std::unexpected(std::string("an IPv6 zone is not accepted"));
  }
  // inet_pton needs a terminated string, which a view into the URL is not. A zero byte cannot cut
  // the copy short, because parse_url has already refused control bytes.
  std::string text(inside);
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) {
    return std::unexpected(std::string("the IPv6 address is not valid"));
  }
  std::array<char, INET6_ADDRSTRLEN> out{};
  // Going to binary and back gives each address a single spelling: "0:0::1" and "::1" both become
  // "::1", so hosts can be compared as plain strings.
  if (inet_ntop(AF_INET6, &addr, out.data(), out.size()) == nullptr) {
    return std::unexpected(std::string("the IPv6 address is not valid"));
  }
  url.host = out.data();
  url.host_kind = HostKind::Ipv6;
  return {};
}

std::expected<void, std::string> read_port(std::string_view digits, Url& url) {
  // With five digits at most the value stays below 100000, so the arithmetic cannot overflow
  // before the range test. Leading zeros are allowed: "00080" reads as 80.
  if (!all_digits(digits) || digits.size() > 5) {
    return std::unexpected(std::string("the port is not a number from 1 to 65535"));
  }
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) {
    return std::unexpected(std::string("the port is not a number from 1 to 65535"));
  }
  url.port = static_cast<std::uint16_t>(value);
  url.explicit_port = true;
  return {};
}

std::expected<void, std::string> read_authority(std::string_view authority, Url& url) {
  // The last "@" ends the user-info: what follows is the host, whatever came before.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(std::string("the IPv6 address has no closing bracket"));
    }
    // For "[::1]:3000" the bracket closes at index 4, so three characters, "::1", are read and
    // ":3000" remains for the port.
    if (auto r = read_ipv6(authority.substr(1, close - 1), url); !r) return r;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(std::string("text after the IPv6 address"));
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // The first colon splits name from port, so "a:80:90" leaves "80:90", which read_port refuses.
    // An IPv6 address without brackets such as "::1" leaves an empty name and is refused too.
    std::size_t colon = authority.find(':');
    if (auto r = read_name(authority.substr(0, colon), url); !r) return r;
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (has_port) return read_port(port_text, url);
  url.port = default_port(url.scheme);
  return {};
}

}  // namespace

// parse_url also uses a non-zero result as the mark of a web scheme that must have "//" and a
// host, so adding a scheme here changes what it accepts.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// (Appending piece by piece: g++ 12 at -O3 sees an overlapping copy in `"x" + string`.)
std::string Url::host_text() const {
  if (host_kind != HostKind::Ipv6) return host;
  std::string out;
  out.reserve(host.size() + 2);
  out.push_back('[');
  out.append(host);
  out.push_back(']');
  return out;
}

std::string Url::authority() const {
  std::string out = host_text();
  // Port 0 means that none was written and the scheme has no default, so nothing is printed for
  // it.
  if (port != 0 && port != default_port(scheme)) {
    out.push_back(':');
    out.append(std::to_string(port));
  }
  return out;
}

std::string Url::origin() const {
  std::string out = scheme;
  out.append("://");
  out.append(authority());
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("the URL is empty"));
  if (text.size() > kMaxUrl) return std::unexpected(std::string("the URL is too long"));
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) {
      return std::unexpected(std::string("the URL holds a space, control or non-ASCII byte"));
    }
    if (c == '\\') return std::unexpected(std::string("the URL holds a backslash"));
  }
  Url url;
  std::size_t colon = text.find(':');
  // Text such as "localhost:5010" passes this test: it reads as scheme "localhost" with the opaque
  // part "5010" and an empty host.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
    return std::unexpected(std::string("the URL has no scheme"));
  }
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(std::string("the URL has no scheme"));
    }
  }
  url.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) {
    if (default_port(url.scheme) != 0) {
      return std::unexpected(std::string("a web address needs \"//\" and a host"));
    }
    url.opaque = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  // The authority ends at the first of these three characters, so an "@" or ":" further on cannot
  // affect the host or the port.
  std::size_t end = rest.find_first_of("/?#");
  if (auto r = read_authority(rest.substr(0, end), url); !r) return std::unexpected(r.error());
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) {
    tail = tail.substr(0, hash);
  }
  if (tail.empty() || tail.front() != '/') url.target.push_back('/');
  url.target.append(tail);
  return url;
}

std::expected<Url, std::string> resolve_location(const Url& base, std::string_view reference) {
  // Must be tested before the single "/", which also matches "//host/p" and would turn another
  // host into a path on the base's own host. The joined text goes through parse_url again, so a
  // redirect target meets the same rules as a first address.
  if (reference.starts_with("//")) return parse_url(base.scheme + ":" + std::string(reference));
  if (reference.starts_with("/")) return parse_url(base.origin() + std::string(reference));
  return parse_url(reference);
}

}  // namespace app_lib::capability
