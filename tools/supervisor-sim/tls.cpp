/*
 * Builds a P-256 certificate authority in memory, signs server and client certificates with it
 * through OpenSSL, and converts bytes to and from base64 text. CertAuthority::create makes a
 * self-signed root and hands its key and certificate to the object, which owns them until it is
 * destroyed. issueServer and issueClient both go through issue, which makes a new key for each
 * certificate and returns the pair as PEM. Subject, public key, issuer and extensions are set
 * before signing, because the signature covers them.
 */
#include "tls.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace sim {

using brevik::fail;
using brevik::Result;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// BIO_get_mem_data points into the BIO's own buffer, which has no terminator, so the text is
// copied by length before the caller's BIO is freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return bioText(b.get());
}

// The null cipher and passphrase arguments leave the private key unencrypted in the PEM.
std::string keyPem(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

KeyPtr newKey() {
  return KeyPtr(EVP_EC_gen("P-256"));
}

// The context names issuer and subject because some values are computed from them: "hash" uses the
// subject's public key and "keyid" the issuer's key identifier. Null from the conversion means the
// value could not be built.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed whether or not this succeeds; -1 appends it after
  // the existing extensions.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Fills in what CA and leaf certificates share; the caller still has to set the issuer, add
// extensions and sign.
CertPtr newCert(EVP_PKEY* key, const std::string& cn, const std::string& org, long days) {
  CertPtr c(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial is non-negative and its DER form fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starting an hour back tolerates a peer whose clock runs behind. The end is counted from now,
  // so 365 days is 31,536,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

Result<std::unique_ptr<CertAuthority>> CertAuthority::create(const std::string& commonName) {
  std::unique_ptr<CertAuthority> ca(new CertAuthority());
  KeyPtr key = newKey();
  if (!key) return fail("generating the CA key failed");
  CertPtr cert = newCert(key.get(), commonName, "", 3650);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // The subject key identifier must exist on the CA, since issue copies it into each leaf's
  // authority key identifier.
  if (!addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), cert.get(), NID_key_usage,
              "critical,keyCertSign,cRLSign,digitalSignature") ||
      !addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
    return fail("building the CA certificate failed");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
    return fail("signing the CA certificate failed");
  ca->caPem_ = certPem(cert.get());
  // Ownership moves only after all steps have worked; on an earlier return the smart pointers free
  // both handles and the destructor sees nulls, which OpenSSL's free functions accept.
  ca->caCert_ = cert.release();
  ca->caKey_ = key.release();
  return ca;
}

CertAuthority::~CertAuthority() {
  X509_free(caCert_);
  EVP_PKEY_free(caKey_);
}

Result<CertAndKey> CertAuthority::issue(const std::string& cn, const std::string& org,
                                        bool server) const {
  KeyPtr key = newKey();
  if (!key) return fail("generating a key failed");
  CertPtr cert = newCert(key.get(), cn, org, 365);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert_));
  bool ok =
      addExt(cert.get(), caCert_, NID_basic_constraints, "critical,CA:FALSE") &&
      addExt(cert.get(), caCert_, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
      addExt(cert.get(), caCert_, NID_authority_key_identifier, "keyid:always");
  // The extended key usage keeps the roles apart: a server certificate also carries the loopback
  // names that clients check, a client certificate carries none.
  if (server) {
    ok = ok && addExt(cert.get(), caCert_, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), caCert_, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    ok = ok && addExt(cert.get(), caCert_, NID_ext_key_usage, "clientAuth");
  }
  if (!ok) return fail("building a certificate failed");
  if (!X509_sign(cert.get(), caKey_, EVP_sha256())) return fail("signing a certificate failed");
  return CertAndKey{certPem(cert.get()), keyPem(key.get())};
}

Result<CertAndKey> CertAuthority::issueServer() const {
  return issue("supervisor-sim", "", true);
}

// The whole group string becomes one O entry, left out when it is empty.
Result<CertAndKey> CertAuthority::issueClient(const std::string& user,
                                              const std::string& group) const {
  return issue(user, group, false);
}

std::string base64Encode(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The uint8_t casts stop bytes of 0x80 and above from being sign-extended over their
    // neighbours.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    // Two bytes left give three characters and one pad: "Ma" is 0x4D6100, indexes 19, 22 and 4, so
    // "TWE=".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Empty text decodes to empty output. On false, out may already hold the bytes of earlier groups.
bool base64Decode(std::string_view text, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the last group; elsewhere '=' reaches val
      // and fails, and a character after a pad, as in "TW=E", is rejected.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[j] = val(c);
        if (v[j] < 0) return false;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return true;
}

}  // namespace sim
