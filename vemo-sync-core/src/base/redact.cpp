/*
 * Masks credentials in a URL in two passes, first the user-info and then the query, copying the
 * remaining text as it stands.
 */
#include "vemo-sync-core/src/base/redact.hpp"

namespace vemo_sync_core::redact {

namespace {

// The URL with its user-info ("user:password@" after the scheme) hidden.
std::string without_user_info(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  // Ending the authority here keeps an "@" in a path or query from being taken for user-info.
  const auto authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += "<redacted>";
  out += url.substr(authority + at);
  return out;
}

}  // namespace

std::string redacted(std::string_view input) {
  const std::string cleaned = without_user_info(input);
  const std::string_view url = cleaned;
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);

  std::string out(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1);
  // Every piece between "&"s, empty ones included, is copied or hidden on its own.
  for (bool first = true;; first = false) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!first) out += '&';
    // Splitting at the first "=" hides all of "token=a=b".
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token") {
      out += "token=<redacted>";
    } else {
      out += piece;
    }
    // Checked after copying, so a trailing "&" survives: "?token=x&" gives "?token=<redacted>&".
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace vemo_sync_core::redact
