// The application's configuration, compiled in: identity, the one window, the content
// security policies, build and packaging settings, package information and the default
// window icon. Nothing here is read from a file, an option or the environment, and
// nothing changes it after start-up.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/product.hpp"

namespace context {

inline constexpr std::string_view kProductName = "Tarnwick";
inline constexpr std::string_view kVersion = "2.42.1";

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The one window. Settings not listed keep the shell's defaults (resizable, decorated,
// visible, created at start-up, placed by the system, following the system theme).
struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";  // served from the embedded interface files
  std::string_view title = kProductName;
  Size inner_size{1024, 768};
  std::optional<Size> min_inner_size = Size{480, 400};
  std::optional<Size> max_inner_size;  // none
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool center = false;
  bool fullscreen = false;
  bool transparent = false;
  bool always_on_top = false;
};

// A content security policy: directive name and its sources separated by single spaces,
// in insertion order (the order carries no meaning to a browser).
using CspPolicy = std::vector<std::pair<std::string, std::string>>;

// The policy sent with every page served from the embedded interface files. Plain HTTP
// and plain WebSocket reach only loopback servers (and, for HTTP, the shell's IPC host).
[[nodiscard]] const CspPolicy& production_csp();
// The policy of development builds served from the development server. The shipped
// program carries it as data and never applies it.
[[nodiscard]] const CspPolicy& development_csp();
// The directives the shell leaves exactly as configured when it serves a page.
[[nodiscard]] const std::vector<std::string_view>& csp_exempt_directives();

// "name sources; name sources; ..." in the policy's order.
[[nodiscard]] std::string csp_header(const CspPolicy& policy);

// The policy of one served page: the production policy with the page's recorded script
// hashes (and, when the page carries the nonce placeholder, `nonce` as 'nonce-...')
// appended to "script-src". Exempt directives ("style-src") get nothing added.
[[nodiscard]] CspPolicy page_csp(const std::vector<std::string>& script_hashes,
                                 const std::optional<std::string>& nonce);

struct BuildConfig {
  std::string_view dev_url = "http://localhost:5010/";  // development builds only
  std::string_view frontend_dist = "../build";
};

struct BundleConfig {
  std::array<std::string_view, 5> icons = {"icons/32x32.png", "icons/128x128.png",
                                           "icons/128x128@2x.png", "icons/icon.icns",
                                           "icons/icon.ico"};
  std::string_view macos_minimum_system_version = "10.13";
  std::string_view ios_minimum_system_version = "14.0";
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemVer&) const = default;
};

// A strict MAJOR.MINOR.PATCH with no pre-release or build part and no leading zeros.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string_view name = kProductName;
  SemVer version;
  std::string_view authors = "you";
  std::string_view description = "A Tarnwick desktop application";
  std::string_view crate_name = "app";
};

inline constexpr std::uint32_t kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA, row by row

// The whole configuration the shell receives. Plugins get no settings of their own.
struct AppConfig {
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  std::string_view identifier = kIdentifier;
  std::vector<WindowConfig> windows;
  CspPolicy csp;
  CspPolicy dev_csp;
  std::vector<std::string_view> exempt_directives;
  bool asset_protocol_enabled = false;
  BuildConfig build;
  BundleConfig bundle;
  PackageInfo package;
  const IconPixels* default_icon = nullptr;
};

// The default window icon: 32 x 32 RGBA with fully transparent corners.
[[nodiscard]] const IconPixels& default_icon();

// Assembles the configuration from the constants above. The version goes through the
// strict parser; its failure (never with the values above) is the error.
[[nodiscard]] std::expected<AppConfig, std::string> app_config();

}  // namespace context
