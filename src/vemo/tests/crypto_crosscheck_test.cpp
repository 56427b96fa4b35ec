// Independent cross-check: what this code seals, python3-cryptography (with an independent
// Argon2id: the argon2 tool or python3-argon2) opens, and the other way round. Skipped where
// the oracle is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/vemo/keys.hpp"
#include "src/vemo/mail_crypto.hpp"
#include "src/vemo/tests/python_oracle.hpp"
#include "tests/support/temp_dir.hpp"
#include "vemo-client/src/crypto.hpp"
#include "vemo-client/src/fixed_labels.hpp"

namespace vemo {
namespace {
namespace fs = std::filesystem;
namespace cc = vemo_client::crypto;
using mail_crypto::Bytes;

// The first argument picks a command, and the result is printed as one line. Exit code 77 means a
// needed module or tool is absent; a failed assert or decryption ends with another nonzero code.
// An AES blob is a 12-byte nonce, then ciphertext with its tag. A wrapped key is 105 bytes:
// version 1, public key 32, nonce 24, key 32, tag 16. A file is a version byte, a 16-byte prefix
// and chunks of up to 65536 + 16 bytes; each chunk's nonce is the prefix plus its big-endian
// index, and its associated data ends in a last-chunk flag.
constexpr const char* kOracle = R"PY(
import base64, os, shutil, struct, subprocess, sys
try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    sys.exit(77)
from xchacha_oracle import derive, xopen, xseal

def argon2id(password, salt):
    try:
        from argon2.low_level import hash_secret_raw, Type
        return hash_secret_raw(password, salt, time_cost=3, memory_cost=65536, parallelism=1, hash_len=32, type=Type.ID, version=19)
    except ImportError:
        pass
    if shutil.which('argon2') is None or b'\0' in salt:
        sys.exit(77)
    out = subprocess.run(['argon2', salt, '-id', '-t', '3', '-m', '16', '-p', '1', '-l', '32', '-r', '-v', '13'],
                         input=password, capture_output=True, check=True).stdout
    return bytes.fromhex(out.decode().strip())

h = bytes.fromhex
cmd, args = sys.argv[1], sys.argv[2:]
if cmd == 'aes-open':
    blob = h(args[1]); print(AESGCM(h(args[0])).decrypt(blob[:12], blob[12:], None).hex())
elif cmd == 'aes-seal':
    n = os.urandom(12); print((n + AESGCM(h(args[0])).encrypt(n, h(args[1]), None)).hex())
elif cmd == 'vault-open':
    d, password, marker = args[0], args[1].encode(), args[2].encode()
    import json
    salt = base64.b64decode(json.load(open(os.path.join(d, 'kdf_params.json')))['salt_b64'])
    kek = argon2id(password, salt)
    w = open(os.path.join(d, 'wrapped_dek_master.bin'), 'rb').read()
    dek = AESGCM(kek).decrypt(w[:12], w[12:], None)
    c = open(os.path.join(d, 'canary.enc'), 'rb').read()
    assert AESGCM(dek).decrypt(c[:12], c[12:], None) == marker
    print(dek.hex())
elif cmd == 'vault-make':
    d, password, salt, marker = args[0], args[1].encode(), args[2].encode(), args[3].encode()
    kek = argon2id(password, salt)
    with open(os.path.join(d, 'kdf_params.json'), 'w') as f:
        f.write('{\n  "salt_b64": "%s"\n}' % base64.b64encode(salt).decode())
    dek = os.urandom(32)
    n1, n2 = os.urandom(12), os.urandom(12)
    open(os.path.join(d, 'wrapped_dek_master.bin'), 'wb').write(n1 + AESGCM(kek).encrypt(n1, dek, None))
    open(os.path.join(d, 'canary.enc'), 'wb').write(n2 + AESGCM(dek).encrypt(n2, marker, None))
    print(dek.hex())
elif cmd == 'kdf':
    password, salt, keys = h(args[0]), h(args[1]), set()
    try:
        from argon2.low_level import hash_secret_raw, Type
        keys.add(hash_secret_raw(password, salt, time_cost=3, memory_cost=65536, parallelism=1, hash_len=32, type=Type.ID, version=19))
    except ImportError:
        pass
    if shutil.which('argon2') is not None and b'\0' not in salt:
        out = subprocess.run(['argon2', salt, '-id', '-t', '3', '-m', '16', '-p', '1', '-l', '32', '-r', '-v', '13'],
                             input=password, capture_output=True, check=True).stdout
        keys.add(bytes.fromhex(out.decode().strip()))
    if not keys:
        sys.exit(77)
    assert len(keys) == 1, 'the argon2 tool and python3-argon2 disagree'
    print(keys.pop().hex())
elif cmd == 'unwrap':
    b = base64.b64decode(args[0], validate=True); label = args[2].encode()
    assert len(b) == 105 and b[0] == 1
    print(xopen(derive(h(args[1]), b[1:33], label), b[33:57], b[57:], None).hex())
elif cmd == 'wrap':
    label = args[2].encode(); eph = X25519PrivateKey.generate()
    from cryptography.hazmat.primitives import serialization as s
    raw = lambda k: k.public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
    shared = eph.exchange(X25519PublicKey.from_public_bytes(h(args[1])))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(shared)
    n = os.urandom(24)
    print(base64.b64encode(b'\1' + raw(eph.public_key()) + n + xseal(key, n, h(args[0]), None)).decode())
elif cmd == 'field-open':
    b = base64.b64decode(args[1], validate=True); assert b[0] == 1
    aad = args[2].encode() + b'\0' + args[3].encode()
    print(xopen(h(args[0]), b[1:25], b[25:], aad).hex())
elif cmd == 'file-open':
    key, data, aad = h(args[0]), open(args[1], 'rb').read(), args[2].encode()
    assert data[0] == 2
    prefix, area, out = data[1:17], data[17:], b''
    k = max(1, -(-len(area) // 65552))
    for i in range(k):
        last = b'\1' if i == k - 1 else b'\0'
        out += xopen(key, prefix + struct.pack('>Q', i), area[i * 65552:(i + 1) * 65552], aad + b'\0' + last)
    print(out.hex())
)PY";

using tarnwick_test_support::TempDir;

// Two lower-case digits per byte, high half first, so 0xAF gives "af". This matches Python's
// bytes.hex(), which lets results be compared as plain strings.
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads the digits in pairs, so "0aff" gives 0x0A and 0xFF. An odd digit at the end is dropped,
// and empty text gives no bytes.
Bytes unhex(std::string_view t) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(t.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Hex of a text's bytes, the form in which the oracle takes and prints plaintext.
std::string bytes_hex(std::string_view s) { return hex(cc::as_bytes(s)); }

// Each test gets its own directory with a fresh copy of the script. Tests talk to it only through
// oracle(), and those that need Argon2id decide for themselves whether to skip.
class CrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status is nonzero both when python3 is absent and when the import fails. Skipping in
    // SetUp keeps the test body from running.
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3 with the cryptography module is not installed";
    }
    script_ = dir_.path() / "oracle.py";
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before Python reads it.
    std::ofstream(script_) << kOracle;
  }

  // Runs the oracle; answers its output line, or nothing when it asked to be skipped (77).
  std::optional<std::string> oracle(std::initializer_list<std::string> args) {
    // The quotes keep a text with spaces, such as "correct horse battery", in one argument. An
    // argument must therefore hold no single quote itself.
    std::string command = test_oracle::python_command() + " '" + script_.string() + "'";
    for (const auto& a : args) command += " '" + a + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The output has been read to its end by now, so a child with much to print cannot block on a
    // full pipe while pclose waits for it.
    const int status = ::pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed run is
    // recorded here and whatever was printed is still returned. Only standard output is captured,
    // so a Python traceback stays visible in the test's own error output.
    EXPECT_EQ(status, 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  TempDir dir_;
  fs::path script_;
};

TEST_F(CrossCheck, AesGcmBlobBothWays) {
  const auto key = vemo_client::SecretBytes::random(32);
  auto blob = cc::aes256gcm_encrypt(key.span(), cc::as_bytes("device private key"));
  ASSERT_TRUE(blob);
  // An empty optional never equals a string, so a run that answered 77 would fail here rather than
  // pass unnoticed.
  EXPECT_EQ(oracle({"aes-open", hex(key.span()), hex(*blob)}), bytes_hex("device private key"));
  auto theirs = oracle({"aes-seal", hex(key.span()), bytes_hex("account master key")});
  ASSERT_TRUE(theirs);
  auto opened = cc::aes256gcm_decrypt(key.span(), unhex(*theirs));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->view(), "account master key");
}

TEST_F(CrossCheck, VaultWithAnIndependentArgon2id) {
  const std::string password = "correct horse battery";
  const std::string marker(vemo_client::labels::kVaultCanary);
  // A printable salt, so that the argon2 tool can take it on its command line.
  TempDir ours;
  // Written before keys::setup, so that the salt is in place when the vault's key is derived.
  std::ofstream(ours.path() / keys::kKdfParamsFile)
      << "{\n  \"salt_b64\": \"" << cc::b64_encode(cc::as_bytes("Tarnwick-salt-16")) << "\"\n}";
  auto made = keys::setup(ours.path(), password);
  ASSERT_TRUE(made) << made.error().to_string();
  // The oracle derives the key from the password and the stored salt, unwraps the data key, checks
  // that the canary decrypts to the marker and prints the data key. Agreement thus covers all
  // three vault files.
  auto their_dek = oracle({"vault-open", ours.path().string(), password, marker});
  // Whether an Argon2id is installed shows only once the script needs it, so this skip cannot be
  // made in SetUp.
  if (!their_dek) GTEST_SKIP() << "no independent Argon2id installed";
  EXPECT_EQ(*their_dek, hex(made->dek.span()));

  // Another client's vault opens whatever salt length it chose, as long as Argon2 takes it.
  for (const char* salt :
       {"another-salt-16b", "8bytes!!", "twelve bytes", "a salt of thirty-three characters"}) {
    SCOPED_TRACE(salt);
    TempDir theirs;
    // The oracle makes the whole vault here, with salts of 16, 8, 12 and 33 bytes in turn, and
    // prints the data key it chose.
    auto dek = oracle({"vault-make", theirs.path().string(), password, salt, marker});
    // No skip this time: the vault-open call above already showed that an Argon2id is available.
    ASSERT_TRUE(dek);
    auto opened = keys::unlock(theirs.path(), password);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(hex(opened->dek.span()), *dek);
  }
}

// The vault's own 16-byte salts take libsodium's Argon2id, other lengths the reference
// library: both give the key of the independent Argon2id (the argon2 tool and python3-argon2,
// each where installed), so a vault opens whichever path derives its key.
TEST_F(CrossCheck, DeriveKekMatchesAnIndependentArgon2idOnBothPaths) {
  // The first two salts have 16 bytes and take the libsodium path; those of 8, 24 and 31 bytes
  // take the other.
  for (std::string_view salt : {"Tarnwick-salt-16", "0123456789abcdef", "8bytes!!",
                                "a salt of 24 characters!", "thirty-one characters of salt!!"}) {
    // The second password has 12 characters but 16 bytes in UTF-8, so a key derived from anything
    // but its raw bytes would differ.
    for (std::string_view password : {std::string_view("correct horse battery"),
                                      std::string_view("\u00e9t\u00e9 \u00e0 Z\u00fcrich")}) {
      SCOPED_TRACE(std::string(salt) + " / " + std::string(password));
      auto ours = keys::derive_kek(cc::as_bytes(password), cc::as_bytes(salt));
      ASSERT_TRUE(ours) << ours.error().to_string();
      // Password and salt travel as hex, which leaves their bytes untouched by shell and locale.
      // Where both Argon2 implementations are installed, the script also asserts that they agree
      // with each other.
      auto theirs = oracle({"kdf", bytes_hex(password), bytes_hex(salt)});
      if (!theirs) GTEST_SKIP() << "no independent Argon2id installed";
      EXPECT_EQ(hex(ours->span()), *theirs);
    }
  }
}

TEST_F(CrossCheck, MailFormatsBothWays) {
  const std::string label(vemo_client::labels::kEcdhScheme);
  const auto recipient = cc::generate_device_keypair();
  const auto key = mail_crypto::random_key();
  auto wrapped = mail_crypto::wrap_key(key.span(), recipient.public_key);
  ASSERT_TRUE(wrapped);
  // The label goes into the key derivation, so this opens only if both sides use the same label as
  // well as the same layout.
  EXPECT_EQ(oracle({"unwrap", *wrapped, hex(recipient.private_key.span()), label}),
            hex(key.span()));
  // The reverse direction: the oracle makes its own ephemeral key pair and wraps the same key for
  // the recipient, whose private key must then open it here.
  auto theirs = oracle({"wrap", hex(key.span()), hex(recipient.public_key), label});
  ASSERT_TRUE(theirs);
  auto unwrapped = mail_crypto::unwrap_key(*theirs, recipient.private_key.span());
  ASSERT_TRUE(unwrapped) << unwrapped.error().to_string();
  EXPECT_TRUE(unwrapped->equals(key.span()));

  // The two names are authenticated along with the text, joined by a zero byte, and must be given
  // to the oracle exactly as they were used for sealing. The umlaut and the sharp s make the text
  // longer in bytes than in characters.
  auto field = mail_crypto::encrypt_field(key.span(), "Grüße", "thread-1", "thread_subject");
  EXPECT_EQ(oracle({"field-open", hex(key.span()), *field, "thread-1", "thread_subject"}),
            bytes_hex("Grüße"));

  // One full chunk and a short one. Sealed they take 65552 + 1015 = 66567 bytes, which the oracle
  // divides by 65552 and rounds up to 2, so both values of the last-chunk flag and the indexes 0
  // and 1 are used.
  Bytes plain(65536 + 999);
  // The cast keeps the low eight bits, so i = 20 gives 260 - 256 = 4. As 13 is odd, every byte
  // value occurs once in each run of 256.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  auto file = mail_crypto::encrypt_file(key.span(), plain, cc::as_bytes("att-7"));
  ASSERT_TRUE(file);
  // Passed by path, not as an argument: with version byte and prefix the file has 66584 bytes, or
  // 133168 hex digits, more than the 131072 bytes Linux commonly allows for a single argument.
  const fs::path path = dir_.path() / "file.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file->data()),
             static_cast<std::streamsize>(file->size()));
  // "att-7" must be the same associated data as at sealing. The oracle joins the chunks it opened,
  // so a lost or reordered one would show as an error or a difference.
  EXPECT_EQ(oracle({"file-open", hex(key.span()), path.string(), "att-7"}), hex(plain));
}

}  // namespace
}  // namespace vemo
