/*
 * Plays the mail server for end-to-end tests over real TLS on the loopback address, keeping its
 * whole state in memory. One background thread accepts a connection, reads one HTTP request,
 * answers it and closes. The request path decides which credential is demanded: a one-time code, a
 * bearer token or a request signature checked from the raw bytes. Handlers then read and change
 * the shared state under one mutex, and the test's own accessors take that same mutex from another
 * thread. A test needs start() before the first request and a registration code before the first
 * device can join; stop(), or the destructor, ends the thread.
 */
#include "tests/contract/fake_mail_server.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/test_pki.hpp"

namespace tarnwick_contract {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// The info text both ends feed HKDF when they turn their X25519 secret into the
// request-signing key, and the one of the sealed exchanges between device and server.
constexpr std::string_view kSigningInfo = "vemo-request-sign-v2";
constexpr std::string_view kExchangeInfo = "vemo-ecdh-x25519-xchacha20poly1305";

// ---- crypto of the server's own (OpenSSL; XChaCha20-Poly1305 from libsodium) ----

std::string b64(const Bytes& in) {
  // Base64 turns every 3 input bytes, rounded up, into 4 characters, and EVP_EncodeBlock also
  // writes a closing NUL, hence the extra byte. For a 32-byte key that is 4 * 11 + 1 = 45 bytes of
  // room, of which the returned count keeps 44.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> unb64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  Bytes out(in.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts 3 bytes for each 4 characters and includes the zero bytes that padding
  // stands for, so one byte is taken off per trailing '='. A 32-byte key arrives as 44 characters,
  // decodes to 33 and is cut to 32; without this the length checks on public keys would fail.
  std::size_t len = static_cast<std::size_t>(n);
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// The URL alphabet without padding, used for tokens and signatures. Lengths follow from the input:
// 16 bytes give 24 characters less two '=' signs, so 22, and a 32-byte HMAC gives 43.
std::string b64url_nopad(const Bytes& in) {
  std::string s = b64(in);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string hex(const Bytes& in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : in) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes sha256(const Bytes& in) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return out;
}

struct KeyPair {
  Bytes private_key;
  Bytes public_key;
};

KeyPair x25519_keypair() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!key) throw std::runtime_error("x25519 keygen");
  KeyPair pair{Bytes(32), Bytes(32)};
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(key, pair.private_key.data(), &len);
  // The getters read `len` as the buffer's capacity and write the real length back, so it is set
  // afresh before the second call.
  len = 32;
  EVP_PKEY_get_raw_public_key(key, pair.public_key.data(), &len);
  EVP_PKEY_free(key);
  return pair;
}

// X25519 then HKDF-SHA256 without salt, 32 bytes; none when the peer key is unusable.
std::optional<Bytes> agree(const Bytes& private_key, const Bytes& peer_public,
                           std::string_view info) {
  if (peer_public.size() != 32) return std::nullopt;
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                                private_key.size());
  EVP_PKEY* peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  std::optional<Bytes> out;
  Bytes shared(32);
  std::size_t shared_len = shared.size();
  // Either key may have failed to load. The context then stays null, the derivation is skipped and
  // the result stays empty; the OpenSSL free functions below accept null, so every path runs
  // through the same clean-up.
  EVP_PKEY_CTX* ctx = mine && peer ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  if (ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
      EVP_PKEY_derive(ctx, shared.data(), &shared_len) == 1) {
    // The raw X25519 secret is not used as a key itself. Feeding `info` to HKDF gives the same
    // pair of parties one key for signing and a different one for sealing, so a caller that passes
    // the wrong text gets a key that matches nothing on the other end.
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    Bytes key(32);
    std::size_t key_len = key.size();
    if (kdf && EVP_PKEY_derive_init(kdf) == 1 && EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_key(kdf, shared.data(), static_cast<int>(shared_len)) == 1 &&
        EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>(info.data()),
                                    static_cast<int>(info.size())) == 1 &&
        EVP_PKEY_derive(kdf, key.data(), &key_len) == 1) {
      out = std::move(key);
    }
    EVP_PKEY_CTX_free(kdf);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(peer);
  return out;
}

Bytes hmac_sha256(const Bytes& key, std::string_view data) {
  Bytes out(32);
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// XChaCha20-Poly1305 under the key agreed with the recipient: nonce (24 bytes), then the
// ciphertext with its tag, in standard Base64.
std::string seal_for(const Bytes& server_private, const Bytes& recipient_public,
                     std::string_view text) {
  auto key = agree(server_private, recipient_public, kExchangeInfo);
  if (!key) throw std::runtime_error("seal: bad recipient key");
  // Room for nonce, text and the 16-byte tag in one buffer. A 32-character device token takes 24 +
  // 32 + 16 = 72 bytes, which becomes 96 characters of Base64.
  Bytes out(24 + text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // The nonce is drawn anew for each message and written in front, where the recipient reads it
  // back before opening the rest. It must be filled in before the encrypt call, which takes it
  // from this buffer.
  randombytes_buf(out.data(), 24);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + 24, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
      nullptr, 0, nullptr, out.data(), key->data());
  out.resize(24 + static_cast<std::size_t>(len));
  return b64(out);
}

// `n` counts random bytes, not characters: 24 bytes make a 32-character token and 9 bytes a
// 12-character code.
std::string random_token(std::size_t n) { return b64url_nopad(random_bytes(n)); }

// ---- requests ----

struct Incoming {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  Bytes body;

  // An empty body gives null and malformed JSON gives a discarded value instead of an exception.
  // Neither counts as an object, so a handler must test is_object() before it calls value(), which
  // throws on other types.
  json json_body() const {
    if (body.empty()) return nullptr;
    return json::parse(body.begin(), body.end(), nullptr, false);
  }
  // An absent header and an empty one look alike to the caller. The name must be passed in lower
  // case, since that is how serve_one stores it.
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

struct Outgoing {
  unsigned status = 200;
  std::string content_type = "application/json";
  Bytes body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Outgoing of(unsigned status, const json& value) {
    Outgoing out;
    out.status = status;
    const std::string text = value.dump();
    out.body.assign(text.begin(), text.end());
    return out;
  }
  // `code` is left out of the JSON when empty, so a client can tell an error with a
  // machine-readable code from a plain one.
  static Outgoing error(unsigned status, std::string message, std::string code = {}) {
    json body = {{"statusCode", status}, {"message", std::move(message)}};
    if (!code.empty()) body["code"] = std::move(code);
    return of(status, body);
  }
  static Outgoing bytes(Bytes data) {
    Outgoing out;
    out.content_type = "application/octet-stream";
    out.body = std::move(data);
    return out;
  }
};

// The parts of a multipart/form-data body: name -> (filename, bytes).
std::optional<std::map<std::string, std::pair<std::string, Bytes>>> parse_form(
    const std::string& content_type, const Bytes& body) {
  const auto at = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || at == std::string::npos)
    return std::nullopt;
  // Everything after the 9 characters of "boundary=" is taken, so the boundary has to be the last
  // parameter of the header and stand without quotes.
  const std::string delimiter = "--" + content_type.substr(at + 9);
  // A string copy makes the searches simple and keeps zero bytes, so its offsets are also those of
  // `body`, from which the part's bytes are cut.
  const std::string text(body.begin(), body.end());
  std::map<std::string, std::pair<std::string, Bytes>> parts;
  std::size_t pos = text.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (text.compare(pos, 2, "--") == 0) return parts;
    if (text.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    const auto head_end = text.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    const std::string head = text.substr(pos, head_end - pos);
    // The line break before the next delimiter belongs to the delimiter, not to the content.
    // Searching for both together keeps those two bytes out of the part, which matters for binary
    // files compared byte for byte.
    const auto next = text.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    auto quoted = [&](const std::string& key) -> std::string {
      const auto k = head.find(key + "=\"");
      if (k == std::string::npos) return {};
      // Skips the key, the '=' and the opening quote: for `name="id"` that is 4 + 2 = 6
      // characters, and the value runs up to the next quote.
      const auto start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    parts[quoted("name")] = {quoted("filename"),
                             Bytes(body.begin() + static_cast<std::ptrdiff_t>(head_end + 4),
                                   body.begin() + static_cast<std::ptrdiff_t>(next))};
    // Steps over the line break only, so `pos` rests on the delimiter again, as the top of the
    // loop expects.
    pos = next + 2;
  }
  return std::nullopt;
}

}  // namespace

struct FakeMailServer::Impl {
  // A device that registers with a code is active at once and holds a device token. An added
  // device starts as pending with only a pending token, receives its device token when it is
  // approved and becomes active when it fetches that approval. Handlers fill this struct by
  // position, so a new or moved field must be matched in register_init and register_device.
  struct Device {
    std::string id;
    std::string identifier;
    Bytes public_key;
    std::string status;  // "active" or "pending"
    std::string role;    // "main" for the owner's first device
    std::string device_token;
    std::string pending_token;
    json approval;  // what the approver sent (encrypted_master_key, encrypted_content_dek)
    // Id of the approving device, kept so that approval_status can hand its public key to the new
    // one.
    std::string approved_by;
  };

  // Called with a device's id and token as soon as the token is made, on the server's thread and
  // with `mu` held. The callback must not call the accessors that lock `mu`, or it would deadlock.
  std::function<void(const std::string&, const std::string&)> issued;
  // One pair for the life of the server. Signing keys and sealed tokens all derive from it, so a
  // device registered with one instance can't sign for another.
  KeyPair server_key = x25519_keypair();

  // Shared by the server thread and the test's thread. handle() holds it for a whole request, so
  // the helpers and handlers below run with it already locked and must not lock it again.
  mutable std::mutex mu;
  std::set<std::string> codes, used_codes;                         // guarded by mu
  std::map<std::string, std::int64_t> addition_codes;              // guarded by mu; code -> expiry
  std::map<std::string, Device> devices;                           // guarded by mu
  // Entries are "device:nonce", so two devices may use the same nonce. They are kept for as long
  // as the server lives.
  std::set<std::string> nonces;                                    // guarded by mu
  Tally tally;                                                     // guarded by mu
  std::vector<Seen> seen;                                          // guarded by mu
  // `current` is null until a mail key is posted; `grants` maps a recipient id to the list of
  // wrapped keys meant for it.
  json keys = {{"current", nullptr}, {"grants", json::object()}};  // guarded by mu
  std::vector<MigrationItem> migration;                            // guarded by mu
  int next_device = 1;                                             // guarded by mu
  std::string owner;                                               // guarded by mu
  int refuse_signed = 0;  // guarded by mu; status to answer next

  // Backs blocking socket calls; no asynchronous work is queued, so nothing runs it. It is
  // declared before the acceptor, which refers to it, so that it is destroyed after it.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  // Written by stop() and read by the server thread without `mu`, hence atomic.
  std::atomic<bool> stopping{false};
  std::thread thread;

  // ---- credentials ----

  void refuse(const std::string& why, bool signed_request) {
    (signed_request ? tally.signed_refused : tally.bearer_refused) += 1;
    tally.refusals.push_back(why);
  }

  // The device whose bearer this is, checked against the device (or pending) tokens.
  const Device* bearer(const Incoming& in, bool pending) {
    const std::string auth = in.header("authorization");
    for (const auto& [id, d] : devices) {
      const std::string& token = pending ? d.pending_token : d.device_token;
      // Token and status must both fit: a device token made at approval is refused until the
      // device has fetched that approval, and a pending token no longer works afterwards. An empty
      // token means that none was issued, so it is passed over and not compared.
      if (!token.empty() && auth == "Bearer " + token &&
          (pending ? d.status == "pending" : d.status == "active")) {
        ++tally.bearer_verified;
        // The pointer stays good while requests add devices, because map nodes don't move and no
        // device is erased.
        return &d;
      }
    }
    refuse(in.method + " " + in.path + ": bad " + (pending ? "pending" : "device") + " bearer",
           false);
    return nullptr;
  }

  // The device that signed this request, after checking the signature from scratch.
  const Device* verify_signature(const Incoming& in) {
    const std::string auth = in.header("authorization");
    const std::string scheme = "HMAC-SHA256-V2 ";
    auto fail = [&](const std::string& why) -> const Device* {
      refuse(in.method + " " + in.target + ": " + why, true);
      return nullptr;
    };
    if (!auth.starts_with(scheme)) return fail("no signature");
    std::vector<std::string> parts;
    std::string rest = auth.substr(scheme.size());
    // Cuts at each colon, and what remains after the last is the final field. "HMAC-SHA256-V2
    // device-1:1700000000:N:S" thus gives device-1, 1700000000, N and S; any other number of
    // fields is refused below.
    for (std::size_t at; (at = rest.find(':')) != std::string::npos; rest.erase(0, at + 1)) {
      parts.push_back(rest.substr(0, at));
    }
    parts.push_back(rest);
    if (parts.size() != 4) return fail("malformed signature header");
    const auto& [device_id, timestamp, nonce, signature] =
        std::tie(parts[0], parts[1], parts[2], parts[3]);
    auto it = devices.find(device_id);
    // A pending device is treated as unknown, so it can't sign before its approval has been
    // fetched.
    if (it == devices.end() || it->second.status != "active") return fail("unknown device");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::int64_t ts = 0;
    try {
      ts = std::stoll(timestamp);
    } catch (...) {
      return fail("bad time stamp");
    }
    // stoll accepts forms such as "+5", "007" or "12abc". Turning the number back into text and
    // comparing lets through just the plain decimal form that the signature covers. The clocks may
    // differ by 300 seconds either way.
    if (std::to_string(ts) != timestamp || ts < now - 300 || ts > now + 300) {
      return fail("time stamp out of range");
    }
    // 22 characters is the length of 16 bytes in unpadded Base64url.
    if (nonce.size() != 22) return fail("bad nonce");
    auto key = agree(server_key.private_key, it->second.public_key, kSigningInfo);
    if (!key) return fail("no key agreement");
    // Both ends must build this text byte for byte. The query goes in without its '?', so a
    // request without one leaves an empty line, and an empty body still adds the 64 hex digits of
    // its hash. Changing any of method, path, query or body therefore changes the signature.
    const std::string canonical = "v2\n" + timestamp + "\n" + nonce + "\n" + in.method + "\n" +
                                  in.path + "\n" + in.query + "\n" + hex(sha256(in.body));
    if (b64url_nopad(hmac_sha256(*key, canonical)) != signature) return fail("signature mismatch");
    // The nonce is recorded after the signature has matched, so a badly signed request doesn't use
    // up a nonce that the real device may still send.
    if (!nonces.insert(device_id + ":" + nonce).second) return fail("nonce replayed");
    ++tally.signed_verified;
    return &it->second;
  }

  // ---- handlers ----

  Outgoing handle(const Incoming& in) {
    std::lock_guard lock(mu);
    // Recorded before any credential is checked, so seen() also lists the requests that were
    // refused.
    seen.push_back({in.method, in.target, in.header("authorization"), in.json_body()});
    const json body = in.json_body();
    const std::string route = in.method + " " + in.path;

    // The exact routes come before the general "/vemo/" test below. They serve devices that hold
    // no device token yet, and would be turned away there.
    if (route == "POST /vemo/register/init") return register_init(body);
    if (route == "POST /vemo/register/device") return register_device(body);
    if (route == "GET /vemo/register/status") {
      const Device* d = bearer(in, true);
      if (!d) return Outgoing::error(401, "Unauthorized");
      return approval_status(d->id);
    }
    if (in.path.starts_with("/vemo/")) {
      const Device* d = bearer(in, false);
      if (!d) return Outgoing::error(401, "Unauthorized");
      return device_call(route, body, *d);
    }
    const Device* d = verify_signature(in);
    if (!d) return Outgoing::error(401, "Unauthorized");
    if (refuse_signed != 0) {
      // Used up by one request. It comes after the signature check, so a request that fails that
      // check leaves the refusal in place, and the refused one still counts as verified in the
      // tally.
      const int status = std::exchange(refuse_signed, 0);
      return Outgoing::error(static_cast<unsigned>(status), "Forbidden");
    }
    return signed_call(in, route, body, *d);
  }

  Outgoing register_init(const json& body) {
    if (!body.is_object() || !body.value("token", json()).is_string()) {
      return Outgoing::error(400, "token is required");
    }
    const std::string code = body["token"];
    // Tested before `codes`, because a spent code has been removed from there and would otherwise
    // be reported as invalid instead of used.
    if (used_codes.contains(code)) {
      return Outgoing::of(400, {{"code", "token_used"}, {"message", "used"}});
    }
    if (!codes.contains(code))
      return Outgoing::of(400, {{"code", "invalid_token"}, {"message", "bad"}});
    auto pub = unb64(body.value("public_key", ""));
    if (!pub || pub->size() != 32 || !body.value("canary", json()).is_string() ||
        !body.value("identifier", json()).is_string()) {
      return Outgoing::error(400, "public_key, identifier and canary are required");
    }
    // The code is spent after all fields have passed, so a client that got a 400 can try again
    // with the same one.
    codes.erase(code);
    used_codes.insert(code);
    Device d{"device-" + std::to_string(next_device++),
             body["identifier"],
             *pub,
             "active",
             "main",
             random_token(24),
             "",
             nullptr,
             ""};
    devices[d.id] = d;
    if (issued) issued(d.id, d.device_token);
    return Outgoing::of(200, {{"status", "registered"},
                              {"device_id", d.id},
                              {"device_token", d.device_token},
                              {"server_public_key", b64(server_key.public_key)}});
  }

  Outgoing register_device(const json& body) {
    if (!body.is_object() || !body.value("addition_token", json()).is_string()) {
      return Outgoing::error(400, "addition_token is required");
    }
    auto code = addition_codes.find(body["addition_token"].get<std::string>());
    if (code == addition_codes.end()) {
      return Outgoing::of(400, {{"code", "invalid_token"}, {"message", "bad"}});
    }
    // Checked before the addition code is erased, so a missing or unusable key doesn't cost the
    // code. The key must decode to exactly 32 bytes.
    auto pub = unb64(body.value("public_key", ""));
    if (!pub || pub->size() != 32) return Outgoing::error(400, "public_key is required");
    addition_codes.erase(code);
    Device d{"device-" + std::to_string(next_device++),
             body.value("identifier", ""),
             *pub,
             "pending",
             "",
             "",
             random_token(24),
             nullptr,
             ""};
    devices[d.id] = d;
    return Outgoing::of(
        200,
        {{"status", "pending_approval"}, {"device_id", d.id}, {"pending_token", d.pending_token}});
  }

  // Once the device has fetched its approval it is active: from then on it signs and uses
  // the device bearer, and the pending bearer is spent.
  Outgoing approval_status(const std::string& id) {
    Device& d = devices.at(id);
    // The device polls this route; until an approver has stored something the answer stays
    // "pending" and nothing changes.
    if (d.approval.is_null()) return Outgoing::of(200, {{"status", "pending"}});
    const Device& approver = devices.at(d.approved_by);
    // This answer can be fetched once: with the status changed and the pending token cleared, the
    // same bearer gets a 401 next time.
    d.status = "active";
    d.pending_token.clear();
    // The device token is sealed for the new device, which opens it with its own private key and
    // the server key in the same reply. The master key and content key are passed on as the
    // approver sent them; the server doesn't open them.
    return Outgoing::of(200, {{"status", "approved"},
                              {"encrypted_device_token",
                               seal_for(server_key.private_key, d.public_key, d.device_token)},
                              {"server_public_key", b64(server_key.public_key)},
                              {"encrypted_master_key", d.approval["encrypted_master_key"]},
                              {"main_device_public_key", b64(approver.public_key)},
                              {"encrypted_content_dek", d.approval["encrypted_content_dek"]}});
  }

  Outgoing device_call(const std::string& route, const json& body, const Device& caller) {
    if (route == "POST /vemo/register/request-addition-token") {
      const std::string code = random_token(9);
      addition_codes[code] = 0;
      return Outgoing::of(200, {{"addition_token", code}, {"expires_at", "2099-01-01T00:00:00Z"}});
    }
    if (route == "GET /vemo/devices") {
      json list = json::array();
      for (const auto& [id, d] : devices) {
        json entry = {{"device_id", id},
                      {"identifier", d.identifier},
                      {"status", d.status},
                      {"role", d.role.empty() ? json() : json(d.role)}};
        // The public key is shown while a device still waits for approval, when an approver needs
        // it to encrypt the master key for that device. After that it is null.
        entry["public_key"] =
            d.status == "pending" && d.approval.is_null() ? json(b64(d.public_key)) : json(nullptr);
        list.push_back(std::move(entry));
      }
      return Outgoing::of(200, {{"devices", list}});
    }
    if (route == "POST /vemo/register/approve") {
      if (caller.role != "main") return Outgoing::error(403, "Only the main device approves");
      auto it = body.is_object() && body.value("device_id", json()).is_string()
                    ? devices.find(body["device_id"].get<std::string>())
                    : devices.end();
      // An approval is final: a second attempt finds `approval` filled and gets the same 404 as an
      // unknown or active device, so the stored keys and token aren't replaced.
      if (it == devices.end() || it->second.status != "pending" || !it->second.approval.is_null()) {
        return Outgoing::error(404, "That device is no longer waiting for approval.");
      }
      if (!body.value("encrypted_master_key", json()).is_string()) {
        return Outgoing::error(400, "encrypted_master_key is required");
      }
      it->second.approval = {
          {"encrypted_master_key", body["encrypted_master_key"]},
          {"encrypted_content_dek", body.value("encrypted_content_dek", json())}};
      it->second.approved_by = caller.id;
      // Made here, but of no use until approval_status has turned the device active.
      it->second.device_token = random_token(24);
      if (issued) issued(it->second.id, it->second.device_token);
      return Outgoing::of(200, {{"status", "approved"}});
    }
    return Outgoing::error(404, "Not found");
  }

  Outgoing signed_call(const Incoming& in, const std::string& route, const json& body,
                       const Device& caller) {
    if (route == "GET /mail/keys") {
      json grants = json::array();
      // A caller sees the grants under its own device id, and an empty list when there are none.
      if (keys["grants"].contains(caller.id)) grants = keys["grants"][caller.id];
      return Outgoing::of(200, {{"current", keys["current"]}, {"grants", grants}});
    }
    if (route == "POST /mail/keys") {
      // The first key stays: a later post gets a 409 and changes neither key nor grants. That is
      // why the version stored below is the constant 1.
      if (!keys["current"].is_null()) return Outgoing::error(409, "The mail key exists");
      if (!body.is_object() || !body.value("publicKey", json()).is_string() ||
          !body.value("recoveryPublicKey", json()).is_string() ||
          !body.value("grants", json()).is_array()) {
        return Outgoing::error(400, "publicKey, recoveryPublicKey and grants are required");
      }
      keys["current"] = {{"version", 1}, {"publicKey", body["publicKey"]}};
      keys["recovery_public_key"] = body["recoveryPublicKey"];
      // A recipient without an entry starts as null, which push_back turns into a list. Grants for
      // the same recipient are added one after another.
      for (const auto& g : body["grants"]) {
        keys["grants"][g.value("recipientId", "")].push_back(
            {{"version", 1}, {"wrappedKey", g.value("wrappedKey", "")}});
      }
      return Outgoing::of(201, {{"version", 1}});
    }
    if (route == "POST /mail/keys/grants") {
      if (!body.is_object() || !body.value("grants", json()).is_array()) {
        return Outgoing::error(400, "grants are required");
      }
      // Adds to what is there, so a recipient can hold wrapped keys of several versions.
      for (const auto& g : body["grants"]) {
        keys["grants"][g.value("recipientId", "")].push_back(
            {{"version", g.value("version", 0)}, {"wrappedKey", g.value("wrappedKey", "")}});
      }
      return Outgoing::of(200, {{"ok", true}});
    }
    if (route == "GET /auth/owner/availability") {
      // An empty owner name means that the place is free. Once it is set, each device that signs
      // gets "yours", whichever one claimed it.
      return Outgoing::of(200, {{"status", owner.empty() ? "available" : "yours"}});
    }
    if (route == "POST /auth/owner") {
      if (!owner.empty()) return Outgoing::of(409, {{"code", "owner_exists"}});
      owner = body.is_object() ? body.value("username", "") : "";
      return Outgoing::of(201, {{"username", owner}});
    }
    const std::string prefix = "/mail/attachments/migration";
    // The remainder keeps its leading slash: "/mail/attachments/migration/next" becomes "/next".
    if (in.path.starts_with(prefix + "/"))
      return migration_call(in, in.path.substr(prefix.size()), body);
    return Outgoing::error(404, "Not found");
  }

  // Points into the vector, which add_migration_item may reallocate, so the result must not be
  // kept beyond the lock on `mu`.
  MigrationItem* item(const std::string& id) {
    for (auto& m : migration) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  Outgoing migration_call(const Incoming& in, const std::string& rest, const json& body) {
    if (in.method == "GET" && rest == "/next") {
      json list = json::array();
      for (const auto& m : migration) {
        // An item stays on the list until it is switched or marked as failed; uploading alone
        // doesn't take it off. At most 10 are given at a time, so a client asks again after
        // finishing a batch.
        if (!m.switched && m.failed.empty() && list.size() < 10)
          list.push_back({{"id", m.id}, {"filename", m.name}});
      }
      return Outgoing::of(200, {{"attachments", list}});
    }
    if (in.method == "POST" && rest == "/upload") {
      auto form = parse_form(in.header("content-type"), in.body);
      if (!form || !form->contains("attachment") || !form->contains("id")) {
        return Outgoing::error(400, "a form with id and attachment is required");
      }
      const auto& id_bytes = (*form)["id"].second;
      MigrationItem* m = item(std::string(id_bytes.begin(), id_bytes.end()));
      if (!m) return Outgoing::error(404, "no such attachment");
      m->uploaded = (*form)["attachment"].second;
      // A repeated upload replaces the bytes and all form fields, so nothing of an earlier attempt
      // is left. The fields are kept as text, the id among them, for the test to inspect.
      m->fields = json::object();
      for (const auto& [name, part] : *form) {
        if (name != "attachment")
          m->fields[name] = std::string(part.second.begin(), part.second.end());
      }
      return Outgoing::of(201, {{"id", m->id}});
    }
    if (in.method == "POST" && (rest == "/switch" || rest == "/fail")) {
      MigrationItem* m = body.is_object() && body.value("id", json()).is_string()
                             ? item(body["id"].get<std::string>())
                             : nullptr;
      if (!m) return Outgoing::error(404, "no such attachment");
      if (rest == "/switch") {
        // Switching needs an earlier upload, and an upload of zero bytes counts as none.
        if (m->uploaded.empty()) return Outgoing::error(409, "nothing uploaded");
        m->switched = true;
      } else {
        m->failed = body.value("reason", "(no reason)");
      }
      return Outgoing::of(200, {{"ok", true}});
    }
    // GET /<id>/original and GET /<id>/uploaded
    const auto slash = rest.find('/', 1);
    // For "/a1/original" the second slash is at 3, so the id is the 2 characters from 1, "a1", and
    // the rest is "/original".
    if (in.method == "GET" && slash != std::string::npos) {
      MigrationItem* m = item(rest.substr(1, slash - 1));
      const std::string what = rest.substr(slash);
      if (!m) return Outgoing::error(404, "the original is not in storage");
      if (what == "/original") return Outgoing::bytes(m->original);
      if (what == "/uploaded") {
        if (m->uploaded.empty()) return Outgoing::error(404, "no uploaded copy");
        return Outgoing::bytes(m->uploaded);
      }
    }
    return Outgoing::error(404, "Not found");
  }

  // ---- transport ----

  void serve_one(tcp::socket socket) {
    beast::error_code ec;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    // A client that breaks off or rejects the certificate ends here; the connection is dropped and
    // the loop goes on to the next.
    if (ec) return;
    beast::flat_buffer buffer;
    http::request_parser<http::vector_body<std::uint8_t>> parser;
    // 64 MiB. A larger body makes the read fail, and the connection closes without an HTTP answer.
    parser.body_limit(64u << 20);
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto req = parser.release();
    Incoming in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    const auto q = in.target.find('?');
    // Without a '?' `q` is npos and substr returns the whole target, so path and target are then
    // equal.
    in.path = in.target.substr(0, q);
    in.query = q == std::string::npos ? "" : in.target.substr(q + 1);
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // emplace keeps the first value when a header is repeated.
      in.headers.emplace(std::move(name), std::string(f.value()));
    }
    in.body = std::move(req.body());
    Outgoing out;
    // A handler may throw, for example on a JSON field of the wrong type. The client then gets a
    // 500 with the message and the server thread lives on; an exception leaving the thread would
    // end the whole test process.
    try {
      out = handle(in);
    } catch (const std::exception& e) {
      out = Outgoing::error(500, e.what());
    }
    http::response<http::vector_body<std::uint8_t>> res{static_cast<http::status>(out.status), 11};
    res.set(http::field::content_type, out.content_type);
    for (const auto& [n, v] : out.headers) res.insert(n, v);
    res.body() = std::move(out.body);
    // One request per connection: the single thread would otherwise be held by an idle client.
    // prepare_payload comes after the body is set, since it works out the Content-Length from it.
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }

  void run() {
    while (!stopping) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor->accept(socket, ec);
      // Checked again after accept, because the connection that woke it may be the one stop()
      // makes.
      if (stopping) return;
      if (!ec) serve_one(std::move(socket));
    }
  }
};

FakeMailServer::FakeMailServer(std::function<void(const std::string&, const std::string&)> issued)
    : impl_(std::make_unique<Impl>()) {
  // Returns 1 when the library was already initialised, so just a negative result is a failure. It
  // has to come before the first seal_for.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  impl_->issued = std::move(issued);
  const auto& cert =
      tarnwick_test_support::TestPki::instance().server(tarnwick_test_support::TestCert::Valid);
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
}

// The thread uses `impl_`, so it must be joined before the members are destroyed.
FakeMailServer::~FakeMailServer() { stop(); }

bool FakeMailServer::start() {
  beast::error_code ec;
  impl_->acceptor.emplace(impl_->io);
  // Port 0 lets the system choose a free port, so several servers can run side by side. The real
  // number is read back after listening, and before the thread starts.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor->open(at.protocol(), ec);
  if (!ec) impl_->acceptor->bind(at, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  impl_->port = impl_->acceptor->local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->run(); });
  return true;
}

void FakeMailServer::stop() {
  // Makes stop() do nothing when start() failed or was not called, and when it is called a second
  // time.
  if (!impl_->thread.joinable()) return;
  // Set before the connection is made: the thread must find it true when accept returns, or it
  // would serve that connection and block again.
  impl_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  beast::error_code ec;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  impl_->thread.join();
  // Closed after the join, since the server thread uses the acceptor until then.
  impl_->acceptor->close(ec);
}

std::uint16_t FakeMailServer::port() const { return impl_->port; }
std::string FakeMailServer::address() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeMailServer::ca_pem() { return tarnwick_test_support::TestPki::instance().ca_pem(); }

void FakeMailServer::add_registration_code(std::string code) {
  std::lock_guard lock(impl_->mu);
  impl_->codes.insert(std::move(code));
}

// A second call before the next signed request replaces the status, and 0 withdraws the refusal.
void FakeMailServer::refuse_next_signed(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_signed = status;
}

void FakeMailServer::add_migration_item(std::string id, std::string name,
                                        std::vector<std::uint8_t> original) {
  std::lock_guard lock(impl_->mu);
  // A new item has no upload, no switch and no failure, so the next listing offers it.
  impl_->migration.push_back(
      {std::move(id), std::move(name), std::move(original), {}, nullptr, false, {}});
}

FakeMailServer::Tally FakeMailServer::tally() const {
  // The accessors return copies made under the lock, so a test can examine them while the server
  // goes on answering.
  std::lock_guard lock(impl_->mu);
  return impl_->tally;
}
std::vector<FakeMailServer::Seen> FakeMailServer::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}
std::optional<FakeMailServer::MigrationItem> FakeMailServer::migration_item(
    const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& m : impl_->migration) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}
// Null for an unknown id. The tokens are left out; a test learns device tokens through the
// `issued` callback.
json FakeMailServer::device(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return nullptr;
  return {{"device_id", it->second.id},
          {"identifier", it->second.identifier},
          {"status", it->second.status},
          {"role", it->second.role},
          {"public_key", b64(it->second.public_key)}};
}
json FakeMailServer::mail_keys() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keys;
}

}  // namespace tarnwick_contract
