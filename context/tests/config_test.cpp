// The compiled-in configuration: the exact policy texts, the per-page rule, identity,
// window, version parsing and the default icon.
#include "context/config.hpp"

#include <gtest/gtest.h>

namespace context {
namespace {

TEST(ConfigTest, PolicyTexts) {
  // The directives between connect-src and script-src, which both policies share. Whole header
  // strings are compared, so directive order, single spaces and the "; " separators are all part
  // of the check.
  const std::string common_tail =
      "default-src 'self'; font-src 'self' data: https://fonts.gstatic.com; form-action 'none'; "
      "frame-src 'none'; img-src 'self' data: blob: https: http:; media-src 'self' data: blob: "
      "https: http:; object-src 'none'; ";
  EXPECT_EQ(csp_header(production_csp()),
            "base-uri 'self'; child-src 'none'; connect-src 'self' ipc: http://ipc.localhost "
            "https: wss: http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*; " +
                common_tail +
                "script-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
                "worker-src 'self'");
  EXPECT_EQ(csp_header(development_csp()),
            "base-uri 'self'; child-src 'none'; connect-src 'self' ipc: http://ipc.localhost "
            "https: wss: http: ws:; " +
                common_tail +
                "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline' "
                "https://fonts.googleapis.com; worker-src 'self'");
  // Equal sizes make the shared index below valid for both policies.
  ASSERT_EQ(production_csp().size(), development_csp().size());
  for (std::size_t i = 0; i < production_csp().size(); ++i) {
    const auto& [name, sources] = production_csp()[i];
    EXPECT_EQ(name, development_csp()[i].first);
    // These two are the only directives allowed to differ. A new difference between development
    // and production must be added here as well as in the texts above.
    if (name != "connect-src" && name != "script-src") {
      EXPECT_EQ(sources, development_csp()[i].second) << name;
    }
  }
  EXPECT_EQ(csp_exempt_directives(), std::vector<std::string_view>{"style-src"});
}

TEST(ConfigTest, PagePolicyExtendsOnlyScriptSrc) {
  const std::vector<std::string> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  struct Case {
    std::optional<std::string> nonce;
    std::string script_src;
  };
  // The same hashes run without and with a nonce. The second row fixes the order: hashes as given,
  // then the nonce wrapped as 'nonce-n0nce'.
  for (const Case& c : {Case{std::nullopt, "'self' 'sha256-AAA=' 'sha256-BBB='"},
                        Case{"n0nce", "'self' 'sha256-AAA=' 'sha256-BBB=' 'nonce-n0nce'"}}) {
    const CspPolicy page = page_csp(hashes, c.nonce);
    // page_csp may lengthen a value but must not add, drop or move a directive; the loop compares
    // by position.
    ASSERT_EQ(page.size(), production_csp().size());
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (page[i].first == "script-src") {
        EXPECT_EQ(page[i].second, c.script_src);
      } else {
        EXPECT_EQ(page[i], production_csp()[i]);  // style-src included: exempt, unchanged
      }
    }
  }
  // With nothing to append, the page policy equals the production policy. This also shows that the
  // calls above did not alter the shared object.
  EXPECT_EQ(page_csp({}, std::nullopt), production_csp());
}

TEST(ConfigTest, AssembledConfiguration) {
  auto config = app_config();
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Tarnwick");
  EXPECT_EQ(config->version, "2.42.1");
  EXPECT_EQ(config->identifier, "co.quillory.tarnwick");
  ASSERT_EQ(config->windows.size(), 1u);
  const WindowConfig& w = config->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tarnwick");
  EXPECT_EQ(w.inner_size, (Size{1024, 768}));
  EXPECT_EQ(w.min_inner_size, (Size{480, 400}));
  EXPECT_FALSE(w.max_inner_size);
  EXPECT_EQ(config->csp, production_csp());
  EXPECT_EQ(config->dev_csp, development_csp());
  EXPECT_FALSE(config->asset_protocol_enabled);
  EXPECT_EQ(config->package.name, "Tarnwick");
  // The parsed numbers must agree with the version text checked above, so a version change touches
  // both expectations.
  EXPECT_EQ(config->package.version, (SemVer{2, 42, 1}));
  EXPECT_EQ(config->build.dev_url, "http://localhost:5010/");
  EXPECT_EQ(config->bundle.icons[2], "icons/128x128@2x.png");
}

TEST(ConfigTest, StrictVersionParse) {
  EXPECT_EQ(parse_semver("2.42.1"), (SemVer{2, 42, 1}));
  EXPECT_EQ(parse_semver("0.0.0"), (SemVer{0, 0, 0}));
  // Each text breaks one rule or more: too few or too many parts, a suffix, a leading zero, an
  // empty part, letters, a sign, or a number too large for 64 bits.
  for (const char* bad : {"2.42", "2.42.1-rc.1", "2.42.1+b", "02.1.1", "2..1", "2.42.1.0", "",
                          "a.b.c", "2.-1.1", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(ConfigTest, DefaultIconHasTransparentCorners) {
  const IconPixels& icon = default_icon();
  static_assert(sizeof(IconPixels) == 4096);
  // Four bytes per pixel, alpha last: (31,31) gives (31 * 32 + 31) * 4 + 3 = 4095, the last byte
  // of the array.
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return icon[(y * kIconSize + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  }
  // The centre lies outside all corner zones, so it must be opaque.
  EXPECT_EQ(alpha(16, 16), 0xff);
}

}  // namespace
}  // namespace context
