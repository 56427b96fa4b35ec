#include "src/vemo/keys.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo::keys {
namespace fs = std::filesystem;
namespace client_crypto = vemo_client::crypto;

namespace {

testing::FaultHook& fault_hook() {
  static testing::FaultHook hook;
  return hook;
}

// A durable step about to be taken; fails it when a test asked for a crash here.
AppResult<void> step(const fs::path& file, std::string_view what) {
  const auto& hook = fault_hook();
  if (hook && hook(file.filename().string() + ":" + std::string(what))) {
    return app_fail(AppError::io_errno(EIO));
  }
  return {};
}

AppError last_os_error() { return AppError::io_errno(errno); }

// Whether a file exists; only "not found" is an answer of false.
AppResult<bool> file_exists(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return app_fail(last_os_error());
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure (a deferred write error can surface here).
  AppResult<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return app_fail(last_os_error());
    return {};
  }

 private:
  int fd_;
};

// Flushes a file's or directory's data to stable storage.
AppResult<void> flush_to_storage(int fd) {
  for (;;) {
#ifdef __APPLE__
    // fsync on macOS only reaches the drive's cache; F_FULLFSYNC reaches the medium.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#else
    if (::fsync(fd) == 0) return {};
#endif
    if (errno != EINTR) return app_fail(last_os_error());
  }
}

AppResult<void> flush_directory(const fs::path& dir) {
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return app_fail(last_os_error());
  Fd fd(raw);
  if (auto flushed = flush_to_storage(fd.get()); !flushed) return flushed;
  return fd.close();
}

fs::path directory_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

AppResult<Bytes> read_file(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return app_fail(last_os_error());
  Fd fd(raw);
  Bytes content;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return app_fail(last_os_error());
    }
    content.insert(content.end(), chunk, chunk + n);
  }
  return content;
}

// Moves a next-DEK file that does not open out of the way without destroying it: after a
// committed re-encryption it may hold the only key to the server secrets. Never replaces an
// earlier set-aside copy.
AppResult<void> set_aside(const fs::path& file) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path target = file;
    target.replace_extension(attempt == 0 ? "bad" : std::to_string(attempt) + ".bad");
    // link + unlink: an existing target is never overwritten.
    if (::link(file.c_str(), target.c_str()) == 0) {
      if (::unlink(file.c_str()) != 0) return app_fail(last_os_error());
      return flush_directory(directory_of(file));
    }
    if (errno != EEXIST) return app_fail(last_os_error());
  }
  return app_fail(AppError::io_errno(EEXIST));
}

// Counts Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

ByteView bytes_of(std::string_view text) { return client_crypto::as_bytes(text); }

// "kdf_params.json" reader: any JSON object whose "salt_b64" member is a string; other
// members are ignored; a missing or repeated member is an error. Read with the SAX interface
// because the DOM would silently keep the last of repeated members.
class KdfParamsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> salt_b64;
  std::string error;

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("boolean"); }
  bool number_integer(number_integer_t) override { return value("integer"); }
  bool number_unsigned(number_unsigned_t) override { return value("integer"); }
  bool number_float(number_float_t, const string_t&) override { return value("floating point"); }
  bool string(string_t& text) override {
    if (depth_ == 1 && at_salt_) {
      salt_b64 = text;
      return true;
    }
    return value("string");
  }
  bool binary(binary_t&) override { return value("bytes"); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && at_salt_) return fail("invalid type: map, expected a string");
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    at_salt_ = name == "salt_b64";
    if (at_salt_ && seen_salt_) return fail("duplicate field `salt_b64`");
    seen_salt_ = seen_salt_ || at_salt_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 0 && !salt_b64) return fail("missing field `salt_b64`");
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("invalid type: sequence, expected struct KdfParams");
    if (depth_ == 1 && at_salt_) return fail("invalid type: sequence, expected a string");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool value(std::string_view type) {
    if (depth_ == 0)
      return fail("invalid type: " + std::string(type) + ", expected struct KdfParams");
    if (depth_ == 1 && at_salt_)
      return fail("invalid type: " + std::string(type) + ", expected a string");
    return true;
  }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  int depth_ = 0;
  bool at_salt_ = false;
  bool seen_salt_ = false;
};

AppResult<Bytes> parse_salt(const Bytes& content) {
  KdfParamsReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(content.begin(), content.end(), &reader);
  } catch (const nlohmann::json::exception& ex) {
    return app_fail(AppError::json(ex.what()));
  }
  if (!ok || !reader.salt_b64) {
    return app_fail(AppError::json(reader.error.empty() ? "invalid JSON" : reader.error));
  }
  auto salt = client_crypto::b64_decode(*reader.salt_b64);
  if (!salt) return app_fail(AppError::crypto("invalid salt encoding"));
  return std::move(*salt);
}

std::string kdf_params_json(std::string_view salt_b64) {
  // The indented form: brace, line break, two blanks, the member, line break, brace.
  return "{\n  \"salt_b64\": \"" + std::string(salt_b64) + "\"\n}";
}

}  // namespace

void testing::set_fault_hook(FaultHook hook) { fault_hook() = std::move(hook); }

SecretBytes random_bytes(std::size_t count) { return SecretBytes::random(count); }

AppResult<Bytes> aes256gcm_encrypt(ByteView key, ByteView plaintext) {
  auto blob = client_crypto::aes256gcm_encrypt(key, plaintext);
  if (!blob) return app_fail(AppError::from_client(blob.error()));
  return std::move(*blob);
}

AppResult<SecretBytes> aes256gcm_decrypt(ByteView key, ByteView blob) {
  if (blob.size() <= client_crypto::kAesNonceSize) {
    return app_fail(AppError::crypto("invalid encrypted blob"));
  }
  auto plain = client_crypto::aes256gcm_decrypt(key, blob);
  if (!plain) return app_fail(AppError::from_client(plain.error()));
  return std::move(*plain);
}

AppResult<SecretBytes> derive_kek(ByteView password, ByteView salt) {
  vemo_client::ensure_sodium();
  // libsodium's Argon2id takes exactly 16 bytes of salt, which is what this vault writes.
  if (salt.size() < 8) return app_fail(AppError::crypto("argon2 derive: Salt is too short"));
  if (salt.size() != crypto_pwhash_SALTBYTES) {
    return app_fail(AppError::crypto("argon2 derive: salt must be 16 bytes"));
  }
  SecretBytes kek(client_crypto::kKeySize);
  static constexpr std::uint8_t kNothing = 0;
  if (crypto_pwhash(kek.data(), kek.size(),
                    password.empty() ? reinterpret_cast<const char*>(&kNothing)
                                     : reinterpret_cast<const char*>(password.data()),
                    password.size(), salt.data(), kKdfPasses, kKdfMemoryKib * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return app_fail(AppError::crypto(errno == ENOMEM ? "argon2 derive: Memory allocation error"
                                                     : "argon2 derive: invalid parameters"));
  }
  return kek;
}

AppResult<void> rename_durably(const fs::path& source, const fs::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return app_fail(last_os_error());
  if (auto hooked = step(target, "renamed"); !hooked) return hooked;
  return flush_directory(directory_of(target));
}

AppResult<void> write_atomic(const fs::path& target, ByteView bytes) {
  fs::path temporary = target;
  temporary.replace_extension("tmp");
  const int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (raw < 0) return app_fail(last_os_error());
  Fd fd(raw);
  // A leftover temporary file keeps its old mode; vault files are the owner's alone.
  if (::fchmod(fd.get(), 0600) != 0) return app_fail(last_os_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return app_fail(last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto flushed = flush_to_storage(fd.get()); !flushed) return flushed;
  if (auto closed = fd.close(); !closed) return closed;
  if (auto hooked = step(target, "written"); !hooked) return hooked;
  return rename_durably(temporary, target);
}

AppResult<bool> has_master_password(const fs::path& dir) {
  auto wrapped = file_exists(dir / kWrappedDekFile);
  if (!wrapped || !*wrapped) return wrapped;
  return file_exists(dir / kCanaryFile);
}

AppResult<Bytes> load_or_create_salt(const fs::path& dir) {
  const fs::path path = dir / kKdfParamsFile;
  auto exists = file_exists(path);
  if (!exists) return app_fail(exists.error());
  if (*exists) {
    auto content = read_file(path);
    if (!content) return app_fail(content.error());
    return parse_salt(*content);
  }
  const SecretBytes salt = random_bytes(kSaltSize);
  const std::string text = kdf_params_json(client_crypto::b64_encode(salt.span()));
  // Written durably before any key depends on it: a salt lost in a crash after the wrapped
  // DEK reached the disk would make the vault unopenable.
  if (auto written = write_atomic(path, bytes_of(text)); !written) {
    return app_fail(written.error());
  }
  return parse_salt(Bytes(text.begin(), text.end()));
}

AppResult<NewKeys> setup(const fs::path& dir, std::string_view password) {
  auto present = has_master_password(dir);
  if (!present) return app_fail(present.error());
  if (*present) return app_fail(AppError::invalid_input("master password already set"));
  if (scalar_count(password) < kMinPasswordChars) {
    return app_fail(AppError::invalid_input("master password must be at least 8 characters"));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return app_fail(AppError::io(ec));
  // A next-DEK file left from an earlier vault can never be opened by the new KEK; keep it
  // aside rather than destroy it. Best effort: it is not needed for the new vault.
  if (auto next = file_exists(dir / kNextWrappedDekFile); next && *next) {
    (void)set_aside(dir / kNextWrappedDekFile);
  }
  auto salt = load_or_create_salt(dir);
  if (!salt) return app_fail(salt.error());
  auto kek = derive_kek(bytes_of(password), *salt);
  if (!kek) return app_fail(kek.error());
  SecretBytes dek = random_bytes(client_crypto::kKeySize);
  auto wrapped = aes256gcm_encrypt(kek->span(), dek.span());
  if (!wrapped) return app_fail(wrapped.error());
  auto canary = aes256gcm_encrypt(dek.span(), bytes_of(vemo_client::labels::kVaultCanary));
  if (!canary) return app_fail(canary.error());
  // The wrapped DEK goes first: until the canary exists the vault reads as having no
  // password, and a repeated setup simply replaces both.
  if (auto written = write_atomic(dir / kWrappedDekFile, *wrapped); !written) {
    return app_fail(written.error());
  }
  if (auto written = write_atomic(dir / kCanaryFile, *canary); !written) {
    return app_fail(written.error());
  }
  return NewKeys{std::move(dek), std::move(*kek)};
}

AppResult<UnlockedKeys> unlock(const fs::path& dir, std::string_view password) {
  auto present = has_master_password(dir);
  if (!present) return app_fail(present.error());
  if (!*present) return app_fail(AppError::invalid_input("no master password set"));
  auto salt = load_or_create_salt(dir);
  if (!salt) return app_fail(salt.error());
  auto kek = derive_kek(bytes_of(password), *salt);
  if (!kek) return app_fail(kek.error());
  return unlock_with_kek(dir, std::move(*kek));
}

AppResult<UnlockedKeys> unlock_with_kek(const fs::path& dir, SecretBytes kek) {
  auto present = has_master_password(dir);
  if (!present) return app_fail(present.error());
  if (!*present) return app_fail(AppError::invalid_input("no master password set"));

  auto wrapped = read_file(dir / kWrappedDekFile);
  if (!wrapped) return app_fail(wrapped.error());
  auto dek = aes256gcm_decrypt(kek.span(), *wrapped);
  if (!dek) return app_fail(AppError::wrong_password());
  if (dek->size() != client_crypto::kKeySize) {
    return app_fail(AppError::crypto("invalid DEK length"));
  }

  const fs::path next_path = dir / kNextWrappedDekFile;
  auto next_exists = file_exists(next_path);
  if (!next_exists) return app_fail(next_exists.error());
  if (*next_exists) {
    auto next_blob = read_file(next_path);
    if (!next_blob) return app_fail(next_blob.error());
    auto next = aes256gcm_decrypt(kek.span(), *next_blob);
    if (next && next->size() == client_crypto::kKeySize) {
      // A swap is pending: the canary may already be sealed under the next DEK.
      return UnlockedKeys{std::move(*dek), std::move(kek), std::move(*next)};
    }
    if (auto moved = set_aside(next_path); !moved) return app_fail(moved.error());
  }

  auto canary_blob = read_file(dir / kCanaryFile);
  if (!canary_blob) return app_fail(canary_blob.error());
  auto canary = aes256gcm_decrypt(dek->span(), *canary_blob);
  if (!canary) return app_fail(canary.error());
  if (!canary->equals(bytes_of(vemo_client::labels::kVaultCanary))) {
    return app_fail(AppError::crypto("DEK validation failed"));
  }
  return UnlockedKeys{std::move(*dek), std::move(kek), std::nullopt};
}

AppResult<void> begin_dek_swap(const fs::path& dir, ByteView kek, ByteView next_dek) {
  // A next key that could never serve as a DEK must not be recorded as one.
  if (next_dek.size() != client_crypto::kKeySize) {
    return app_fail(AppError::crypto("invalid AES-256 key length"));
  }
  auto blob = aes256gcm_encrypt(kek, next_dek);
  if (!blob) return app_fail(blob.error());
  return write_atomic(dir / kNextWrappedDekFile, *blob);
}

AppResult<void> finish_dek_swap(const fs::path& dir, ByteView next_dek) {
  auto canary = aes256gcm_encrypt(next_dek, bytes_of(vemo_client::labels::kVaultCanary));
  if (!canary) return app_fail(canary.error());
  if (auto written = write_atomic(dir / kCanaryFile, *canary); !written) return written;
  return rename_durably(dir / kNextWrappedDekFile, dir / kWrappedDekFile);
}

}  // namespace vemo::keys
