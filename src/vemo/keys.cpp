#include "src/vemo/keys.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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

// The number N of a set-aside copy named "<stem>.N.bad" (decimal, no leading zero).
std::optional<std::uint64_t> set_aside_number(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || !name.ends_with(".bad")) return std::nullopt;
  name.remove_prefix(stem.size());
  name.remove_suffix(4);
  if (name.size() < 2 || name[0] != '.' || name[1] == '0') return std::nullopt;
  name.remove_prefix(1);
  std::uint64_t number = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// The next free number for a set-aside copy: one past the highest in use, or, should that
// not fit, the lowest one free. Copies a person deleted leave gaps that are not refilled.
AppResult<std::uint64_t> next_set_aside_number(const fs::path& dir, std::string_view stem) {
  std::vector<std::uint64_t> used;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = set_aside_number(it->path().filename().native(), stem)) used.push_back(*n);
  }
  if (ec) return app_fail(AppError::io(ec));
  if (used.empty()) return 1;
  std::sort(used.begin(), used.end());
  if (used.back() != std::numeric_limits<std::uint64_t>::max()) return used.back() + 1;
  std::uint64_t free = 1;
  for (std::uint64_t n : used) {
    if (n > free) break;
    if (n == free) ++free;
  }
  return free;
}

// Moves a next-DEK file that does not open out of the way without destroying it: after a
// committed re-encryption it may hold the only key to the server secrets. Never replaces an
// earlier set-aside copy: the first is "<stem>.bad", later ones "<stem>.N.bad" numbered on,
// however many there are already.
AppResult<void> set_aside(const fs::path& file) {
  const fs::path dir = directory_of(file);
  const std::string stem = file.stem().native();  // "wrapped_dek_master.next"
  // link + unlink: an existing target is never overwritten.
  const auto move_to = [&](const fs::path& target) -> AppResult<bool> {
    if (::link(file.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return app_fail(last_os_error());
    }
    if (::unlink(file.c_str()) != 0) return app_fail(last_os_error());
    if (auto flushed = flush_directory(dir); !flushed) return app_fail(flushed.error());
    return true;
  };
  auto moved = move_to(dir / (stem + ".bad"));
  // A name taken between the directory scan and the link (another copy set aside at the same
  // moment) only sends us round again; the bound is for a directory that keeps changing.
  for (int round = 0; moved && !*moved && round < 64; ++round) {
    auto number = next_set_aside_number(dir, stem);
    if (!number) return app_fail(number.error());
    moved = move_to(dir / (stem + "." + std::to_string(*number) + ".bad"));
  }
  if (!moved) return app_fail(moved.error());
  if (!*moved) return app_fail(AppError::io_errno(EEXIST));
  return {};
}

// Counts Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

ByteView bytes_of(std::string_view text) { return client_crypto::as_bytes(text); }

std::unexpected<AppError> argon2_failure(int status) {
  return app_fail(AppError::crypto(std::string("argon2 derive: ") + argon2_error_message(status)));
}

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
  // The reference Argon2 takes any salt from 8 bytes up, as another client may have written
  // one; this vault itself writes 16. Lengths are handed over as 32-bit values, so a longer
  // input is refused here rather than cut short.
  constexpr std::size_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > kMaxLength) return argon2_failure(ARGON2_PWD_TOO_LONG);
  if (salt.size() > kMaxLength) return argon2_failure(ARGON2_SALT_TOO_LONG);
  SecretBytes kek(client_crypto::kKeySize);
  // The vault's own 16-byte salts go through libsodium's Argon2id, which picks the fastest
  // block function the processor has; the reference library here is its portable build. Both
  // compute the same Argon2id, so the key is the same either way. Should libsodium refuse
  // (it reports no reason), the reference library runs and gives its own answer.
  if (salt.size() == crypto_pwhash_argon2id_SALTBYTES) {
    vemo_client::ensure_sodium();
    static constexpr char kNoPassword = 0;
    const char* pwd =
        password.empty() ? &kNoPassword : reinterpret_cast<const char*>(password.data());
    if (crypto_pwhash_argon2id(kek.data(), kek.size(), pwd, password.size(), salt.data(),
                               kKdfPasses, kKdfMemoryKib * 1024,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0) {
      return kek;
    }
  }
  argon2_context context{};
  context.out = kek.data();
  context.outlen = static_cast<std::uint32_t>(kek.size());
  // Argon2 only reads these: the flags below never ask it to wipe the caller's password.
  context.pwd = const_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = kKdfPasses;
  context.m_cost = static_cast<std::uint32_t>(kKdfMemoryKib);
  context.lanes = 1;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  if (const int status = argon2_ctx(&context, Argon2_id); status != ARGON2_OK) {
    return argon2_failure(status);  // the partial output is wiped with `kek`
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
  // Whatever sits at the temporary name (a file left by a write that failed part-way, or a
  // link planted there) is only a name: unlink removes the name without following it, and
  // the exclusive create below then makes a fresh file of our own or fails. Opening the old
  // name instead would truncate, fill and re-mode whatever a link points at.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return app_fail(last_os_error());
  const int raw =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return app_fail(last_os_error());
  Fd fd(raw);
  // Exactly the owner's, whatever the umask.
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
