# XChaCha20-Poly1305 and the X25519 exchange for the tests' Python oracles.
#
# python3-cryptography offers only the IETF ChaCha20-Poly1305 (12-byte nonce); XChaCha20 is
# that cipher under a subkey from HChaCha20, written out below, so the oracles share no code
# with the implementation they check. The tests put this folder on PYTHONPATH.
import os
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

_M = 0xffffffff


def _rotl(v, c):
    return ((v << c) & _M) | (v >> (32 - c))


def _qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & _M; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & _M; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & _M; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & _M; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, n16):
    """The 32-byte subkey of a 32-byte key and the first 16 bytes of a 24-byte nonce."""
    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + list(struct.unpack('<8I', key)) \
        + list(struct.unpack('<4I', n16))
    for _ in range(10):
        _qr(s, 0, 4, 8, 12); _qr(s, 1, 5, 9, 13); _qr(s, 2, 6, 10, 14); _qr(s, 3, 7, 11, 15)
        _qr(s, 0, 5, 10, 15); _qr(s, 1, 6, 11, 12); _qr(s, 2, 7, 8, 13); _qr(s, 3, 4, 9, 14)
    return struct.pack('<8I', *(s[0:4] + s[12:16]))


def _cipher(key, nonce):
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])), b'\0' * 4 + nonce[16:24]


def xseal(key, nonce, data, aad=None):
    """Ciphertext and tag of `data` under a 24-byte nonce."""
    c, n = _cipher(key, nonce)
    return c.encrypt(n, data, aad)


def xopen(key, nonce, data, aad=None):
    """The plaintext of ciphertext-and-tag `data` under a 24-byte nonce; raises when it fails."""
    c, n = _cipher(key, nonce)
    return c.decrypt(n, data, aad)


def seal_blob(key, data, aad=None):
    """A blob: a fresh 24-byte nonce, then ciphertext and tag."""
    nonce = os.urandom(24)
    return nonce + xseal(key, nonce, data, aad)


def open_blob(key, blob, aad=None):
    """Opens a blob of seal_blob's form."""
    return xopen(key, blob[:24], blob[24:], aad)


def derive(private, public, label):
    """HKDF-SHA256 (no salt, `label` as info) of X25519 between a private key (raw bytes or a
    key object) and a raw public key: the key both ends of a static exchange derive."""
    if isinstance(private, bytes):
        private = X25519PrivateKey.from_private_bytes(private)
    shared = private.exchange(X25519PublicKey.from_public_bytes(public))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(shared)
