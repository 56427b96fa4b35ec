/*
 * Drives enrolment, mail-key, device-approval and attachment-migration flows by pairing commands
 * sent through invoke_ with HTTP requests sent through fetch_. A flow usually asks a command to
 * prepare key material, posts the result with request(), then passes the server's answer back to
 * another command. request() picks the credential from the path, using address_ and signing_on_,
 * which status_check() refreshes; the enrolment flows set address_ themselves before their first
 * request. Joining spans two calls: start_join() must succeed before poll_approval(), which reuses
 * join_server_id_. Failures come back as std::unexpected with a sentence for the user.
 */
#include "tests/contract/interface_driver.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace tarnwick_contract {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Gives 64 lowercase hex digits. request() puts this into the signature, so a request without a
// body signs the hash of zero bytes rather than an empty field.
std::string sha256_hex(const Bytes& in) {
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3f becomes '3' and then 'f'.
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char above 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Narrows the view from both ends and copies only what is left; text made of white space alone
// gives an empty string, which callers report as missing input.
std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Letters, digits, "+", "." or "-" before "://".
bool has_scheme(std::string_view s) {
  // Text with nothing before "://" counts as having no scheme, and so does "localhost:3000", whose
  // colon has no slashes after it; normalise_server_address() then puts https in front.
  const auto at = s.find("://");
  if (at == std::string_view::npos || at == 0) return false;
  return std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(at), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-';
  });
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The fixed sentence for a registration or addition code the server refused.
std::optional<std::string> code_text(const std::string& code, bool addition) {
  // The addition wording points to the user's other device, where such a code is made. A code not
  // listed here gives nullopt, so the caller can fall back to the server's own message.
  if (code == "invalid_token") {
    return addition ? "That code is not valid for this server."
                    : "That registration code is not valid for this server.";
  }
  if (code == "token_expired") {
    return addition ? "That code has expired. Create a new one on your other device."
                    : "That registration code has expired. Ask for a new one.";
  }
  if (code == "token_used") {
    return addition ? "That code has already been used. Create a new one on your other device."
                    : "That registration code has already been used.";
  }
  return std::nullopt;
}

std::string b64(const Bytes& in) {
  // Base64 needs four characters for each started group of three bytes, and EVP_EncodeBlock also
  // writes a closing NUL. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9 bytes of room; the call
  // returns 8, and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Turns typed text into one canonical form, so the same server has one spelling.
// "HOST:443/Api/?x=1" gets the https scheme, a lower-case host, no port because 443 is the
// default, and the path "/Api" without its query or last slash.
std::expected<std::string, std::string> normalise_server_address(std::string_view typed) {
  std::string s = trim(typed);
  if (s.empty()) return std::unexpected("Server address is required.");
  if (!has_scheme(s)) s = "https://" + s;
  const auto at = s.find("://");
  const std::string scheme = lower(s.substr(0, at));
  std::string rest = s.substr(at + 3);
  // With no path, query or fragment this is npos: substr(0, npos) then takes the whole rest as
  // authority, while the path needs its own test because substr(npos) would throw.
  const auto end = rest.find_first_of("/?#");
  std::string authority = lower(rest.substr(0, end));
  std::string path = end == std::string::npos ? "" : rest.substr(end);
  // Query and fragment are cut off, since request paths are appended straight to the result. The
  // path keeps its case, unlike scheme and host.
  path = path.substr(0, path.find_first_of("?#"));
  std::string host = authority, port;
  // An IPv6 literal has colons of its own, so a port is looked for only after the closing bracket.
  // If that bracket is missing, close + 1 wraps to 0, the host becomes empty and the address is
  // refused below.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Plain http is accepted for these three exact spellings only; any other host needs https.
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (host.empty() || !(scheme == "https" || (scheme == "http" && loopback))) {
    return std::unexpected("Server address must start with https://");
  }
  // Default ports are dropped per scheme, so http with port 443 keeps its port.
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  // The loop that follows strips trailing slashes so that adding "/mail/keys" gives no double
  // slash. It can't eat into "://" because the host is known not to be empty.
  std::string out = scheme + "://" + host + (port.empty() ? "" : ":" + port) + path;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Splits a reply into a four-byte big-endian length, that many bytes of JSON, and the sealed bytes
// that follow. For example 00 00 00 02, "{}" and three more bytes give n = 2, an empty object and
// three sealed bytes. Nothing after the JSON is allowed and leaves sealed empty.
std::expected<Framed, std::string> read_frame(const std::vector<std::uint8_t>& reply) {
  if (reply.size() < 4) return std::unexpected("short frame");
  const std::size_t n = (std::size_t{reply[0]} << 24) | (std::size_t{reply[1]} << 16) |
                        (std::size_t{reply[2]} << 8) | std::size_t{reply[3]};
  // Must come before the parse, whose end iterator would otherwise lie beyond the reply.
  if (reply.size() < 4 + n) return std::unexpected("frame length beyond the reply");
  Framed out;
  // The last argument turns off exceptions: broken JSON gives a discarded value, which the object
  // test below also catches.
  out.fields = json::parse(reply.begin() + 4, reply.begin() + 4 + static_cast<std::ptrdiff_t>(n),
                           nullptr, false);
  if (!out.fields.is_object()) return std::unexpected("frame fields are not a JSON object");
  out.sealed.assign(reply.begin() + 4 + static_cast<std::ptrdiff_t>(n), reply.end());
  return out;
}

// Runs a command that is expected to answer JSON. Null arguments are sent as an empty object, and
// a bytes answer is treated as an error, so callers see either a JSON value or a reason.
std::expected<json, std::string> InterfaceDriver::call(const std::string& command, json args) {
  app_lib::Reply r = invoke_(command, args.is_null() ? json::object() : std::move(args), {});
  if (r.kind == app_lib::Reply::Kind::Failure) return std::unexpected(r.error);
  if (r.kind == app_lib::Reply::Kind::Bytes) return std::unexpected(command + " answered bytes");
  return r.value;
}

// For commands with a binary body. The reply is returned unjudged, so the caller has to check its
// kind before using the body or value.
app_lib::Reply InterfaceDriver::call_raw(const std::string& command, std::vector<std::uint8_t> body,
                                         app_lib::Headers headers) {
  return invoke_(command, std::move(body), std::move(headers));
}

// Brings this driver's state in line with the command side. The enrolment flows end with it,
// because requests outside "/vemo/" go out unsigned until signing_on_ is set here.
std::expected<json, std::string> InterfaceDriver::status_check() {
  auto status = call("vemo_status");
  if (!status) return status;
  const json& server = (*status)["server"];
  // Without a server object the earlier address_ is kept, while signing_on_ below still becomes
  // false.
  if (server.is_object()) address_ = server["server_url"];
  // All three must hold: unlocked, a server known, and registration finished. A server that is
  // still waiting for approval therefore gets no signed requests.
  signing_on_ = (*status)["unlocked"] == true && server.is_object() &&
                server["registration_status"] == "joined";
  return status;
}

// Looks at "message" before "error" and skips a value that isn't a string. nullopt lets the caller
// supply its own wording, usually with the status number.
std::optional<std::string> InterfaceDriver::server_message(const HttpResponse& response) {
  const json body = body_json(response);
  if (!body.is_object()) return std::nullopt;
  for (const char* key : {"message", "error"}) {
    if (body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
  }
  return std::nullopt;
}

// Read as the HTTP plugin's caller does: JSON when the content type says so, else text.
json InterfaceDriver::body_json(const HttpResponse& response) {
  // An empty body becomes null and plain text becomes a JSON string, so one is_object() test in
  // the callers rules out both.
  if (response.body.empty()) return nullptr;
  const std::string type = lower(response.header("content-type"));
  // Matches "application/json" with or without parameters, and suffixed types such as
  // "application/problem+json".
  if (type.find("/json") == std::string::npos && type.find("+json") == std::string::npos) {
    return response.text();
  }
  json parsed = json::parse(response.body.begin(), response.body.end(), nullptr, false);
  // A body that claims to be JSON but doesn't parse is kept as text, so it can still be shown and
  // still fails the object test.
  return parsed.is_discarded() ? json(response.text()) : parsed;
}

// Builds the body, then attaches the credential, then sends. An error means that a credential
// command or the transfer failed; an HTTP error status is returned as a normal response for the
// caller to judge.
std::expected<HttpResponse, std::string> InterfaceDriver::request(const std::string& method,
                                                                  const std::string& path_and_query,
                                                                  Body body) {
  HttpRequest req;
  req.method = method;
  // Before an address is known the request goes to this local default, and on_server below stays
  // false, so no credential is attached.
  const std::string base = address_.empty() ? "http://127.0.0.1:3000" : address_;
  req.url = base + path_and_query;
  switch (body.kind) {
    case Body::Kind::None:
      break;
    case Body::Kind::Json:
      req.body = to_bytes(body.json.dump());
      req.headers.emplace_back("Content-Type", "application/json");
      break;
    case Body::Kind::Form: {
      unsigned char random[12];
      RAND_bytes(random, sizeof random);
      std::string boundary = "----tarnwick";
      // Each random byte gives one hex digit from its low four bits, 0xa7 giving '7', so the
      // boundary ends in twelve random digits.
      for (auto b : random) boundary += "0123456789abcdef"[b & 15];
      for (const auto& part : body.form) {
        std::string head =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (!part.filename.empty()) head += "; filename=\"" + part.filename + "\"";
        head += "\r\n";
        if (!part.type.empty()) head += "Content-Type: " + part.type + "\r\n";
        head += "\r\n";
        req.body.insert(req.body.end(), head.begin(), head.end());
        // The file name decides which member is sent: value for a plain field, bytes for a file. A
        // part with bytes but no file name would go out with its value instead.
        if (part.filename.empty()) {
          req.body.insert(req.body.end(), part.value.begin(), part.value.end());
        } else {
          req.body.insert(req.body.end(), part.bytes.begin(), part.bytes.end());
        }
        // This line break belongs to the next boundary, not to the content, so binary parts arrive
        // at their exact length.
        req.body.push_back('\r');
        req.body.push_back('\n');
      }
      const std::string tail = "--" + boundary + "--\r\n";
      req.body.insert(req.body.end(), tail.begin(), tail.end());
      req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
      break;
    }
  }

  // Which credential: the path after the server address decides.
  const auto q = path_and_query.find('?');
  // The query is removed first, so that the exact comparisons below also match a path that carries
  // one.
  const std::string path = path_and_query.substr(0, q);
  const std::string query = q == std::string::npos ? "" : path_and_query.substr(q + 1);
  // The added slash means the address must end where the request path begins; a mere shared prefix
  // is not enough.
  const bool on_server = !address_.empty() && req.url.starts_with(address_ + "/");
  if (on_server && path.starts_with("/vemo/")) {
    // The approval poll runs before the device has its own token, so it uses the pending bearer.
    // The init and device calls are the ones that obtain a token and go without a credential;
    // other "/vemo/" paths use the device bearer.
    if (path == "/vemo/register/status") {
      auto bearer = call("vemo_pending_bearer");
      if (!bearer) return std::unexpected(bearer.error());
      req.headers.emplace_back("Authorization", *bearer);
    } else if (path != "/vemo/register/init" && path != "/vemo/register/device") {
      auto bearer = call("vemo_device_bearer");
      if (!bearer) return std::unexpected(bearer.error());
      req.headers.emplace_back("Authorization", *bearer);
    }
  } else if (on_server && signing_on_ && !path.starts_with("/.well-known/")) {
    // The URL's path as sent (the server address's own path included).
    const auto after_scheme = req.url.find("://") + 3;
    // A slash is certain to be found, as on_server required one after the address. If the address
    // has the path "/api", a request for "/mail/keys?x=1" is signed with the path "/api/mail/keys"
    // and the query "x=1".
    const auto path_start = req.url.find('/', after_scheme);
    std::string url_path = req.url.substr(path_start);
    url_path = url_path.substr(0, url_path.find('?'));
    // Signing comes after the body is complete, because the hash covers its exact bytes; changing
    // req.body, the method or the URL after this would make the signature wrong.
    auto header = call("vemo_sign_request", {{"method", method},
                                             {"path", url_path},
                                             {"query", query},
                                             {"body_sha256", sha256_hex(req.body)}});
    if (!header) return std::unexpected(header.error());
    // Counts headers that were produced, whether or not the server later accepts them.
    ++signatures_;
    req.headers.emplace_back("Authorization", *header);
  }
  auto response = fetch_(req);
  if (!response) return std::unexpected("Network error: " + response.error());
  return response;
}

// Enrols the first device in a fixed order: prepare keys locally, send the public part with the
// code, store the server's answer through finalize, then refresh the status.
std::expected<void, std::string> InterfaceDriver::register_first_device(
    std::string_view typed, std::string_view code_typed) {
  auto address = normalise_server_address(typed);
  if (!address) return std::unexpected(address.error());
  const std::string code = trim(code_typed);
  if (code.empty()) return std::unexpected("Registration code is required.");
  auto prepared = call("vemo_init_prepare", {{"server_url", *address}});
  if (!prepared) return std::unexpected(prepared.error());
  // Set only once the prepare command has accepted the address, and before the request, which
  // builds its URL from it.
  address_ = *address;
  // Used both when nothing answers and when the answer is not a JSON object, as from a web page at
  // a mistyped address.
  const std::string unreachable = "Could not reach " + *address + ". Check the server address.";
  auto response = request_json("POST", "/vemo/register/init",
                               {{"token", code},
                                {"public_key", (*prepared)["device_public_key"]},
                                {"identifier", (*prepared)["identifier"]},
                                {"canary", (*prepared)["canary"]}});
  if (!response) return std::unexpected(unreachable);
  const json body = body_json(*response);
  if (!body.is_object()) return std::unexpected(unreachable);
  // Status 200 alone is not enough; the body must also say "registered". Otherwise the reason is
  // chosen in order: the fixed sentence for a known code, the server's message, then the bare
  // status number.
  if (response->status != 200 || body.value("status", "") != "registered") {
    if (auto text = code_text(body.value("code", ""), false)) return std::unexpected(*text);
    if (auto message = server_message(*response)) return std::unexpected(*message);
    return std::unexpected("Registration failed (" + std::to_string(response->status) + ").");
  }
  auto finalized = call("vemo_init_finalize", {{"server_id", (*prepared)["server_id"]},
                                               {"device_id", body["device_id"]},
                                               {"device_token", body["device_token"]},
                                               {"server_public_key", body["server_public_key"]}});
  if (!finalized) return std::unexpected(finalized.error());
  // Switches on request signing if the status now says "joined", which the later calls outside
  // "/vemo/" depend on.
  if (auto s = status_check(); !s) return std::unexpected(s.error());
  return {};
}

// Trims and lower-cases the name before both requests, so the name asked about is the name
// created.
std::expected<void, std::string> InterfaceDriver::create_owner(std::string_view username_typed) {
  const std::string username = lower(trim(username_typed));
  auto available = request("GET", "/auth/owner/availability?username=" + username);
  if (!available) return std::unexpected(available.error());
  auto created = request_json("POST", "/auth/owner", {{"username", username}});
  if (!created) return std::unexpected(created.error());
  const json body = body_json(*created);
  const std::string code = body.is_object() ? body.value("code", "") : "";
  // A 409 that says "owner_exists", or gives no code, counts as done: the owner is there already,
  // so only the local mark is missing. A 409 with another code is a refusal.
  if (created->status == 201 ||
      (created->status == 409 && (code.empty() || code == "owner_exists"))) {
    auto marked = call("vemo_set_owner_created");
    if (!marked) return std::unexpected(marked.error());
    return {};
  }
  return std::unexpected(server_message(*created).value_or(username + " can't be used"));
}

// Returns "ready" when keys are loaded, "setup" when the account has no mail key yet, and
// "missing" when it has one but none of the grants could be loaded here.
std::expected<std::string, std::string> InterfaceDriver::load_mail_keys() {
  auto response = request("GET", "/mail/keys");
  std::optional<std::string> network_failure;
  json body;
  if (!response) {
    network_failure = response.error();
  } else {
    body = body_json(*response);
    // An answer that isn't from the API is handled like a lost connection, so a stray page with
    // status 200 can't lead to the stored keys being forgotten.
    if (!body.is_object() || (response->status == 200 && !body["grants"].is_array())) {
      network_failure =
          "The server's answer was not from the API (" + std::to_string(response->status) + ").";
    }
  }
  if (network_failure) {
    // Offline fallback: keys stored earlier are enough to be "ready". With none, the original
    // network error is reported, not the result of this command.
    auto stored = call("mail_load_stored_keys");
    if (stored && stored->get<std::uint64_t>() > 0) return std::string("ready");
    return std::unexpected(*network_failure);
  }
  if (response->status != 200) {
    // A 401 or 403 is not taken as word that the grants are gone: the stored copy stays.
    return std::unexpected(server_message(*response).value_or(
        "Could not load mail keys (" + std::to_string(response->status) + ")."));
  }
  // Only a 200 answer from the API with no current key gets this far, and only then is the stored
  // copy dropped.
  if (body["current"].is_null()) {
    if (auto forgot = call("mail_forget_stored_keys"); !forgot)
      return std::unexpected(forgot.error());
    return std::string("setup");
  }
  // The server writes "wrappedKey" and the command expects "wrapped_key", so each grant is rebuilt
  // rather than passed on.
  json grants = json::array();
  for (const auto& g : body["grants"]) {
    grants.push_back({{"version", g["version"]}, {"wrapped_key", g["wrappedKey"]}});
  }
  auto loaded = call("mail_load_keys", {{"grants", grants}});
  if (!loaded) return std::unexpected(loaded.error());
  return std::string(loaded->get<std::uint64_t>() == 0 ? "missing" : "ready");
}

// Creates the account's key and returns the recovery phrase. The POST carries public keys and
// wrapped grants; the phrase itself is not part of it.
std::expected<std::string, std::string> InterfaceDriver::create_mail_key() {
  auto setup = call("mail_prepare_setup");
  if (!setup) return std::unexpected(setup.error());
  json grants = json::array();
  for (const auto& g : (*setup)["grants"]) {
    grants.push_back({{"recipientId", g["recipient_id"]}, {"wrappedKey", g["wrapped_key"]}});
  }
  auto posted = request_json("POST", "/mail/keys",
                             {{"publicKey", (*setup)["public_key"]},
                              {"recoveryPublicKey", (*setup)["recovery_public_key"]},
                              {"grants", grants}});
  if (!posted) return std::unexpected(posted.error());
  if (posted->status != 201) {
    return std::unexpected(server_message(*posted).value_or("Could not save the mail key (" +
                                                            std::to_string(posted->status) + ")."));
  }
  // Reads the key back from the server before the phrase is returned, so the user gets a phrase
  // only for a key that this device can load.
  auto state = load_mail_keys();
  if (!state || *state != "ready") return std::unexpected("The new mail key could not be loaded.");
  return (*setup)["recovery_phrase"].get<std::string>();
}

std::expected<std::string, std::string> InterfaceDriver::request_addition_code() {
  // The path lies under "/vemo/", so request() adds the device bearer; the calling device has to
  // be enrolled already.
  auto response = request_json("POST", "/vemo/register/request-addition-token", json::object());
  if (!response) return std::unexpected(response.error());
  const json body = body_json(*response);
  if (response->status != 200 || !body.is_object() || !body["addition_token"].is_string()) {
    return std::unexpected(server_message(*response).value_or(
        "Could not create a device code (" + std::to_string(response->status) + ")."));
  }
  return body["addition_token"].get<std::string>();
}

// Starts a join and stops at "waiting". The device is not usable until poll_approval() has
// returned "approved".
std::expected<void, std::string> InterfaceDriver::start_join(std::string_view typed,
                                                             std::string_view code_typed) {
  auto address = normalise_server_address(typed);
  if (!address) return std::unexpected(address.error());
  const std::string code = trim(code_typed);
  if (code.empty()) return std::unexpected("The code from your other device is required.");
  auto prepared = call("vemo_join_prepare", {{"server_url", *address}});
  if (!prepared) return std::unexpected(prepared.error());
  address_ = *address;
  const std::string unreachable = "Could not reach " + *address + ". Check the server address.";
  auto response = request_json("POST", "/vemo/register/device",
                               {{"addition_token", code},
                                {"public_key", (*prepared)["device_public_key"]},
                                {"identifier", (*prepared)["identifier"]}});
  if (!response) return std::unexpected(unreachable);
  const json body = body_json(*response);
  if (!body.is_object()) return std::unexpected(unreachable);
  if (response->status != 200 || body.value("status", "") != "pending_approval") {
    if (auto text = code_text(body.value("code", ""), true)) return std::unexpected(*text);
    if (auto message = server_message(*response)) return std::unexpected(*message);
    return std::unexpected("Joining failed (" + std::to_string(response->status) + ").");
  }
  // Kept for poll_approval(), whose finalize command needs the same server id.
  join_server_id_ = (*prepared)["server_id"];
  // Has to happen before the first poll, as request() then asks the command side for the pending
  // bearer.
  auto stored = call("vemo_join_store_pending", {{"server_id", join_server_id_},
                                                 {"device_id", body["device_id"]},
                                                 {"pending_token", body["pending_token"]}});
  if (!stored) return std::unexpected(stored.error());
  return {};
}

// One poll without waiting; the caller repeats it. A refusal by the other device is an error,
// while "pending" and "approved" are normal results.
std::expected<std::string, std::string> InterfaceDriver::poll_approval() {
  auto response = request("GET", "/vemo/register/status");
  if (!response) return std::unexpected(response.error());
  const json body = body_json(*response);
  if (!body.is_object()) return std::unexpected("The approval poll was not understood.");
  const std::string status = body.value("status", "");
  if (status == "rejected") return std::unexpected("Your other device declined this request.");
  // A missing or unknown status also counts as pending, so the caller goes on asking.
  if (status != "approved") return std::string("pending");
  // The content key is optional: if the server leaves it out, null is passed, while the other
  // fields are taken straight from the answer.
  auto finalized = call("vemo_join_finalize",
                        {{"server_id", join_server_id_},
                         {"encrypted_device_token", body["encrypted_device_token"]},
                         {"server_public_key", body["server_public_key"]},
                         {"encrypted_master_key", body["encrypted_master_key"]},
                         {"main_device_public_key", body["main_device_public_key"]},
                         {"encrypted_content_dek", body.value("encrypted_content_dek", json())}});
  if (!finalized) return std::unexpected(finalized.error());
  // The account already has an owner when a device joins it, so the mark is set without calling
  // create_owner().
  if (auto marked = call("vemo_set_owner_created"); !marked) return std::unexpected(marked.error());
  if (auto s = status_check(); !s) return std::unexpected(s.error());
  return std::string("approved");
}

// Looks up the device's public key, has the command encrypt the account's keys for it, and posts
// the result. Mail access is granted in a second request, after the approval.
std::expected<void, std::string> InterfaceDriver::approve(const std::string& device_id) {
  auto listed = request("GET", "/vemo/devices");
  if (!listed) return std::unexpected(listed.error());
  const json body = body_json(*listed);
  if (listed->status != 200 || !body.is_object() || !body["devices"].is_array()) {
    return std::unexpected("Could not load devices (" + std::to_string(listed->status) + ")");
  }
  std::string public_key;
  for (const auto& d : body["devices"]) {
    if (d.value("device_id", "") == device_id && d["public_key"].is_string())
      public_key = d["public_key"];
  }
  // Covers both an id that is not in the list and an entry without a usable key.
  if (public_key.empty()) return std::unexpected("That device is no longer waiting for approval.");
  auto approval = call("vemo_prepare_approval", {{"device_public_key", public_key}});
  if (!approval) return std::unexpected(approval.error());
  auto approved = request_json("POST", "/vemo/register/approve",
                               {{"device_id", device_id},
                                {"encrypted_master_key", (*approval)["encrypted_master_key"]},
                                {"encrypted_content_dek", (*approval)["encrypted_content_dek"]}});
  if (!approved) return std::unexpected(approved.error());
  if (approved->status != 200) {
    return std::unexpected(server_message(*approved).value_or(
        "Could not approve the device (" + std::to_string(approved->status) + ")"));
  }
  // With no mail grants prepared the second request is skipped, so an account without a mail key
  // can still approve devices.
  if (!(*approval)["mail_grants"].empty()) {
    json grants = json::array();
    for (const auto& g : (*approval)["mail_grants"]) {
      grants.push_back({{"recipientId", device_id},
                        {"version", g["version"]},
                        {"wrappedKey", g["wrapped_key"]}});
    }
    auto granted = request_json("POST", "/mail/keys/grants", {{"grants", grants}});
    // The approval has already taken effect and is not undone, which is why the sentence reports
    // the two results separately.
    if (!granted || granted->status != 200) {
      return std::unexpected("The device was approved, but giving it access to your mail failed");
    }
  }
  return {};
}

// Works through the server's queue in batches of up to ten until a batch comes back empty. An item
// that is dealt with ends in "/fail" or "/switch"; the loop relies on the server then leaving it
// out. An error ends the run and drops the outcome gathered so far.
std::expected<InterfaceDriver::MigrationOutcome, std::string>
InterfaceDriver::migrate_attachments() {
  const std::string prefix = "/mail/attachments/migration";
  MigrationOutcome outcome;
  for (;;) {
    auto next = request("GET", prefix + "/next?limit=10");
    if (!next) return std::unexpected(next.error());
    const json listed = body_json(*next);
    if (next->status != 200 || !listed.is_object() || !listed["attachments"].is_array()) {
      return std::unexpected("Migration: status " + std::to_string(next->status));
    }
    if (listed["attachments"].empty()) return outcome;
    for (const auto& entry : listed["attachments"]) {
      const std::string id = entry["id"];
      // Gives up on one item and lets the run go on: the reason is recorded and reported to the
      // server. Only a failure to send the report stops the run.
      auto refuse = [&](const std::string& reason) -> std::expected<void, std::string> {
        outcome.refused.emplace_back(id, reason);
        auto failed = request_json("POST", prefix + "/fail", {{"id", id}, {"reason", reason}});
        if (!failed) return std::unexpected(failed.error());
        return {};
      };
      auto original = request("GET", prefix + "/" + id + "/original");
      if (!original) return std::unexpected(original.error());
      // A missing original concerns this item alone; other statuses may affect the whole queue, so
      // they end the run.
      if (original->status == 404) {
        if (auto r = refuse("the original is not in storage"); !r)
          return std::unexpected(r.error());
        continue;
      }
      if (original->status != 200) {
        return std::unexpected("Downloading the original: status " +
                               std::to_string(original->status));
      }
      // An entry without a file name is sealed under its id. The name travels in a header as
      // Base64, since it may hold characters that a header can't carry.
      const std::string name = entry.value("filename", id);
      app_lib::Reply sealed = call_raw(
          "mail_migration_seal", original->body,
          {{"x-attachment-id", id}, {"x-attachment-name", b64(Bytes(name.begin(), name.end()))}});
      if (sealed.kind != app_lib::Reply::Kind::Bytes) {
        return std::unexpected("Sealing: " + sealed.error);
      }
      auto frame = read_frame(sealed.body);
      if (!frame) return std::unexpected("Sealing: " + frame.error());
      Body form{Body::Kind::Form, nullptr, {}};
      // Strings go in as they are, because dump() would put quotes around them; other values use
      // their JSON text, so the number 3 becomes "3".
      for (const auto& [key, value] : frame->fields.items()) {
        form.form.push_back(
            {key, value.is_string() ? value.get<std::string>() : value.dump(), "", "", {}});
      }
      // The file name must not be empty, or request() would send the empty value in place of the
      // sealed bytes.
      form.form.push_back(
          {"attachment", "", "attachment", "application/octet-stream", frame->sealed});
      auto uploaded = request("POST", prefix + "/upload", std::move(form));
      if (!uploaded) return std::unexpected(uploaded.error());
      if (uploaded->status == 400) {
        if (auto r = refuse(server_message(*uploaded).value_or("upload refused")); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      if (uploaded->status != 201) {
        return std::unexpected("Uploading: status " + std::to_string(uploaded->status));
      }
      // Fetches the copy back from the server, so that the check below covers what was really
      // stored and not the bytes held in memory.
      auto copy = request("GET", prefix + "/" + id + "/uploaded");
      if (!copy) return std::unexpected(copy.error());
      if (copy->status != 200) {
        if (auto r = refuse("the uploaded copy is not in storage"); !r)
          return std::unexpected(r.error());
        continue;
      }
      // The ack, key version and hash come from the local sealing step, not from the server, so
      // the stored copy is compared with what this device made.
      app_lib::Reply verified =
          call_raw("mail_migration_verify", copy->body,
                   {{"x-attachment-id", id},
                    {"x-attachment-ack", frame->fields["ack"].get<std::string>()},
                    {"x-attachment-key-version",
                     std::to_string(frame->fields["keyVersion"].get<std::uint64_t>())},
                    {"x-attachment-sha256", frame->fields["sha256"].get<std::string>()}});
      if (verified.kind != app_lib::Reply::Kind::Json)
        return std::unexpected("Verifying: " + verified.error);
      // Recorded before the verdict is judged, so outcome.verdicts holds failed checks as well.
      outcome.verdicts.push_back(verified.value);
      if (verified.value["ok"] != true) {
        const std::string reason = verified.value["reason"].is_string()
                                       ? verified.value["reason"].get<std::string>()
                                       : "the uploaded copy does not open";
        if (auto r = refuse(reason); !r) return std::unexpected(r.error());
        continue;
      }
      // Reached only after the stored copy has passed the check. An earlier switch could replace a
      // readable original with a copy that doesn't open.
      auto switched = request_json("POST", prefix + "/switch", {{"id", id}});
      if (!switched) return std::unexpected(switched.error());
      if (switched->status != 200) {
        return std::unexpected("Switching: status " + std::to_string(switched->status));
      }
      outcome.switched.push_back(id);
    }
  }
}

// Asks repeatedly whether the draft has reached the server, and requests one sync along the way.
std::expected<void, std::string> InterfaceDriver::wait_until_pushed(
    const std::string& draft_id, std::chrono::milliseconds every, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool asked = false;
  for (;;) {
    auto pushed = call("mail_local_draft_pushed", {{"id", draft_id}});
    // Only a real "true" means the draft is on the server; a failed check proves nothing.
    if (pushed && *pushed == true) return {};
    // The sync is requested once, after the first check that worked and said "not yet". Its result
    // is ignored because the next check shows whether it helped.
    if (pushed && !asked) {
      asked = true;
      (void)call("sync_now");
    }
    // Tested after the check, so even a limit of zero checks once. With a limit of 250 ms and an
    // interval of 100 ms, and instant calls, checks fall at 0, 100, 200 and 300 ms, and the last
    // one gives up.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          "This draft is saved on this device but hasn't reached the server yet. Connect and try "
          "again.");
    }
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tarnwick_contract
