// Random values, keyed hashes and passwords. Secrets made here stay in memory (the generated
// administrator password is the one exception: main writes it to a 0600 file).
#pragma once

#include <string>
#include <string_view>

namespace mgmtsim {

// `bytes` random bytes from the system's generator, as lowercase hex.
std::string randomHex(size_t bytes);
// A random password of `length` characters with upper- and lowercase letters, digits and the
// policy's special characters, at least two of each class and no character three times in a row.
std::string randomPassword(size_t length = 24);

// HMAC-SHA256 of `data` under `key`, raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
// Base64 with the URL alphabet and no padding, and back (false on malformed input).
std::string base64Url(std::string_view data);
bool unbase64Url(std::string_view text, std::string& out);
// Equality that takes the same time wherever the texts differ.
bool sameSecret(std::string_view a, std::string_view b);

// A password kept as a salted keyed hash, never as itself.
class PasswordHash {
 public:
  PasswordHash() = default;
  explicit PasswordHash(std::string_view password);
  bool matches(std::string_view password) const;

 private:
  std::string salt_;
  std::string digest_;
};

}  // namespace mgmtsim
