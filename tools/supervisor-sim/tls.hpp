// The simulator's own certificate authority: generated at start (EC P-256, in memory), it signs
// the server certificate (IP:127.0.0.1, DNS:localhost) and client certificates for kubeconfigs.
#pragma once

#include <memory>
#include <string>

#include "util/error.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace sim {

struct CertAndKey {
  std::string certPem;
  std::string keyPem;  // a private key: never log it
};

class CertAuthority {
 public:
  // A fresh CA named `commonName`.
  [[nodiscard]] static brevik::Result<std::unique_ptr<CertAuthority>> create(
      const std::string& commonName);
  ~CertAuthority();
  CertAuthority(const CertAuthority&) = delete;
  CertAuthority& operator=(const CertAuthority&) = delete;

  const std::string& caPem() const { return caPem_; }
  X509* caCert() const { return caCert_; }
  // A server certificate for 127.0.0.1 and localhost.
  [[nodiscard]] brevik::Result<CertAndKey> issueServer() const;
  // A client certificate: subject CN=user, O=each group (the API server's user and groups).
  [[nodiscard]] brevik::Result<CertAndKey> issueClient(const std::string& user,
                                                       const std::string& group) const;

 private:
  CertAuthority() = default;
  [[nodiscard]] brevik::Result<CertAndKey> issue(const std::string& cn, const std::string& org,
                                                 bool server) const;
  X509* caCert_ = nullptr;
  EVP_PKEY* caKey_ = nullptr;
  std::string caPem_;
};

// Base64 (standard alphabet, padded).
std::string base64Encode(std::string_view data);
// Decodes standard base64; false on malformed input.
bool base64Decode(std::string_view text, std::string& out);

}  // namespace sim
