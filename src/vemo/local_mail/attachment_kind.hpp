// The kind of an attachment as the library groups files: by its MIME type where that settles
// it, else by the extension of its (opened) file name, else by a few MIME types once more.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::local_mail::attachment_kind {

enum class Kind { Pdf, Image, Document, Spreadsheet, Archive, Other };
inline constexpr std::array<std::string_view, 6> kKindNames{"pdf",         "image",   "document",
                                                            "spreadsheet", "archive", "other"};
[[nodiscard]] inline std::string_view name(Kind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// A MIME type's essence: the text before its first ";", trimmed of Unicode white space and
// lower-cased in ASCII.
[[nodiscard]] std::string essence(std::string_view mime);

// The kind a MIME type decides on its own, or nothing (also for an absent type).
[[nodiscard]] std::optional<Kind> settled_by_mime(std::optional<std::string_view> mime);

// The kind of a file name's extension (the text after its last ".", lower-cased), or nothing.
[[nodiscard]] std::optional<Kind> by_extension(std::string_view name);

// The kind of a file whose MIME type does not settle it: the extension of `name` (the empty
// name for an unreadable one) first; then "application/zip" and
// "application/x-zip-compressed" are archives and "text/plain" a document; anything else,
// or no MIME type, is other.
[[nodiscard]] Kind unsettled_kind(std::optional<std::string_view> mime, std::string_view name);

}  // namespace vemo::local_mail::attachment_kind
