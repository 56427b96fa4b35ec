/*
 * Builds the test certificates in memory with OpenSSL and hands them out as PEM text. The first
 * call of instance() runs the constructor, which makes two CAs and then signs four server
 * certificates through issue, each with its own key; later calls return the same object. OpenSSL
 * objects live in owning pointers only while the constructor runs, and the strings remain. A
 * failed step that goes through check throws, so no half-built set is handed out.
 */
#include "tests/support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tarnwick_test_support {
namespace {

constexpr long kDay = 24 * 60 * 60;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate generation failed: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are
// computed from their keys. The public key and issuer must therefore be set on the certificate
// first.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so this one still belongs to the function.
  X509_EXTENSION_free(ext);
}

struct CertProfile {
  const char* common_name;
  const char* subject_alt_names;  // nullptr for a CA
  long not_before;                // seconds from now
  long not_after;
  long serial;
};

// Issues a certificate for `key`; a null issuer makes it a self-signed CA.
Cert issue(const CertProfile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  check(X509_set_version(c, X509_VERSION_3) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(c), profile.serial);
  // The offset counts from the current time in seconds; a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(c), profile.not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), profile.not_after);
  check(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tarnwick tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.common_name), -1, -1,
                             0);
  const bool is_ca = issuer == nullptr;
  X509* signer = is_ca ? c : issuer;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  // Added to the CA as well, since the authority key identifier of a certificate it issues is
  // taken from this extension.
  add_ext(c, signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
    add_ext(c, signer, NID_subject_alt_name, profile.subject_alt_names);
  }
  // Signed last, because the signature covers the fields and extensions set above.
  check(X509_sign(c, is_ca ? key : issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

// The text that `write` puts into a memory BIO.
template <typename Write>
std::string pem_text(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and carry no terminator, so they are copied by length before it is
  // freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string to_pem(X509* cert) {
  return pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string to_pem(EVP_PKEY* key) {
  return pem_text([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Both forms are needed: a client that dials the numeric address is matched against IP entries,
// not DNS names.
constexpr const char* kRightHosts = "DNS:localhost,IP:127.0.0.1";

}  // namespace

const TestPki& TestPki::instance() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() {
  Key ca_key = make_key();
  Cert ca =
      issue({"Tarnwick test CA", nullptr, -kDay, 30 * kDay, 1}, ca_key.get(), nullptr, nullptr);
  Key other_ca_key = make_key();
  Cert other_ca = issue({"Untrusted test CA", nullptr, -kDay, 30 * kDay, 2}, other_ca_key.get(),
                        nullptr, nullptr);
  // Only the first CA is kept. The second goes when the constructor ends, so ca_pem() cannot offer
  // it to a client.
  ca_ = {to_pem(ca.get()), to_pem(ca_key.get())};

  auto leaf = [&](const CertProfile& profile, X509* issuer, EVP_PKEY* issuer_key) {
    Key key = make_key();
    Cert cert = issue(profile, key.get(), issuer, issuer_key);
    return CertAndKey{to_pem(cert.get()), to_pem(key.get())};
  };
  valid_ = leaf({"localhost", kRightHosts, -kDay, 30 * kDay, 10}, ca.get(), ca_key.get());
  wrong_host_ = leaf({"wrong-host.invalid", "DNS:wrong-host.invalid", -kDay, 30 * kDay, 11},
                     ca.get(), ca_key.get());
  // Valid from three days ago until one day ago (-259200 to -86400 seconds), so it has expired
  // although the host names and the issuer are right.
  expired_ = leaf({"localhost", kRightHosts, -3 * kDay, -kDay, 12}, ca.get(), ca_key.get());
  unknown_ca_ =
      leaf({"localhost", kRightHosts, -kDay, 30 * kDay, 13}, other_ca.get(), other_ca_key.get());
}

const CertAndKey& TestPki::server(TestCert kind) const {
  switch (kind) {
    case TestCert::Valid:
      return valid_;
    case TestCert::WrongHost:
      return wrong_host_;
    case TestCert::Expired:
      return expired_;
    case TestCert::UnknownCa:
      return unknown_ca_;
  }
  // Reached only by a value outside the enumerators; the switch handles the four named ones.
  return valid_;
}

}  // namespace tarnwick_test_support
