#include "src/vemo/sealed_field.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vemo-client/src/crypto.hpp"

namespace vemo::sealed_field {
namespace client_crypto = vemo_client::crypto;

namespace {

constexpr std::uint8_t kSealedVersion = 0x03;
constexpr std::size_t kHeaderSize = 5;  // version byte and key version
constexpr std::size_t kFieldOffset = kHeaderSize + mail_crypto::kWrappedKeySize;         // 110
constexpr std::size_t kSmallestSealed = kFieldOffset + mail_crypto::kFieldOverhead - 1;  // 150
constexpr std::size_t kFieldNonceSize = 24;

std::unexpected<AppError> crypto_error(std::string text) {
  return app_fail(AppError::crypto(std::move(text)));
}

// The decoding tables: for the character at position k of a group of four, its six bits
// already shifted into their place of the group's 24, or kNotBase64 for a character outside
// the alphabet. A group's value is the OR of its four entries, so one test of the high bit
// over every group's value finds any bad character.
constexpr std::uint32_t kNotBase64 = 0x80000000u;

using Base64Table = std::array<std::uint32_t, 256>;

constexpr std::array<Base64Table, 4> base64_tables() {
  std::array<Base64Table, 4> tables{};
  for (auto& table : tables) table.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    for (std::size_t k = 0; k < 4; ++k) {
      tables[k][c] = static_cast<std::uint32_t>(i) << (18 - 6 * k);
    }
  }
  return tables;
}
constexpr std::array<Base64Table, 4> kBase64Tables = base64_tables();

// The decoded size of a canonical base64 text's length and padding, or none when its length
// cannot be one.
struct Base64Shape {
  std::size_t whole = 0;  // characters of the full groups
  std::size_t rest = 0;   // characters of the short last group before its padding
  std::size_t bytes = 0;  // the decoded size
};

std::optional<Base64Shape> base64_shape(std::string_view text) {
  // The canonical form only: a length that is a multiple of four, alphabet characters, then
  // the one or two "=" that a short last group calls for.
  const std::size_t size = text.size();
  if (size % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (size != 0 && text[size - 1] == '=') padding = text[size - 2] == '=' ? 2 : 1;
  Base64Shape shape;
  shape.rest = padding == 0 ? 0 : 4 - padding;
  shape.whole = size - padding - shape.rest;
  shape.bytes = shape.whole / 4 * 3 + (shape.rest == 0 ? 0 : shape.rest - 1);
  return shape;
}

// Decodes `chars` characters of full groups (a multiple of four) into `out`, which has
// `room` bytes from there on (at least chars / 4 * 3), the way `path` says. Answers the OR of
// the groups' table values: its kNotBase64 bit is set when a character is outside the
// alphabet.
#if defined(__x86_64__)
// The vector ways: each character's six bits come from its value plus an offset chosen by
// its high nibble ('/' apart), and its validity from a test of two nibble tables; the
// groups' bits are then packed by multiply-adds and one shuffle. Bytes from 0x80 up fail the
// high-nibble table, so they are refused as the table refuses them. Both answer how many
// characters they decoded and set kNotBase64 in `seen` on a bad one.

// The tables of the sixteen-character step; the thirty-two-character step holds them in
// each half of its register.
alignas(16) constexpr std::int8_t kLutLo[16] = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
alignas(16) constexpr std::int8_t kLutHi[16] = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
alignas(16) constexpr std::int8_t kLutRoll[16] = {0, 16, 19, 4, -65, -65, -71, -71,
                                                  0, 0,  0,  0, 0,   0,   0,   0};
alignas(16) constexpr std::int8_t kPack[16] = {2, 1,  0,  6,  5,  4,  10, 9,
                                               8, 14, 13, 12, -1, -1, -1, -1};

__m128i load_table(const std::int8_t (&table)[16]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(table));
}

__attribute__((target("avx2"))) __m256i load_table_twice(const std::int8_t (&table)[16]) {
  return _mm256_broadcastsi128_si256(load_table(table));
}

// Sixteen characters to twelve bytes, written with one sixteen-byte store while there is
// room for it.
__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const unsigned char* in,
                                                                 std::size_t chars,
                                                                 std::uint8_t* out,
                                                                 std::size_t room,
                                                                 std::uint32_t& seen) {
  const __m128i lut_lo = load_table(kLutLo);
  const __m128i lut_hi = load_table(kLutHi);
  const __m128i lut_roll = load_table(kLutRoll);
  const __m128i nibble = _mm_set1_epi8(0x2F);  // also '/'; the shuffles ignore bit 5
  const __m128i pack = load_table(kPack);
  __m128i bad = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= chars && i / 4 * 3 + 16 <= room; i += 16, out += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
    const __m128i lo_nibbles = _mm_and_si128(v, nibble);
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo_nibbles),
                                          _mm_shuffle_epi8(lut_hi, hi_nibbles)));
    const __m128i roll =
        _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(v, nibble), hi_nibbles));
    const __m128i sextets = _mm_add_epi8(v, roll);
    const __m128i pairs = _mm_maddubs_epi16(sextets, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups, pack));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) seen |= kNotBase64;
  return i;
}

// Thirty-two characters to twenty-four bytes, written with one thirty-two-byte store while
// there is room for it: the sixteen-character step in each half of the register (the same
// tables in both), then the two halves' twelve bytes moved together.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in,
                                                               std::size_t chars, std::uint8_t* out,
                                                               std::size_t room,
                                                               std::uint32_t& seen) {
  const __m256i lut_lo = load_table_twice(kLutLo);
  const __m256i lut_hi = load_table_twice(kLutHi);
  const __m256i lut_roll = load_table_twice(kLutRoll);
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  const __m256i pack = load_table_twice(kPack);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i bad = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= chars && i / 4 * 3 + 32 <= room; i += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo_nibbles = _mm256_and_si256(v, nibble);
    bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo_nibbles),
                                                _mm256_shuffle_epi8(lut_hi, hi_nibbles)));
    const __m256i roll =
        _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, nibble), hi_nibbles));
    const __m256i sextets = _mm256_add_epi8(v, roll);
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }
  if (!_mm256_testz_si256(bad, bad)) seen |= kNotBase64;
  return i;
}
#endif

// What kBest stands for on this processor, found once.
DecodePath best_decode_path() {
#if defined(__x86_64__)
  static const DecodePath kBestPath = __builtin_cpu_supports("avx2")    ? DecodePath::kAvx2
                                      : __builtin_cpu_supports("ssse3") ? DecodePath::kSsse3
                                                                        : DecodePath::kTable;
  return kBestPath;
#else
  return DecodePath::kTable;
#endif
}

std::uint32_t decode_full_groups(const unsigned char* in, std::size_t chars, std::uint8_t* out,
                                 std::size_t room, DecodePath path) {
  // A way this processor lacks reads as the table does.
  if (path == DecodePath::kBest) {
    path = best_decode_path();
  } else if (!decode_path_available(path)) {
    path = DecodePath::kTable;
  }
  std::uint32_t seen = 0;
  std::size_t i = 0;
#if defined(__x86_64__)
  // The wide blocks first, then the narrower ones over what is left; `room` shrinks by what
  // each step wrote.
  if (path == DecodePath::kAvx2) i = decode_blocks_avx2(in, chars, out, room, seen);
  if (path == DecodePath::kAvx2 || path == DecodePath::kSsse3) {
    i += decode_blocks_ssse3(in + i, chars - i, out + i / 4 * 3, room - i / 4 * 3, seen);
  }
  out += i / 4 * 3;
#endif
  // Two groups at a time, their six bytes written with one eight-byte store while there is
  // room for it: the two bytes past them are overwritten by what follows.
  for (; i + 8 <= chars && i / 4 * 3 + 8 <= room; i += 8, out += 6) {
    const std::uint32_t a = kBase64Tables[0][in[i]] | kBase64Tables[1][in[i + 1]] |
                            kBase64Tables[2][in[i + 2]] | kBase64Tables[3][in[i + 3]];
    const std::uint32_t b = kBase64Tables[0][in[i + 4]] | kBase64Tables[1][in[i + 5]] |
                            kBase64Tables[2][in[i + 6]] | kBase64Tables[3][in[i + 7]];
    seen |= a | b;
    std::uint64_t w = ((std::uint64_t{a} << 24) | (b & 0xFFFFFFu)) << 16;
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    std::memcpy(out, &w, sizeof w);
  }
  for (; i < chars; i += 4, out += 3) {
    const std::uint32_t v = kBase64Tables[0][in[i]] | kBase64Tables[1][in[i + 1]] |
                            kBase64Tables[2][in[i + 2]] | kBase64Tables[3][in[i + 3]];
    seen |= v;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  return seen;
}

// Decodes the short last group of `rest` characters (0, 2 or 3) into `out`; the same answer
// as decode_full_groups, with kNotBase64 also set when the bits its last character carries
// beyond the bytes are not zero.
std::uint32_t decode_last_group(const unsigned char* in, std::size_t rest, std::uint8_t* out) {
  if (rest == 2) {
    const std::uint32_t v = kBase64Tables[0][in[0]] | kBase64Tables[1][in[1]];
    out[0] = static_cast<std::uint8_t>(v >> 16);
    return v | (v & 0xF000u ? kNotBase64 : 0);
  }
  if (rest == 3) {
    const std::uint32_t v =
        kBase64Tables[0][in[0]] | kBase64Tables[1][in[1]] | kBase64Tables[2][in[2]];
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    return v | (v & 0xC0u ? kNotBase64 : 0);
  }
  return 0;
}

// Where a sealed field's ciphertext begins: after the header, the wrapped key and the
// field's nonce. The group of four characters that holds this byte is the 45th, so the 180
// characters before the next group decode the head with this byte last.
constexpr std::size_t kCipherOffset = kFieldOffset + kFieldNonceSize;  // 134
static_assert(kCipherOffset == SealedParts::kHeadSize);
constexpr std::size_t kHeadChars = (kCipherOffset / 3 + 1) * 4;  // 180
static_assert(kHeadChars / 4 * 3 == kCipherOffset + 1);

// Whether decoded sealed bytes begin as a sealed field does.
bool sealed_header_ok(const std::uint8_t* b) {
  return b[0] == kSealedVersion && b[kHeaderSize] == 0x01;
}

std::uint32_t read_key_version(const std::uint8_t* b) {
  return (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) |
         std::uint32_t{b[4]};
}

}  // namespace

bool decode_path_available(DecodePath path) {
  switch (path) {
    case DecodePath::kBest:
    case DecodePath::kTable:
      return true;
#if defined(__x86_64__)
    case DecodePath::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case DecodePath::kAvx2:
      return __builtin_cpu_supports("avx2");
#else
    case DecodePath::kSsse3:
    case DecodePath::kAvx2:
      return false;
#endif
  }
  return false;
}

std::optional<mail_crypto::Bytes> decode_public_base64(std::string_view text, DecodePath path) {
  const auto shape = base64_shape(text);
  if (!shape) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  mail_crypto::Bytes out(shape->bytes);
  std::uint32_t seen = decode_full_groups(in, shape->whole, out.data(), out.size(), path);
  seen |= decode_last_group(in + shape->whole, shape->rest, out.data() + shape->whole / 4 * 3);
  if ((seen & kNotBase64) != 0) return std::nullopt;
  return out;
}

AppResult<std::string> seal(mail_crypto::ByteView row_key, std::string_view wrapped_row_key,
                            std::uint32_t key_version, std::string_view plaintext,
                            std::string_view a, std::string_view b) {
  auto field_text = mail_crypto::encrypt_field(row_key, plaintext, a, b);
  if (!field_text) return app_fail(field_text.error());
  if (key_version == 0 || key_version > kMaxKeyVersion) {
    return crypto_error("key version out of range");
  }
  auto field = client_crypto::b64_decode(*field_text);
  if (!field) return crypto_error("invalid field");
  auto wrapped = client_crypto::b64_decode(wrapped_row_key);
  if (!wrapped) return crypto_error("invalid wrapped key");
  if (wrapped->size() != mail_crypto::kWrappedKeySize || (*wrapped)[0] != 0x01) {
    return crypto_error("unsupported wrapped key");
  }
  std::vector<std::uint8_t> sealed;
  sealed.reserve(kHeaderSize + wrapped->size() + field->size() - 1);
  sealed.push_back(kSealedVersion);
  for (int shift = 24; shift >= 0; shift -= 8) {
    sealed.push_back(static_cast<std::uint8_t>(key_version >> shift));
  }
  sealed.insert(sealed.end(), wrapped->begin(), wrapped->end());
  sealed.insert(sealed.end(), field->begin() + 1, field->end());
  return client_crypto::b64_encode(sealed);
}

std::optional<SealedBytes> parse_bytes(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  // The sealed text is ciphertext, public by design: the table decoder's speed matters on
  // every opened field, and its data-dependent lookups reveal nothing secret.
  auto bytes = decode_public_base64(text);
  if (!bytes || bytes->size() < kSmallestSealed || !sealed_header_ok(bytes->data())) {
    return std::nullopt;
  }
  SealedBytes parsed;
  parsed.key_version_ = read_key_version(bytes->data());
  parsed.bytes_ = std::move(*bytes);
  return parsed;
}

std::optional<SealedParts> parse_parts(std::string_view text, DecodePath path) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  // Public ciphertext, decoded with the table decoder as parse_bytes does; the same texts
  // are accepted.
  const auto shape = base64_shape(text);
  if (!shape || shape->bytes < kSmallestSealed) return std::nullopt;
  // The shortest sealed text is 200 characters, so the head's groups are all full ones.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  SealedParts parsed;
  std::array<std::uint8_t, kHeadChars / 4 * 3> head;
  if ((decode_full_groups(in, kHeadChars, head.data(), head.size(), path) & kNotBase64) != 0 ||
      !sealed_header_ok(head.data())) {
    return std::nullopt;
  }
  std::memcpy(parsed.head_.data(), head.data(), parsed.head_.size());
  parsed.key_version_ = read_key_version(head.data());
  // The ciphertext and tag straight into the text that the open turns into the plaintext:
  // its first byte ends the head's last group, the rest follows from the next group on.
  const std::size_t size = shape->bytes - kCipherOffset;
  bool decoded = false;
  parsed.cipher_.resize_and_overwrite(size, [&](char* p, std::size_t) {
    auto* out = reinterpret_cast<std::uint8_t*>(p);
    out[0] = head.back();
    const std::size_t groups = shape->whole - kHeadChars;
    std::uint32_t seen = decode_full_groups(in + kHeadChars, groups, out + 1, size - 1, path);
    seen |= decode_last_group(in + shape->whole, shape->rest, out + 1 + groups / 4 * 3);
    decoded = (seen & kNotBase64) == 0;
    return decoded ? size : 0;
  });
  if (!decoded) return std::nullopt;
  return parsed;
}

mail_crypto::ByteView SealedParts::wrapped_key() const {
  return mail_crypto::ByteView(head_).subspan(kHeaderSize, mail_crypto::kWrappedKeySize);
}

mail_crypto::ByteView SealedParts::nonce() const {
  return mail_crypto::ByteView(head_).subspan(kFieldOffset, kFieldNonceSize);
}

mail_crypto::ByteView SealedBytes::wrapped_key() const {
  return mail_crypto::ByteView(bytes_).subspan(kHeaderSize, mail_crypto::kWrappedKeySize);
}

mail_crypto::ByteView SealedBytes::field_body() const {
  return mail_crypto::ByteView(bytes_).subspan(kFieldOffset);
}

namespace {

// The checks of parse_parts up to its head: the prefix, a canonical length and padding, the
// smallest size, the head's characters and its version bytes. The decoded head, or none.
std::optional<std::array<std::uint8_t, kHeadChars / 4 * 3>> sealed_head(
    std::string_view text, std::optional<Base64Shape>& shape) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  shape = base64_shape(text);
  if (!shape || shape->bytes < kSmallestSealed) return std::nullopt;
  std::array<std::uint8_t, kHeadChars / 4 * 3> head;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  if ((decode_full_groups(in, kHeadChars, head.data(), head.size(), DecodePath::kBest) &
       kNotBase64) != 0 ||
      !sealed_header_ok(head.data())) {
    return std::nullopt;
  }
  return head;
}

}  // namespace

std::optional<SealedKey> parse_key(std::string_view text) {
  std::optional<Base64Shape> shape;
  const auto head = sealed_head(text, shape);
  if (!head) return std::nullopt;
  SealedKey key;
  key.key_version = read_key_version(head->data());
  std::memcpy(key.wrapped_key.data(), head->data() + kHeaderSize, key.wrapped_key.size());
  return key;
}

bool is_sealed(std::string_view text) {
  std::optional<Base64Shape> shape;
  if (!sealed_head(text, shape)) return false;
  // The characters after the head, decoded a slice at a time into scratch space: only
  // whether each is in the alphabet (and the last group's spare bits) matters.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  constexpr std::size_t kSlice = 1024;  // characters, a multiple of four
  std::array<std::uint8_t, kSlice / 4 * 3> scratch;
  std::uint32_t seen = 0;
  for (std::size_t at = kHeadChars; at < shape->whole; at += kSlice) {
    const std::size_t chars = std::min(kSlice, shape->whole - at);
    seen |= decode_full_groups(in + at, chars, scratch.data(), scratch.size(), DecodePath::kBest);
  }
  seen |= decode_last_group(in + shape->whole, shape->rest, scratch.data());
  return (seen & kNotBase64) == 0;
}

std::optional<SealedField> parse(std::string_view text) {
  auto sealed = parse_bytes(text);
  if (!sealed) return std::nullopt;
  SealedField parsed;
  parsed.key_version = sealed->key_version();
  parsed.wrapped_key = client_crypto::b64_encode(sealed->wrapped_key());
  const auto body = sealed->field_body();
  std::vector<std::uint8_t> field;
  field.reserve(1 + body.size());
  field.push_back(0x01);
  field.insert(field.end(), body.begin(), body.end());
  parsed.field = client_crypto::b64_encode(field);
  return parsed;
}

AppResult<std::vector<std::string>> seal_row(
    mail_crypto::ByteView row_key, std::string_view wrapped_row_key, std::uint32_t key_version,
    std::string_view row_id,
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::vector<std::string> sealed;
  sealed.reserve(fields.size());
  for (const auto& [column, plaintext] : fields) {
    auto one = seal(row_key, wrapped_row_key, key_version, plaintext, row_id, column);
    if (!one) return app_fail(one.error());
    sealed.push_back(std::move(*one));
  }
  return sealed;
}

}  // namespace vemo::sealed_field
