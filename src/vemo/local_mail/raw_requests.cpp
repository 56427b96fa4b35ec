/*
 * Checks and unpacks requests whose body is raw bytes, and packs fields and bytes into one binary
 * reply. On the way in, the payload must hold bytes before the header is looked at, and a name
 * sent in base64 is decoded in a separate step. On the way out, the head is written first and the
 * raw bytes are copied in right behind it.
 */
#include "src/vemo/local_mail/raw_requests.hpp"

#include <cstring>
#include <limits>
#include <variant>

#include "vemo-client/src/crypto.hpp"

namespace vemo::local_mail::commands {

std::expected<RawRequest, std::string> raw_request(const app_lib::Request& request,
                                                   std::string_view header) {
  const auto* body = std::get_if<app_lib::Bytes>(&request.payload);
  if (body == nullptr) return std::unexpected(std::string("expected the file's bytes"));
  auto value = request_header(request, header);
  if (!value) return std::unexpected(std::move(value.error()));
  return RawRequest{ByteView(body->data(), body->size()), std::move(*value)};
}

std::expected<std::string, std::string> request_header(const app_lib::Request& request,
                                                       std::string_view header) {
  const std::string* value = request.headers.get(header);
  bool ok = value != nullptr;
  if (ok) {
    for (unsigned char c : *value) {
      if (c != 0x09 && (c < 0x20 || c > 0x7E)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) return std::unexpected("missing " + std::string(header));
  return *value;
}

std::expected<std::string, std::string> utf8_base64(std::string_view text) {
  auto refused = [] { return std::unexpected(std::string("a name that isn't UTF-8 in base64")); };
  // Empty text is answered before the decoder sees it, so this result doesn't depend on how the
  // decoder treats empty input.
  if (text.empty()) return std::string();
  auto bytes = vemo_client::crypto::b64_decode(text);  // canonical standard base64 only
  if (!bytes || !vemo_client::crypto::is_valid_utf8(*bytes)) return refused();
  return std::string(bytes->begin(), bytes->end());
}

std::expected<void, std::string> write_frame_head(std::string_view fields,
                                                  std::span<std::uint8_t> out) {
  // The length must fit the four-byte prefix, and both checks come before the first write, so a
  // refusal leaves `out` untouched.
  if (fields.size() > std::numeric_limits<std::uint32_t>::max() || out.size() < 4 + fields.size()) {
    return std::unexpected(std::string("the reply's fields are too long"));
  }
  // The highest byte goes first: 300 bytes of fields give the prefix 0, 0, 1, 44.
  const auto n = static_cast<std::uint32_t>(fields.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!fields.empty()) std::memcpy(out.data() + 4, fields.data(), fields.size());
  return {};
}

std::expected<app_lib::Bytes, std::string> fields_then_bytes(std::string_view fields,
                                                             ByteView bytes) {
  // With 10 bytes of fields and 100 raw bytes the buffer has 114 bytes, and the raw part starts at
  // offset 14.
  app_lib::Bytes out(frame_size(fields.size(), bytes.size()));
  if (auto head = write_frame_head(fields, out); !head) return std::unexpected(head.error());
  if (!bytes.empty()) std::memcpy(out.data() + 4 + fields.size(), bytes.data(), bytes.size());
  return out;
}

}  // namespace vemo::local_mail::commands
