/*
 * Decides which addresses and file paths a call may reach. Patterns are parsed once into
 * UrlPattern objects and gathered in an HttpScope, whose check parses a request's address and
 * tests it against the allow and deny lists. FsScope instead remembers absolute paths chosen at
 * run time. Links are judged by scheme: decide_navigation keeps the program's own pages in place
 * and leaves other addresses to check_openable.
 */
#include "src/lib/capability/scope.hpp"

#include <algorithm>

#include "src/lib/capability/permissions.hpp"

namespace app_lib::capability {

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  p.text_ = std::string(text);
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected("pattern without a scheme: " + p.text_);
  p.scheme_ = std::string(text.substr(0, sep));
  std::string_view host = text.substr(sep + 3);
  if (host.starts_with("**.")) {
    p.host_rule_ = HostRule::DomainOrSubdomains;
    host.remove_prefix(3);
  } else if (host.starts_with("*.")) {
    p.host_rule_ = HostRule::Subdomains;
    host.remove_prefix(2);
  }
  std::string candidate = p.scheme_ + "://" + std::string(host);
  bool any_port = false;
  if (candidate.ends_with(":*")) {
    any_port = true;
    candidate.resize(candidate.size() - 2);
  }
  auto url = parse_url(candidate);
  // A pattern covers scheme, host and port only, so one with user-info or a path beyond "/" is an
  // error.
  if (!url || url->has_userinfo || url->target != "/") {
    return std::unexpected("pattern does not read: " + p.text_);
  }
  p.host_ = url->host;
  if (any_port) {
    p.port_rule_ = PortRule::Any;
  } else if (url->explicit_port) {
    p.port_rule_ = PortRule::Exact;
    p.port_ = url->port;
  }
  return p;
}

bool UrlPattern::matches(const Url& url) const {
  if (url.scheme != scheme_ || url.host.empty()) return false;
  bool host_ok = false;
  // With host_ "quillory.co" (11 bytes), "mail.quillory.co" has its dot at index 16 - 11 - 1 = 4
  // and counts as a subdomain; "myquillory.co" has "y" at index 1 and does not. The host kind
  // check keeps numeric addresses from matching by their ending.
  const bool sub = url.host.size() > host_.size() + 1 && url.host.ends_with(host_) &&
                   url.host[url.host.size() - host_.size() - 1] == '.' &&
                   url.host_kind == HostKind::Name;
  switch (host_rule_) {
    case HostRule::Exact:
      host_ok = url.host == host_;
      break;
    case HostRule::Subdomains:
      host_ok = sub;
      break;
    case HostRule::DomainOrSubdomains:
      host_ok = url.host == host_ || sub;
      break;
  }
  if (!host_ok) return false;
  switch (port_rule_) {
    case PortRule::Any:
      return true;
    case PortRule::Default:
      return url.port == default_port(url.scheme);
    case PortRule::Exact:
      return url.port == port_;
  }
  return false;
}

std::expected<HttpScope, std::string> HttpScope::from_patterns(
    const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  HttpScope scope;
  for (const auto& text : allow) {
    auto p = UrlPattern::parse(text);
    // One unreadable pattern fails the whole scope. Skipping it could drop a deny entry unnoticed
    // and widen what is admitted.
    if (!p) return std::unexpected(p.error());
    scope.allow_.push_back(std::move(*p));
  }
  for (const auto& text : deny) {
    auto p = UrlPattern::parse(text);
    if (!p) return std::unexpected(p.error());
    scope.deny_.push_back(std::move(*p));
  }
  return scope;
}

std::expected<void, std::string> HttpScope::allow_server(std::string_view server_url) {
  auto url = parse_url(server_url);
  if (!url) return std::unexpected("the server address does not read: " + url.error());
  if (url->has_userinfo) return std::unexpected(std::string("the server address holds user-info"));
  if (url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1")) {
    return {};  // the standard entries admit it
  }
  // The IPv6 loopback is no standard entry: plain http reaches it only at a server's own
  // host and port.
  const bool ipv6_loopback = url->scheme == "http" && url->host == "::1";
  if (url->scheme != "https" && !ipv6_loopback) {
    return std::unexpected(std::string("Server address must start with https://"));
  }
  auto p =
      UrlPattern::parse(url->scheme + "://" + url->host_text() + ":" + std::to_string(url->port));
  if (!p) return std::unexpected(p.error());
  allow_.push_back(std::move(*p));
  return {};
}

bool HttpScope::admits(const Url& url) const {
  // Tested here because UrlPattern::matches looks only at scheme, host and port and would not
  // notice user-info.
  if (url.has_userinfo) return false;
  auto hit = [&](const UrlPattern& p) { return p.matches(url); };
  // A deny entry beats any allow entry, and an empty allow list admits nothing.
  return std::any_of(allow_.begin(), allow_.end(), hit) &&
         std::none_of(deny_.begin(), deny_.end(), hit);
}

std::expected<Url, std::string> HttpScope::check(std::string_view text) const {
  auto url = parse_url(text);
  if (!url) return std::unexpected("url not allowed: " + url.error());
  if (!admits(*url)) {
    // The message names only the origin, which keeps the request's path and query out of error
    // texts.
    return std::unexpected("url not allowed on the configured scope: " + url->origin());
  }
  return url;
}

std::vector<std::string> standard_http_patterns(std::string_view mail_domain,
                                                std::string_view web_domain) {
  // "**." takes in the mail domain itself as well as its subdomains, "*." only the subdomains of
  // the web domain. The two loopback entries accept any port.
  return {"http://127.0.0.1:*", "http://localhost:*", "https://**." + std::string(mail_domain),
          "https://*." + std::string(web_domain)};
}

namespace {

std::filesystem::path normalised(const std::filesystem::path& path) {
  // Works on the text alone, so a file that does not exist yet can be compared too: "/a/b/../c"
  // becomes "/a/c".
  return path.lexically_normal();
}

}  // namespace

void FsScope::admit_chosen(const std::filesystem::path& path) {
  // A relative path is ignored without an error, since its meaning depends on the working
  // directory.
  if (!path.is_absolute()) return;
  std::lock_guard lock(mu_);
  chosen_.push_back(normalised(path));
  // The oldest choice is forgotten first and is then no longer admitted. A path chosen twice takes
  // two places.
  if (chosen_.size() > kMaxChosen) chosen_.pop_front();
}

bool FsScope::admits(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return false;
  const auto wanted = normalised(path);
  std::lock_guard lock(mu_);
  // Only the whole path counts: choosing a folder does not admit the files inside it.
  return std::find(chosen_.begin(), chosen_.end(), wanted) != chosen_.end();
}

std::expected<Url, std::string> check_openable(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::unexpected("url not allowed: " + url.error());
  const bool web = (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
  const bool contact = (url->scheme == "mailto" || url->scheme == "tel") && !url->opaque.empty() &&
                       !url->opaque.starts_with("//");
  if (!web && !contact) {
    return std::unexpected("url not allowed on the configured scope: scheme \"" + url->scheme +
                           "\"");
  }
  return url;
}

Navigation decide_navigation(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return Navigation::Refuse;
  // An address of the program's own origin that carries user-info fails this test and ends in
  // Refuse, because check_openable does not accept its scheme.
  if (!url->host.empty() && !url->has_userinfo && url->origin() == kAppOrigin) {
    return Navigation::Stay;
  }
  return check_openable(text) ? Navigation::OpenExternally : Navigation::Refuse;
}

}  // namespace app_lib::capability
