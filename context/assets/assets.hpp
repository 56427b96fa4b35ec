// The interface files compiled into the program, and how the app scheme serves them.
//
//   auto served = context::assets::serve("/mail/archive/3f2a...?x=1");
//   // served->key == "/index.html", served->csp holds the page's policy
//
// The table is read-only data made at build time; any thread may read it. Files stay
// compressed until asked for, and each request expands its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets/table.hpp"

namespace context::assets {

// The origin the window's pages are served at.
inline constexpr std::string_view kAppScheme = "tarnwick";
inline constexpr std::string_view kAppOrigin = "tarnwick://localhost";
// Written in a page where a script's nonce belongs; every occurrence becomes a fresh number
// that the page's policy admits.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TARNWICK_SCRIPT_NONCE__";

// Every entry, sorted by key.
[[nodiscard]] std::span<const Entry> entries();
// The entry of exactly this key ("/index.html"), or nullptr.
[[nodiscard]] const Entry* find(std::string_view key);
// The key's expanded bytes, or nothing for an unknown key (or a stream that fails to expand).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key);
// The script sources a page's policy admits: every ".js" file's hash in key order, then the
// page's own inline-script hashes (none for a key without inline scripts).
[[nodiscard]] std::vector<std::string> page_hashes(std::string_view key);

// A random 64-bit number for one nonce.
using NonceSource = std::function<std::uint64_t()>;
// 8 bytes from the system's entropy source.
[[nodiscard]] std::uint64_t system_nonce();

struct Page {
  std::string html;
  std::string csp;  // the "Content-Security-Policy" value
};
// A page's text with each nonce placeholder replaced by a fresh number, and the production
// policy whose script-src admits those nonces and `hashes` (with 'self' added when missing).
// The exempt directives (style-src) are sent as configured.
[[nodiscard]] Page rewrite_page(std::string_view html, std::span<const std::string> hashes,
                                const NonceSource& nonces);

struct Served {
  std::string key;  // the entry that answered
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // pages only
  std::string allow_origin;        // "Access-Control-Allow-Origin", on every response
};
// Answers a request target (a path, with any query or fragment): the file itself, then
// with ".html", then with "/index.html", then the entry page, so every route of the
// interface opens the entry page. Nothing only when the table has no entry page.
[[nodiscard]] std::optional<Served> serve(std::string_view target,
                                          const NonceSource& nonces = system_nonce);

// The content type a key is sent with, by its extension.
[[nodiscard]] std::string_view content_type(std::string_view key);

}  // namespace context::assets
