// The embedded interface files against the directory they were built from.
#include "context/assets/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace context::assets;

namespace {

// The tree is read when the tests run, so this directory must still hold the build that was
// embedded.
const fs::path kDir = TARNWICK_INTERFACE_DIR;

// Binary mode keeps the bytes exact, as the results are compared and hashed. A file that can't be
// opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Every file of the interface build by key.
std::map<std::string, std::string> input_files() {
  // The map sorts by key, and the policy test relies on that order when it lists the expected
  // hashes.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(kDir)) {
    if (!e.is_regular_file()) continue;
    // Keys are absolute with forward slashes on every platform: env.js in the subdirectory _app
    // becomes "/_app/env.js".
    std::string key = "/";
    key += fs::relative(e.path(), kDir).generic_string();
    files[key] = read_file(e.path());
  }
  return files;
}

// Gives a policy source such as 'sha256-...', quotes included. The 32 digest bytes encode to 44
// base64 characters, and EVP_EncodeBlock also writes a terminating zero, so 64 bytes are enough;
// its return value leaves that zero out.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int len = EVP_EncodeBlock(b64, d, static_cast<int>(n));
  std::string source = "'sha256-";
  source.append(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len));
  return source + "'";
}

// Returns the text between the name and the next semicolon: "script-src 'self'; style-src x" gives
// "'self'" for script-src. For the last directive find returns npos, and substr cuts the oversized
// count at the end of the string. An absent name gives an empty string.
std::string directive(const std::string& csp, const std::string& name) {
  const std::size_t at = csp.find(name + " ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 1;
  return csp.substr(start, csp.find(';', start) - start);
}

}  // namespace

TEST(EmbeddedFiles, TableHoldsEveryFileOnceByContent) {
  const auto files = input_files();
  ASSERT_FALSE(files.empty());
  std::set<std::string> keys;
  // Maps each distinct content to the first stream seen for it; try_emplace leaves that pointer in
  // place when a later key has the same bytes.
  std::map<std::string, const unsigned char*> stream_of_bytes;
  for (const Entry& e : entries()) {
    keys.insert(e.key);
    ASSERT_TRUE(files.contains(e.key)) << e.key;
    auto bytes = get(e.key);
    ASSERT_TRUE(bytes) << e.key;
    EXPECT_EQ(text(*bytes), files.at(e.key)) << e.key;
    // Keys with the same bytes point at one stream; different bytes at different ones.
    auto [it, fresh] = stream_of_bytes.try_emplace(files.at(e.key), e.stream);
    EXPECT_EQ(it->second, e.stream) << e.key;
  }
  // Each entry's key was found among the files above, so equal sizes mean that no file is absent
  // from the table.
  EXPECT_EQ(keys.size(), files.size());
  std::set<const unsigned char*> streams;
  for (const Entry& e : entries()) streams.insert(e.stream);
  // If two different contents shared a stream, this set would be the smaller one.
  EXPECT_EQ(streams.size(), stream_of_bytes.size());
  EXPECT_LT(streams.size(), files.size()) << "the fixture holds duplicate files";

  // Lookup is exact: letter case counts and the leading slash is required.
  EXPECT_EQ(find("/INDEX.HTML"), nullptr);
  EXPECT_EQ(find("index.html"), nullptr);
  EXPECT_FALSE(get("/no-such-file.js"));
}

TEST(EmbeddedFiles, EveryStreamDeclaresA22BitWindowAndDecodesWithTheBrotliTool) {
  const auto files = input_files();
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path tmp = fs::temp_directory_path() / ("assets_test_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  int n = 0;
  for (const Entry& e : entries()) {
    // Must hold before the next check, which reads the first byte.
    ASSERT_GT(e.stream_size, 0u);
    // WBITS sits in the stream's first bits: 1, then 101 for a window of 2^22 - 16 bytes.
    EXPECT_EQ(e.stream[0] & 0x0f, 0x0b) << e.key;
    const fs::path in = tmp / (std::to_string(n) + ".br"), out = tmp / (std::to_string(n) + ".out");
    ++n;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(e.stream),
               static_cast<std::streamsize>(e.stream_size));
    const std::string cmd = "brotli -d -f -o '" + out.string() + "' '" + in.string() + "'";
    // Decoding with the separate command-line tool checks the streams without relying on the
    // decoder behind get(). The brotli program must be on the path.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << e.key;
    EXPECT_EQ(read_file(out), files.at(e.key)) << e.key;
  }
  fs::remove_all(tmp);
}

TEST(EmbeddedFiles, PolicyHashesCoverEveryScriptFileThenThePagesInlineScripts) {
  const auto files = input_files();
  // Filled in key order. The comparisons below are ordered, so page_hashes must list the script
  // files in that order too.
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js")) expected.push_back(sha256_source(bytes));
  }
  ASSERT_GE(expected.size(), 2u);
  // A key that is not a page gets the script file hashes and nothing more.
  EXPECT_EQ(page_hashes("/_app/env.js"), expected);
  const auto page = page_hashes("/index.html");
  // Also guards the std::equal below, which reads as many elements from page as expected holds.
  ASSERT_EQ(page.size(), expected.size() + 2) << "the entry page has two inline scripts";
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), page.begin()));
  // For the inline scripts only the form is checked: 8 characters of prefix, 44 of base64 and the
  // closing quote make 53.
  for (std::size_t i = expected.size(); i < page.size(); ++i) {
    EXPECT_EQ(page[i].size(), 53u);
    EXPECT_TRUE(page[i].starts_with("'sha256-")) << page[i];
  }
}

TEST(EmbeddedFiles, ServeResolvesRoutesFilesAndPolicy) {
  const auto files = input_files();
  // Rebuilds the script-src value the entry page should carry: 'self', then each hash after one
  // space, in the order page_hashes gives.
  const std::string policy_sources = [&] {
    std::string s = "'self'";
    for (const auto& h : page_hashes("/index.html")) s += " " + h;
    return s;
  }();
  struct Case {
    std::string target;
    std::string key;
    std::string type;
  };
  // Queries and fragments are dropped, percent escapes are decoded (%2E finds the file with a
  // dot), and a path that names no file gets the entry page, even for a missing script or for
  // escapes that are not valid UTF-8.
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/settings/", "/index.html", "text/html; charset=utf-8"},
      {"/index", "/index.html", "text/html; charset=utf-8"},
      {"/index.html?x=1#top", "/index.html", "text/html; charset=utf-8"},
      {"/mail/archive/0b6f8a53-3d1e-4c8a-9f0e-2a7c1d5e9b41?x#y", "/index.html",
       "text/html; charset=utf-8"},
      {"/mail/tag/two%20words", "/index.html", "text/html; charset=utf-8"},
      {"/mail/tag/%ff%fe", "/index.html", "text/html; charset=utf-8"},
      {"/_app/immutable/chunks/missing.js", "/index.html", "text/html; charset=utf-8"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      {"/_app/env.js", "/_app/env.js", "text/javascript; charset=utf-8"},
      {"/_app/immutable/assets/app.css", "/_app/immutable/assets/app.css",
       "text/css; charset=utf-8"},
      {"/logo-sq.png", "/logo-sq.png", "image/png"},
      {"/img/pattern%2Epng", "/img/pattern.png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Rows naming files of the project's fixture are left out for another interface build.
    if (!files.contains(c.key)) continue;
    auto served = serve(c.target);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->allow_origin, "tarnwick://localhost");
    // Only pages carry a policy; for other files the optional must be empty.
    if (c.key.ends_with(".html")) {
      ASSERT_TRUE(served->csp);
      EXPECT_EQ(directive(*served->csp, "script-src"), policy_sources);
      EXPECT_EQ(directive(*served->csp, "style-src"),
                "'self' 'unsafe-inline' https://fonts.googleapis.com");
      EXPECT_EQ(text(served->body), files.at(c.key))
          << "a page without placeholders is sent as built";
    } else {
      EXPECT_FALSE(served->csp);
      EXPECT_EQ(text(served->body), files.at(c.key));
    }
  }
  EXPECT_EQ(serve("/logo.png")->body, serve("/favicon.png")->body);
}

TEST(EmbeddedFiles, EachNoncePlaceholderGetsItsOwnNumberInPageAndPolicy) {
  const std::string p(kScriptNoncePlaceholder);
  const std::string html =
      "<script nonce=\"" + p + "\">a()</script><script nonce=\"" + p + "\">b()</script>";
  // The generator increments before returning, so the two placeholders get 42 and 43 in page
  // order. Fixed numbers make the exact texts below possible.
  std::uint64_t next = 41;
  const std::vector<std::string> hashes = {"'sha256-AAAA'"};
  const Page page = rewrite_page(html, hashes, [&] { return ++next; });
  EXPECT_EQ(page.html, "<script nonce=\"42\">a()</script><script nonce=\"43\">b()</script>");
  // Nonces come after 'self' and before the hashes, in the order of their placeholders.
  EXPECT_EQ(directive(page.csp, "script-src"), "'self' 'nonce-42' 'nonce-43' 'sha256-AAAA'");

  // Real nonces differ between requests and within one.
  const Page a = rewrite_page(html, hashes, system_nonce);
  const Page b = rewrite_page(html, hashes, system_nonce);
  EXPECT_NE(a.html, b.html);
  EXPECT_EQ(a.html.find(p), std::string::npos);

  // Neither placeholder nor hash: the policy goes out as configured.
  const Page plain = rewrite_page("<p>no scripts</p>", {}, system_nonce);
  EXPECT_EQ(directive(plain.csp, "script-src"), "'self'");
}
