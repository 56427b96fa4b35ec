// The master-password vault: a few small files in the application data directory that turn
// the master password into the key-encryption key (KEK), open the data key (DEK) with it and
// prove with the canary that the DEK belongs to this vault. It also carries the durable file
// steps of the data-key swap.
//
// Vault files (never anything in the clear):
//   kdf_params.json              {"salt_b64": …}, the Argon2id salt
//   wrapped_dek_master.bin       AES-256-GCM blob of the DEK under the KEK (60 bytes)
//   wrapped_dek_master.next.bin  the same for the next DEK while a swap is pending
//   canary.enc                   AES-256-GCM blob of the canary marker under the DEK (46 bytes)
// Every file is replaced atomically and durably and created with mode 0600, so a crash at any
// point leaves either the old or the new content and a vault that still opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/vemo/error.hpp"
#include "vemo-client/src/secret_bytes.hpp"

namespace vemo::keys {

using vemo_client::SecretBytes;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kKdfParamsFile = "kdf_params.json";
inline constexpr std::string_view kWrappedDekFile = "wrapped_dek_master.bin";
inline constexpr std::string_view kNextWrappedDekFile = "wrapped_dek_master.next.bin";
inline constexpr std::string_view kCanaryFile = "canary.enc";

// Argon2id v0x13 cost of the KEK: 65536 KiB of memory, 3 passes, one lane, 32 bytes out.
inline constexpr std::size_t kKdfMemoryKib = 65536;
inline constexpr unsigned kKdfPasses = 3;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kMinPasswordChars = 8;

// What an unlock opens. All three are zeroed when dropped.
struct UnlockedKeys {
  SecretBytes dek;
  SecretBytes kek;
  // Present only while a data-key swap is pending.
  std::optional<SecretBytes> next_dek;
};

// What a first setup creates.
struct NewKeys {
  SecretBytes dek;
  SecretBytes kek;
};

// True when both "wrapped_dek_master.bin" and "canary.enc" exist. Only "not found" counts as
// absent: any other failure to query a file (permissions, I/O) is an Io error.
[[nodiscard]] AppResult<bool> has_master_password(const std::filesystem::path& dir);

// Creates the vault: refuses when one exists ("master password already set") or when the
// password has fewer than 8 characters (Unicode scalar values). Reuses an existing salt.
[[nodiscard]] AppResult<NewKeys> setup(const std::filesystem::path& dir, std::string_view password);

// Derives the KEK from the password and opens the vault. A wrong password answers
// WrongPassword and changes no file.
[[nodiscard]] AppResult<UnlockedKeys> unlock(const std::filesystem::path& dir,
                                             std::string_view password);

// Opens the vault with a KEK at hand. With a valid next-DEK file present both keys are
// returned without consulting the canary (it may already be sealed under the next key); a
// next-DEK file that does not open is moved aside, never deleted, under the first free name of
// "wrapped_dek_master.next.bad", "wrapped_dek_master.next.1.bad", ".2.bad" and so on.
[[nodiscard]] AppResult<UnlockedKeys> unlock_with_kek(const std::filesystem::path& dir,
                                                      SecretBytes kek);

// The salt of "kdf_params.json", creating the file with 16 fresh bytes when it is absent.
[[nodiscard]] AppResult<Bytes> load_or_create_salt(const std::filesystem::path& dir);

// Argon2id with the vault's fixed cost. Any salt that Argon2 accepts opens, 8 bytes or more,
// whoever wrote it; this vault writes 16 (libsodium's Argon2id, the fast path), other lengths
// go through the reference implementation, and both give the same key. Failures read
// "argon2 derive: " and Argon2's own message, for example "Salt is too short".
[[nodiscard]] AppResult<SecretBytes> derive_kek(ByteView password, ByteView salt);

// Records the next DEK, wrapped under the KEK, in "wrapped_dek_master.next.bin".
[[nodiscard]] AppResult<void> begin_dek_swap(const std::filesystem::path& dir, ByteView kek,
                                             ByteView next_dek);
// Seals the canary under the next DEK, then renames the next file over the wrapped DEK.
[[nodiscard]] AppResult<void> finish_dek_swap(const std::filesystem::path& dir, ByteView next_dek);

// Writes `bytes` to the target's sibling with the extension "tmp", flushes it to stable
// storage and renames it over the target durably. A failed step leaves the target untouched.
// The temporary file is always created afresh (mode 0600): whatever lay at its name before, a
// file left by an earlier failure or a planted link, is unlinked first and never written
// through.
[[nodiscard]] AppResult<void> write_atomic(const std::filesystem::path& target, ByteView bytes);
// Atomic rename followed by a flush of the target's directory.
[[nodiscard]] AppResult<void> rename_durably(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// AES-256-GCM blob, nonce(12) ‖ ciphertext ‖ tag(16). Decrypt checks, in order: blob of 12
// bytes or fewer ("invalid encrypted blob"), key length ("invalid AES-256 key length"), tag
// ("decrypt failed").
[[nodiscard]] AppResult<Bytes> aes256gcm_encrypt(ByteView key, ByteView plaintext);
[[nodiscard]] AppResult<SecretBytes> aes256gcm_decrypt(ByteView key, ByteView blob);

// `count` bytes from the secure random source.
SecretBytes random_bytes(std::size_t count);

namespace testing {
// Tests only. Called with a step name at every durable step of the vault's file operations
// (for example "canary.enc:written" before the rename, "canary.enc:renamed" after it);
// answering true makes that step fail with an I/O error, leaving the files exactly as a crash
// at that point would. Install while no vault operation runs; pass nullptr to remove.
using FaultHook = std::function<bool(std::string_view step)>;
void set_fault_hook(FaultHook hook);
}  // namespace testing

}  // namespace vemo::keys
