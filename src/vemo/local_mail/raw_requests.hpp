// Reading the attachment commands' requests and writing their binary replies. A file travels
// as the raw request body with its small values in request headers; a reply that carries
// fields and bytes together is one frame:
//   N (4 bytes, big-endian) ‖ N bytes of compact JSON ‖ the raw bytes to the end.
// The refusals here are plain texts that the interface receives as they stand, without an
// error-kind prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "src/lib/request.hpp"

namespace vemo::local_mail::commands {

using ByteView = std::span<const std::uint8_t>;

// The body and one header of a raw-body request. The body is a view into the request, so
// a file is never copied to be read; it stays valid while the request lives.
struct RawRequest {
  ByteView body;
  std::string header;
};

// The raw body and the header's value; a JSON body (any JSON value) is refused with
// "expected the file's bytes", then the header is read as `request_header` reads it.
[[nodiscard]] std::expected<RawRequest, std::string> raw_request(const app_lib::Request& request,
                                                                 std::string_view header);

// A header's value, its name matched without regard to case. Accepted when every byte is a
// tab or printable ASCII (0x20..0x7E), the empty value included; an absent header or one
// holding any other byte is refused with "missing " and the header's name.
[[nodiscard]] std::expected<std::string, std::string> request_header(
    const app_lib::Request& request, std::string_view header);

// A file name sent as UTF-8 in standard base64 with canonical padding. Anything else
// (unpadded, surplus padding, foreign characters, non-zero trailing bits, bytes that are
// not UTF-8) is refused with "a name that isn't UTF-8 in base64". The empty text is the
// empty name.
[[nodiscard]] std::expected<std::string, std::string> utf8_base64(std::string_view text);

// The size of the frame around `json_size` bytes of fields and `bytes` raw bytes.
[[nodiscard]] constexpr std::size_t frame_size(std::size_t json_size, std::size_t bytes) {
  return 4 + json_size + bytes;
}

// Writes the frame's length prefix and fields into the first 4 + fields.size() bytes of
// `out`, which holds frame_size(fields.size(), ...) bytes; the caller fills the rest. An
// over-long fields text (beyond 4 GiB) is refused.
[[nodiscard]] std::expected<void, std::string> write_frame_head(std::string_view fields,
                                                                std::span<std::uint8_t> out);

// The whole frame in one buffer of its exact final size.
[[nodiscard]] std::expected<app_lib::Bytes, std::string> fields_then_bytes(std::string_view fields,
                                                                           ByteView bytes);

}  // namespace vemo::local_mail::commands
