#include "vemo-sync-core/src/base/redact.hpp"

namespace vemo_sync_core::redact {

std::string redacted(std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);

  std::string out(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1);
  // Every piece between "&"s, empty ones included, is copied or hidden on its own.
  for (bool first = true;; first = false) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!first) out += '&';
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token") {
      out += "token=<redacted>";
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace vemo_sync_core::redact
