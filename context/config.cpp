/*
 * Builds the configuration from compiled-in constants. One helper makes both security policies,
 * which differ only in their connect and script sources, and each is built on first use and then
 * shared by reference. A page's policy is a copy of the production one with its script sources
 * extended, so the shared original stays unchanged. The assembly step parses the version before
 * filling anything in, and a version that fails to parse is the only error it reports.
 */
#include "context/config.hpp"

#include <algorithm>
#include <charconv>

namespace context {

namespace {

// Hosts behind the policies' sources.
constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
constexpr std::string_view kFontFileOrigin = "https://fonts.gstatic.com";
constexpr std::string_view kFontStyleOrigin = "https://fonts.googleapis.com";

CspPolicy make_policy(std::string connect_src, std::string script_src) {
  const std::string media = "'self' data: blob: https: http:";
  return {
      {"base-uri", "'self'"},
      {"child-src", "'none'"},
      {"connect-src", std::move(connect_src)},
      {"default-src", "'self'"},
      {"font-src", "'self' data: " + std::string(kFontFileOrigin)},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", media},
      {"media-src", media},
      {"object-src", "'none'"},
      {"script-src", std::move(script_src)},
      {"style-src", "'self' 'unsafe-inline' " + std::string(kFontStyleOrigin)},
      {"worker-src", "'self'"},
  };
}

// Runs at compile time. px starts zeroed, so a skipped pixel stays transparent without being
// written.
constexpr IconPixels make_icon() {
  IconPixels px{};
  constexpr int kRadius = 6;
  for (int y = 0; y < static_cast<int>(kIconSize); ++y) {
    for (int x = 0; x < static_cast<int>(kIconSize); ++x) {
      // A rounded square: pixels outside the corner arcs stay fully transparent.
      const int cx = x < kRadius ? kRadius - x : (x > 31 - kRadius ? x - (31 - kRadius) : 0);
      const int cy = y < kRadius ? kRadius - y : (y > 31 - kRadius ? y - (31 - kRadius) : 0);
      // cx and cy are distances into the corner zone, 0 outside it. Pixel (0,0) gives 36 + 36 =
      // 72, over 36, and is skipped; (2,2) gives 16 + 16 = 32 and is painted.
      if (cx * cx + cy * cy > kRadius * kRadius) continue;
      const std::size_t i = (static_cast<std::size_t>(y) * kIconSize + x) * 4;
      px[i] = 0x2f;
      px[i + 1] = 0x5d;
      px[i + 2] = 0x8a;
      px[i + 3] = 0xff;
    }
  }
  return px;
}

constexpr IconPixels kIcon = make_icon();

}  // namespace

const CspPolicy& production_csp() {
  static const CspPolicy policy = make_policy(
      "'self' ipc: " + std::string(kIpcOrigin) +
          " https: wss: http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*",
      "'self'");
  return policy;
}

const CspPolicy& development_csp() {
  static const CspPolicy policy =
      make_policy("'self' ipc: " + std::string(kIpcOrigin) + " https: wss: http: ws:",
                  "'self' 'unsafe-inline'");
  return policy;
}

const std::vector<std::string_view>& csp_exempt_directives() {
  static const std::vector<std::string_view> exempt = {"style-src"};
  return exempt;
}

std::string csp_header(const CspPolicy& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    // A directive without sources is written as its bare name, with no trailing space.
    if (!sources.empty()) {
      out += ' ';
      out += sources;
    }
  }
  return out;
}

CspPolicy page_csp(const std::vector<std::string>& script_hashes,
                   const std::optional<std::string>& nonce) {
  CspPolicy policy = production_csp();
  const auto& exempt = csp_exempt_directives();
  for (auto& [name, sources] : policy) {
    // The exempt list is consulted even for script-src, so adding that name to it would stop
    // hashes and nonce from being appended.
    if (name != "script-src" || std::ranges::find(exempt, name) != exempt.end()) continue;
    for (const auto& hash : script_hashes) {
      sources += ' ';
      sources += hash;
    }
    // The nonce follows the hashes: 'self' 'sha256-...' 'nonce-...'.
    if (nonce) sources += " 'nonce-" + *nonce + "'";
  }
  return policy;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', pos) : text.size();
    // Too few dots give npos; an empty part, as in "2..1", gives end == pos.
    if (end == std::string_view::npos || end == pos) return std::nullopt;
    const std::string_view digits = text.substr(pos, end - pos);
    // A lone "0" is valid; "02" is not.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    // The target is unsigned, so a minus sign is rejected, and a value past 64 bits comes back as
    // an error code.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    pos = end + 1;
  }
  return SemVer{parts[0], parts[1], parts[2]};
}

const IconPixels& default_icon() { return kIcon; }

std::expected<AppConfig, std::string> app_config() {
  auto version = parse_semver(kVersion);
  if (!version) return std::unexpected("invalid package version " + std::string(kVersion));
  AppConfig config;
  config.windows.push_back(WindowConfig{});
  config.csp = production_csp();
  config.dev_csp = development_csp();
  config.exempt_directives = csp_exempt_directives();
  config.package.version = *version;
  // Points at static data, so copies of the configuration share one icon and nobody frees it.
  config.default_icon = &default_icon();
  return config;
}

}  // namespace context
