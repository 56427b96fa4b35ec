/*
 * Answers requests for interface files from a read-only table of brotli streams generated at build
 * time. A request target is cut and decoded to a path, tried as a few candidate keys, and the
 * first key found is expanded and given a content type. HTML takes one more step: its nonce
 * placeholders become fresh numbers, and those numbers go into the policy returned with it, so the
 * text and policy of one response belong together. Nothing is kept between calls.
 */
#include "context/assets/assets.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context/assets/key_hash.hpp"
#include "context/config.hpp"

namespace context::assets {

namespace {

// Gives -1 for a non-hex character, so callers must test the result before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // Bounds for the second byte only. They shut out overlong forms (after E0 and F0), surrogates
  // (after ED) and code points above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a truncated
  // sequence.
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xbf) return 0;
  }
  return n;
}

// Percent-decodes `path`; bytes that do not form UTF-8 become U+FFFD.
std::string decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape needs two hex digits after the percent sign: "%2F" gives 2 * 16 + 15 = 47, a
    // slash, while "%4" at the end or "%zz" stays as written.
    if (path[i] == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 &&
        hex_digit(path[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
      i += 2;
    } else {
      bytes += path[i];
    }
  }
  // UTF-8 is checked in a second pass because one character may span several escapes, as in
  // "%C3%A9".
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Skips a single byte, so the bytes E2 82 41 become two U+FFFD and then "A".
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

bool has_source(std::string_view sources, std::string_view source) {
  std::size_t pos = 0;
  while (pos <= sources.size()) {
    // Clamping npos to the size makes the last word end at the end of the list; pos then passes
    // the size and the loop stops.
    const std::size_t end = std::min(sources.find(' ', pos), sources.size());
    if (sources.substr(pos, end - pos) == source) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::span<const Entry> entries() { return {generated::kEntries, generated::kEntryCount}; }

const Entry* find(std::string_view key) {
  if (generated::kEntryCount == 0) return nullptr;
  // The mask replaces a modulo because the slot count is a power of two. The build step places
  // keys with the same key_hash and seed, so a change to the hash needs a regenerated table.
  const std::size_t slot = key_hash(key, generated::kHashSeed) & (generated::kSlotCount - 1);
  const std::int32_t index = generated::kSlots[slot];
  if (index < 0) return nullptr;
  const Entry& entry = generated::kEntries[index];
  // An unknown key can land on an occupied slot, so the full key decides.
  return key == std::string_view(entry.key, entry.key_size) ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> get(std::string_view key) {
  const Entry* entry = find(key);
  if (!entry) return std::nullopt;
  std::vector<std::uint8_t> out(entry->size);
  // Passed in as the buffer's capacity and overwritten with the decoded length, which is how a
  // short result is noticed.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(entry->stream_size, entry->stream, &size, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> page_hashes(std::string_view key) {
  std::vector<std::string> out(generated::kScriptHashes,
                               generated::kScriptHashes + generated::kScriptHashCount);
  for (std::size_t p = 0; p < generated::kPageCount; ++p) {
    const PageHashes& page = generated::kPageHashes[p];
    if (key == page.page) out.insert(out.end(), page.hashes, page.hashes + page.count);
  }
  return out;
}

std::uint64_t system_nonce() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    // May deliver fewer bytes than asked for, so the loop continues at the first unfilled byte.
    const ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // The entropy source is gone: no nonce can be trusted, and serving a page with a
      // guessable one would undo the policy.
      std::abort();
    }
  }
  return value;
}

Page rewrite_page(std::string_view html, std::span<const std::string> hashes,
                  const NonceSource& nonces) {
  Page page;
  std::vector<std::string> numbers;
  page.html.reserve(html.size());
  std::size_t pos = 0;
  for (std::size_t at; (at = html.find(kScriptNoncePlaceholder, pos)) != std::string_view::npos;) {
    page.html.append(html, pos, at - pos);
    numbers.push_back(std::to_string(nonces()));
    page.html += numbers.back();
    pos = at + kScriptNoncePlaceholder.size();
  }
  page.html.append(html, pos);

  // A copy for this response; the loop below edits it in place through references.
  CspPolicy policy = production_csp();
  const auto& exempt = csp_exempt_directives();
  for (auto& [name, sources] : policy) {
    if (name != "script-src" || std::ranges::find(exempt, name) != exempt.end()) continue;
    // With nothing to admit, the configured sources stay untouched and 'self' is not added.
    if (numbers.empty() && hashes.empty()) continue;
    const auto add = [&sources](std::string_view source) {
      if (!sources.empty()) sources += ' ';
      sources += source;
    };
    // An empty list and the nonce 42 give "'self' 'nonce-42'", followed by the hashes.
    if (!has_source(sources, "'self'")) add("'self'");
    for (const auto& n : numbers) add("'nonce-" + n + "'");
    for (const auto& h : hashes) add(h);
  }
  page.csp = csp_header(policy);
  return page;
}

std::string_view content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<Served> serve(std::string_view target, const NonceSource& nonces) {
  // The query is cut before decoding, so an encoded "%3F" remains part of the path.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = decode_path(raw);
  if (path.empty()) {
    path = "/index.html";
  } else if (path.front() != '/') {
    path.insert(path.begin(), '/');
  }
  const Entry* entry = nullptr;
  // For "/mail/" this tries "/mail", "/mail.html", "/mail/index.html" and "/index.html", in that
  // order.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if ((entry = find(candidate))) break;
  }
  if (!entry) return std::nullopt;
  auto bytes = get(entry->key);
  if (!bytes) return std::nullopt;

  Served served;
  // The matched key, not the requested path, decides the type, so a route answered by the entry
  // page is sent as HTML.
  served.key = entry->key;
  served.content_type = std::string(content_type(served.key));
  served.allow_origin = std::string(kAppOrigin);
  if (served.key.ends_with(".html")) {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    Page page = rewrite_page(text, page_hashes(served.key), nonces);
    served.body.assign(page.html.begin(), page.html.end());
    served.csp = std::move(page.csp);
  } else {
    served.body = std::move(*bytes);
  }
  return served;
}

}  // namespace context::assets
