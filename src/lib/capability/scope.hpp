// The scopes that bound what a plugin may touch: the HTTP client's server addresses, the
// files the user chose in a save dialog, and the URLs the opener hands to the system.
// Every decision is made on a parsed URL (url.hpp) or a normalised absolute path.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/capability/url.hpp"

namespace app_lib::capability {

// One allow or deny entry of an HTTP scope, read from its pattern text:
//   "http://localhost:*"             the host exactly, any port
//   "https://example.org"            the host exactly, the scheme's default port only
//   "https://*.example.org"          any sub-domain (not the bare domain), default port
//   "https://**.example.org"         the bare domain or any sub-domain, default port
//   "https://example.org:8443"       the host exactly, that port
// Paths and queries are never part of a pattern: every path is admitted.
class UrlPattern {
 public:
  [[nodiscard]] static std::expected<UrlPattern, std::string> parse(std::string_view text);

  [[nodiscard]] bool matches(const Url& url) const;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  enum class HostRule { Exact, Subdomains, DomainOrSubdomains };
  enum class PortRule { Any, Default, Exact };

  std::string text_;
  std::string scheme_;
  std::string host_;  // lower case; IPv6 canonical without brackets
  HostRule host_rule_ = HostRule::Exact;
  PortRule port_rule_ = PortRule::Default;
  std::uint16_t port_ = 0;
};

// The HTTP client's scope: a URL is admitted when an allow entry matches it and no deny
// entry does. A URL with user-info is never admitted (credentials travel in headers).
class HttpScope {
 public:
  HttpScope() = default;
  // Fails on the first pattern that does not read.
  [[nodiscard]] static std::expected<HttpScope, std::string> from_patterns(
      const std::vector<std::string>& allow, const std::vector<std::string>& deny = {});

  // Also admits the server address the user chose (registration or joining): https to
  // exactly its host and port, and plain http to the IPv6 loopback at exactly its port.
  // http to 127.0.0.1 or localhost is already in the standard scope. Refuses any other
  // address.
  [[nodiscard]] std::expected<void, std::string> allow_server(std::string_view server_url);

  [[nodiscard]] bool admits(const Url& url) const;
  // Reads `text` and admits it, or says why not ("... is not in the HTTP scope").
  [[nodiscard]] std::expected<Url, std::string> check(std::string_view text) const;

 private:
  std::vector<UrlPattern> allow_;
  std::vector<UrlPattern> deny_;
};

// The HTTP scope's compiled-in entries for the given mail-service and product web
// domains, in order: http to 127.0.0.1 and localhost on any port, https to the
// mail-service domain and its sub-domains, https to sub-domains of the web domain.
[[nodiscard]] std::vector<std::string> standard_http_patterns(std::string_view mail_domain,
                                                              std::string_view web_domain);

// The files the page may write: exactly the paths the user chose in a save dialog, and
// nothing else (no folder, no path below one). Thread-safe.
class FsScope {
 public:
  // Remembers a path the user chose. Only absolute paths are taken; the newest
  // kMaxChosen are kept.
  void admit_chosen(const std::filesystem::path& path);
  // True when `path`, made absolute and normalised, is one the user chose.
  [[nodiscard]] bool admits(const std::filesystem::path& path) const;

  static constexpr std::size_t kMaxChosen = 64;

 private:
  mutable std::mutex mu_;
  std::deque<std::filesystem::path> chosen_;  // guarded by mu_, normalised
};

// The opener's scope: "mailto:", "tel:", and http and https addresses with a host.
// Anything else (file:, javascript:, a custom scheme, an unreadable URL) is refused.
[[nodiscard]] std::expected<Url, std::string> check_openable(std::string_view text);

// What the window does when its page would navigate (a link click, a script, a form):
// the window never leaves the program's own origin.
enum class Navigation {
  Stay,            // a page of the program's own origin
  OpenExternally,  // what the opener admits: handed to the system's handler instead
  Refuse,          // anything else: nothing happens
};
[[nodiscard]] Navigation decide_navigation(std::string_view url);

}  // namespace app_lib::capability
