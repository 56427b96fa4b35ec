// A strict URL reader for permission decisions. Scopes are matched on what this reader
// yields (scheme, host, port), never on the URL's text, and the HTTP client connects to
// exactly what it yields, so the address that was checked is the address that is used.
//
// It refuses what could be read two ways: bytes outside printable ASCII, a backslash, a
// percent-encoded or empty host label (which also refuses a trailing dot), a host that
// looks numeric but is not a plain dotted quad ("0x7f.1", "2130706433"), an IPv6 zone,
// an empty or zero port. User-info ("user@") is read off so that the real host is found.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app_lib::capability {

enum class HostKind { None, Name, Ipv4, Ipv6 };

struct Url {
  std::string scheme;  // lower case, without ":"
  // Lower case. IPv6 in its canonical text form, without brackets. Empty when the URL
  // has no authority (mailto:, tel:).
  std::string host;
  HostKind host_kind = HostKind::None;
  std::uint16_t port = 0;      // the explicit port, else the scheme's default (0: none)
  bool explicit_port = false;  // the URL wrote a port
  bool has_userinfo = false;   // the authority carried "user@" or "user:pass@"
  std::string target;          // path and query, at least "/" (authority URLs only)
  std::string opaque;          // everything after "scheme:" for URLs without authority

  // "[::1]" for IPv6, the host otherwise.
  [[nodiscard]] std::string host_text() const;
  // host_text(), with ":port" unless the port is the scheme's default (a Host header).
  [[nodiscard]] std::string authority() const;
  // "scheme://authority" (no user-info, path or fragment).
  [[nodiscard]] std::string origin() const;
};

// The default port of http, https, ws and wss; 0 for any other scheme.
[[nodiscard]] std::uint16_t default_port(std::string_view scheme);

// Reads an absolute URL. The fragment is dropped. The error says what was refused.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view text);

// `reference` read against `base` as a redirect's Location: an absolute URL, a
// scheme-relative "//host/..." or an absolute path "/...". Other relative forms are
// refused (servers send absolute locations; guessing a relative merge gains nothing).
[[nodiscard]] std::expected<Url, std::string> resolve_location(const Url& base,
                                                               std::string_view reference);

}  // namespace app_lib::capability
