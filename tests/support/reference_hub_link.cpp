// The hub's side of a WebSocket link, written directly on Asio sockets: the upgrade answer and
// the frames of RFC 6455. A server of its own (rather than Beast's) keeps the hub an independent
// peer of the client's WebSocket stack, and keeps this file cheap to compile.
#include "tests/support/reference_hub_link.hpp"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <deque>
#include <optional>
#include <string_view>

namespace tarnwick_test_support::reference_hub_detail {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Larger messages, and upgrade requests longer than kMaxHead, end the link.
constexpr std::size_t kMaxMessage = 64u << 20;
constexpr std::size_t kMaxHead = 16u << 10;

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

std::string encode_frame(std::uint8_t opcode, std::string_view payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));  // always final, never masked
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(126);
    for (int shift : {8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;
};

// Takes one whole frame off the front of `in`: none while it is still incomplete, and none with
// `bad` set when it breaks the rules for client frames (unmasked, or too large).
std::optional<Frame> take_frame(std::string& in, bool& bad) {
  if (in.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  std::uint64_t length = byte(1) & 0x7f;
  std::size_t pos = 2;
  if (length >= 126) {
    const std::size_t width = length == 126 ? 2 : 8;
    if (in.size() < 2 + width) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | byte(2 + i);
    pos += width;
  }
  if ((byte(1) & 0x80) == 0 || length > kMaxMessage) {
    bad = true;
    return std::nullopt;
  }
  if (in.size() < pos + 4 + length) return std::nullopt;
  Frame frame{(byte(0) & 0x80) != 0, static_cast<std::uint8_t>(byte(0) & 0x0f), {}};
  const std::size_t mask = pos;
  pos += 4;
  frame.payload.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    frame.payload[i] = static_cast<char>(in[pos + i] ^ in[mask + (i % 4)]);
  }
  in.erase(0, pos + length);
  return frame;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The answer to an upgrade request: 101 with the accept key for "GET /sync" with a key and
// "Upgrade: websocket", 404 for anything else.
std::optional<std::string> upgrade_answer(std::string_view head) {
  std::string key;
  bool websocket = false;
  const std::size_t first_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, first_end);
  for (std::size_t at = first_end + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end == std::string_view::npos ? head.size() : end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    const std::string name = lower(line.substr(0, colon));
    if (name == "sec-websocket-key") key = value;
    if (name == "upgrade") websocket = lower(value).find("websocket") != std::string::npos;
  }
  const std::size_t target_start = request_line.find(' ') + 1;
  const std::string_view target =
      request_line.substr(target_start, request_line.find(' ', target_start) - target_start);
  if (!request_line.starts_with("GET ") || target.substr(0, target.find('?')) != "/sync" ||
      key.empty() || !websocket) {
    return std::nullopt;
  }
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr);
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> accept{};
  const int accept_size = EVP_EncodeBlock(accept.data(), digest, static_cast<int>(digest_size));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(reinterpret_cast<const char*>(accept.data()), accept_size) + "\r\n\r\n";
}

template <class Stream>
class FrameLink : public Link, public std::enable_shared_from_this<FrameLink<Stream>> {
 public:
  template <class... Args>
  explicit FrameLink(const LinkHooks& hooks, Args&&... args)
      : hooks_(hooks), stream_(std::forward<Args>(args)...) {}

  void start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read_more();
    } else {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                ec ? self->finish() : self->read_more();
                              });
    }
  }

  void send(std::string text) override { queue(encode_frame(kText, text)); }

  void cut() override {
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  void read_more() {
    stream_.async_read_some(asio::buffer(chunk_),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->finish();
                              self->in_.append(self->chunk_.data(), n);
                              if (self->take_input()) self->read_more();
                            });
  }

  // Handles what has arrived; false once the link is closing.
  bool take_input() {
    if (!upgraded_) {
      const std::size_t end = in_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (in_.size() <= kMaxHead) return true;
        finish();
        return false;
      }
      const auto answer = upgrade_answer(std::string_view(in_).substr(0, end + 2));
      in_.erase(0, end + 4);
      if (!answer) {
        close_after_writes(
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
      }
      upgraded_ = true;
      queue(*answer);
    }
    bool bad = false;
    while (auto frame = take_frame(in_, bad)) {
      switch (frame->opcode) {
        case kPing:
          queue(encode_frame(kPong, frame->payload));
          break;
        case kPong:
          break;
        case kClose:  // echo the status and end the link
          close_after_writes(encode_frame(kClose, frame->payload.substr(0, 2)));
          return false;
        case kText:
        case kBinary:
          message_.clear();
          [[fallthrough]];
        case kContinuation:
          message_ += frame->payload;
          if (message_.size() > kMaxMessage) bad = true;
          if (frame->fin && !bad) hooks_.text(*this, std::exchange(message_, {}));
          break;
        default:
          bad = true;
      }
      if (bad) break;
    }
    if (bad) finish();
    return !bad;
  }

  void queue(std::string bytes) {
    if (closing_) return;
    outgoing_.push_back(std::move(bytes));
    if (outgoing_.size() == 1) write_front();
  }

  void close_after_writes(std::string last) {
    queue(std::move(last));
    closing_ = true;
  }

  void write_front() {
    asio::async_write(stream_, asio::buffer(outgoing_.front()),
                      [self = this->shared_from_this()](error_code ec, std::size_t) {
                        self->outgoing_.pop_front();
                        if (ec) return self->finish();
                        if (!self->outgoing_.empty()) return self->write_front();
                        if (self->closing_) self->finish();
                      });
  }

  // Ends the link once: closes the socket and tells the hub.
  void finish() {
    cut();
    if (ended_) return;
    ended_ = true;
    hooks_.closed(*this);
  }

  const LinkHooks& hooks_;  // owned by the hub, which outlives its links
  Stream stream_;
  std::array<char, 64 * 1024> chunk_;
  std::string in_;                    // received, not yet handled
  std::string message_;               // the text message being assembled from fragments
  std::deque<std::string> outgoing_;  // the front one is being written
  bool upgraded_ = false;
  bool closing_ = false;  // nothing more is queued; the link ends after the last write
  bool ended_ = false;
};

template <class Stream, class... Args>
void open(const LinkHooks& hooks, Args&&... args) {
  auto link = std::make_shared<FrameLink<Stream>>(hooks, std::forward<Args>(args)...);
  hooks.opened(link);
  link->start();
}

}  // namespace

void serve_link(tcp::socket socket, ssl::context* tls, const LinkHooks& hooks) {
  if (tls != nullptr) {
    open<ssl::stream<tcp::socket>>(hooks, std::move(socket), *tls);
  } else {
    open<tcp::socket>(hooks, std::move(socket));
  }
}

}  // namespace tarnwick_test_support::reference_hub_detail
