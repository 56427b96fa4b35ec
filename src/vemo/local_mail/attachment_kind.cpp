/*
 * Sorts an attachment into one of the Kind groups from its MIME type and file name.
 * settled_by_mime answers for types that name a format on their own; unsettled_kind serves the
 * rest, trying the extension through by_extension and then a few generic types. Keeping that order
 * is up to the caller, since unsettled_kind doesn't ask settled_by_mime. Both compare MIME types
 * through essence, so parameters and ASCII case don't matter. The only shared data is a constant
 * table.
 */
#include "src/vemo/local_mail/attachment_kind.hpp"

#include <algorithm>

#include "src/vemo/local_mail/text_case.hpp"

namespace vemo::local_mail::attachment_kind {
namespace {

using namespace std::string_view_literals;

bool one_of(std::string_view e, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

// Must stay an aggregate: brace initialisation then keeps the arrays behind the lists alive as
// long as kExtensions, while a constructor taking the list would leave it dangling.
struct Extensions {
  Kind kind;
  std::initializer_list<std::string_view> list;
};

// Entries are lower case and without the dot, because by_extension lower-cases the extension and
// compares it exactly.
const Extensions kExtensions[] = {
    {Kind::Pdf, {"pdf"}},
    {Kind::Image,
     {"png", "jpg", "gif", "bmp", "tif", "svg", "jpeg", "webp", "heic", "heif", "tiff", "avif"}},
    {Kind::Spreadsheet, {"xls", "ods", "csv", "tsv", "xlsx", "xlsm", "xlsb", "numbers"}},
    {Kind::Document,
     {"md", "doc", "odt", "rtf", "txt", "ppt", "pps", "odp", "key", "docx", "docm", "pptx", "ppsx",
      "epub", "pages"}},
    {Kind::Archive, {"gz", "7z", "xz", "zip", "tgz", "tar", "rar", "bz2", "zst"}},
};

}  // namespace

std::string essence(std::string_view mime) {
  std::string out(text_case::trim(mime.substr(0, mime.find(';'))));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Kind> settled_by_mime(std::optional<std::string_view> mime) {
  if (!mime) return std::nullopt;
  const std::string e = essence(*mime);
  if (e == "application/pdf") return Kind::Pdf;
  if (e.starts_with("image/")) return Kind::Image;
  if (e.find("spreadsheetml") != std::string::npos ||
      one_of(e,
             {"text/csv", "application/vnd.ms-excel", "text/tab-separated-values",
              "application/vnd.apple.numbers", "application/vnd.oasis.opendocument.spreadsheet"})) {
    return Kind::Spreadsheet;
  }
  if (e.find("wordprocessingml") != std::string::npos ||
      e.find("presentationml") != std::string::npos ||
      one_of(e, {"text/rtf", "text/markdown", "application/rtf", "application/msword",
                 "application/epub+zip", "application/vnd.apple.pages",
                 "application/vnd.ms-powerpoint", "application/vnd.apple.keynote",
                 "application/vnd.oasis.opendocument.text",
                 "application/vnd.oasis.opendocument.presentation"})) {
    return Kind::Document;
  }
  // "application/zip" is absent here, so a "report.docx" sent under that type gets Document from
  // its extension.
  if (one_of(e,
             {"application/gzip", "application/x-gzip", "application/x-tar",
              "application/x-7z-compressed", "application/x-rar-compressed", "application/vnd.rar",
              "application/x-bzip2", "application/x-xz", "application/zstd"})) {
    return Kind::Archive;
  }
  return std::nullopt;
}

std::optional<Kind> by_extension(std::string_view name) {
  const std::string_view trimmed = text_case::trim(name);
  const auto dot = trimmed.rfind('.');
  // A name that ends in its last dot has no extension. "a.tar.gz" gives "gz", and ".pdf" gives
  // "pdf".
  if (dot == std::string_view::npos || dot + 1 == trimmed.size()) return std::nullopt;
  const std::string ext = text_case::lower(trimmed.substr(dot + 1));
  for (const auto& group : kExtensions) {
    if (one_of(ext, group.list)) return group.kind;
  }
  return std::nullopt;
}

// With "image/png" and an empty name this gives Other, so settled_by_mime has to be asked first.
Kind unsettled_kind(std::optional<std::string_view> mime, std::string_view name) {
  if (auto kind = by_extension(name)) return *kind;
  if (!mime) return Kind::Other;
  const std::string e = essence(*mime);
  if (e == "application/zip" || e == "application/x-zip-compressed") return Kind::Archive;
  if (e == "text/plain") return Kind::Document;
  return Kind::Other;
}

}  // namespace vemo::local_mail::attachment_kind
