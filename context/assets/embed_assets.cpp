// embed_assets: the build step that compiles an interface build directory into the program.
//
//   embed_assets <interface build directory> <output .cpp>
//
// Every regular file below the directory becomes one key ("/" + its relative path). Files
// with the same bytes share one brotli stream (22-bit window); the output holds the streams,
// a collision-free hash table over the keys, the SHA-256 policy source of every ".js" key
// and, per ".html" page, the policy sources of its inline scripts. The output is written
// only when it changed, so an unchanged interface rebuilds nothing.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets/key_hash.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::size_t content = 0;  // index into the distinct contents
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  std::string source = "'sha256-";
  source.append(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  source += '\'';
  return source;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The texts of a page's inline scripts (those without a src attribute), as written between
// the tags, CR LF turned into LF.
std::vector<std::string> inline_scripts(const std::string& page) {
  std::vector<std::string> out;
  const std::string low = lower(page);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after = pos + 7;
    if (after < low.size() && low[after] != '>' &&
        !std::isspace(static_cast<unsigned char>(low[after]))) {
      pos = after;
      continue;
    }
    const std::size_t open_end = low.find('>', after);
    if (open_end == std::string::npos) break;
    const std::string attrs = low.substr(after, open_end - after);
    const std::size_t close = low.find("</script", open_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t a = attrs.find("src"); a != std::string::npos; a = attrs.find("src", a + 3)) {
      const bool starts = a == 0 || std::isspace(static_cast<unsigned char>(attrs[a - 1]));
      const std::size_t e = attrs.find_first_not_of(" \t\r\n", a + 3);
      if (starts && e != std::string::npos && attrs[e] == '=') has_src = true;
    }
    if (!has_src) {
      std::string text = page.substr(open_end + 1, close - open_end - 1);
      std::string norm;
      norm.reserve(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        norm += text[i];
      }
      out.push_back(std::move(norm));
    }
    pos = close + 8;
  }
  return out;
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <interface build directory> <output .cpp>\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::fprintf(stderr, "embed_assets: %s is not a directory\n", argv[1]);
    return 1;
  }

  std::vector<std::string> contents;  // distinct file bytes
  std::map<std::string, std::size_t> by_bytes;
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string key = "/";
    key += fs::relative(it->path(), root).generic_string();
    std::string bytes = read_all(it->path());
    auto [slot, fresh] = by_bytes.try_emplace(bytes, contents.size());
    if (fresh) contents.push_back(std::move(bytes));
    files.push_back(File{std::move(key), slot->second});
  }
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot read %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::ranges::sort(files, {}, &File::key);

  // A table twice the key count (a power of two) and the first seed that puts every key in
  // a slot of its own.
  std::size_t slots = 8;
  while (slots < files.size() * 2) slots *= 2;
  std::uint64_t seed = 0;
  std::vector<int> table;
  for (;; ++seed) {
    table.assign(slots, -1);
    bool clash = false;
    for (std::size_t i = 0; i < files.size() && !clash; ++i) {
      const std::size_t s = context::assets::key_hash(files[i].key, seed) & (slots - 1);
      if (table[s] >= 0) clash = true;
      table[s] = static_cast<int>(i);
    }
    if (!clash) break;
  }

  std::ostringstream out;
  out << "// Generated by embed_assets from the interface build directory. Do not edit.\n"
         "#include \"context/assets/table.hpp\"\n\n"
         "namespace context::assets::generated {\nnamespace {\n\n";
  std::vector<std::size_t> compressed_size(contents.size());
  for (std::size_t c = 0; c < contents.size(); ++c) {
    const std::string stream = compress(contents[c]);
    if (stream.empty()) {
      std::fprintf(stderr, "embed_assets: brotli failed\n");
      return 1;
    }
    compressed_size[c] = stream.size();
    out << "alignas(8) constexpr unsigned char kStream" << c << "[] = {\n";
    write_bytes(out, stream);
    out << "};\n";
  }
  out << "\n}  // namespace\n\n";
  out << "extern const Entry kEntries[] = {\n";
  for (const File& f : files) {
    out << "    {" << c_string(f.key) << ", " << f.key.size() << ", kStream" << f.content << ", "
        << compressed_size[f.content] << ", " << contents[f.content].size() << "},\n";
  }
  if (files.empty()) out << "    {nullptr, 0, nullptr, 0, 0},\n";
  out << "};\nextern const std::size_t kEntryCount = " << files.size() << ";\n";
  out << "extern const std::uint64_t kHashSeed = " << seed << "u;\n";
  out << "extern const std::int32_t kSlots[] = {";
  for (std::size_t s = 0; s < table.size(); ++s)
    out << (s % 16 == 0 ? "\n    " : " ") << table[s] << ',';
  out << "\n};\nextern const std::size_t kSlotCount = " << table.size() << ";\n\n";

  out << "extern const char* const kScriptHashes[] = {\n";
  std::size_t scripts = 0;
  for (const File& f : files) {
    if (f.key.ends_with(".js")) {
      out << "    " << c_string(sha256_source(contents[f.content])) << ",\n";
      ++scripts;
    }
  }
  if (scripts == 0) out << "    nullptr,\n";
  out << "};\nextern const std::size_t kScriptHashCount = " << scripts << ";\n\n";

  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const File& f : files) {
    if (!f.key.ends_with(".html")) continue;
    std::vector<std::string> hashes;
    for (const std::string& script : inline_scripts(contents[f.content]))
      hashes.push_back(sha256_source(script));
    if (!hashes.empty()) pages.emplace_back(f.key, std::move(hashes));
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out << "constexpr const char* kPage" << p << "[] = {";
    for (const auto& h : pages[p].second) out << c_string(h) << ", ";
    out << "};\n";
  }
  out << "extern const PageHashes kPageHashes[] = {\n";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out << "    {" << c_string(pages[p].first) << ", kPage" << p << ", " << pages[p].second.size()
        << "},\n";
  }
  if (pages.empty()) out << "    {nullptr, nullptr, 0},\n";
  out << "};\nextern const std::size_t kPageCount = " << pages.size() << ";\n\n"
      << "}  // namespace context::assets::generated\n";

  const std::string text = out.str();
  const fs::path target = argv[2];
  if (fs::exists(target, ec) && read_all(target) == text) return 0;
  fs::create_directories(target.parent_path(), ec);
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) {
    std::fprintf(stderr, "embed_assets: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
