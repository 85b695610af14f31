/*
 * Makes random strings and passwords from OpenSSL's generator, and supplies HMAC-SHA256, unpadded
 * base64url and a comparison for secrets. The random helpers build on randomBytes, which ends the
 * process when the generator fails. PasswordHash joins the pieces: a fresh salt, a key drawn once
 * per run, and an HMAC over salt and password that is computed again on a check. As that key is
 * kept in memory alone, a digest cannot be checked by a later run.
 */
#include "secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace mgmtsim {

namespace {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();  // no randomness: nothing safe can be made
  return out;
}

// n must not be 0. For n = 24, UINT32_MAX % 24 is 15, so limit is 4294967280, a multiple of 24,
// and the 16 values from there up are drawn again.
uint32_t randomBelow(uint32_t n) {
  // Rejection sampling: no bias towards the low values.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    std::string raw = randomBytes(4);
    uint32_t v = 0;
    for (char c : raw) v = (v << 8) | static_cast<uint8_t>(c);
    if (v < limit) return v % n;
  }
}

// One key per run for the password hashes.
const std::string& pepper() {
  static const std::string key = randomBytes(32);
  return key;
}

}  // namespace

std::string randomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = randomBytes(bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Lengths under 8 are raised to 8, the room that two characters from each of four classes need.
// The classes leave out I, O, l, 0 and 1.
std::string randomPassword(size_t length) {
  static constexpr std::string_view kClasses[] = {
      "ABCDEFGHJKLMNPQRSTUVWXYZ", "abcdefghijkmnopqrstuvwxyz", "23456789", "!@#$%^&*()-_=+"};
  length = std::max<size_t>(length, 8);
  std::string out;
  for (;;) {
    out.clear();
    // Two of each class first, the rest from all of them, then shuffled.
    for (auto cls : kClasses)
      for (int i = 0; i < 2; ++i) out += cls[randomBelow(static_cast<uint32_t>(cls.size()))];
    std::string all;
    for (auto cls : kClasses) all += cls;
    while (out.size() < length) out += all[randomBelow(static_cast<uint32_t>(all.size()))];
    for (size_t i = out.size() - 1; i > 0; --i)
      std::swap(out[i], out[randomBelow(static_cast<uint32_t>(i + 1))]);
    bool triple = false;
    for (size_t i = 2; i < out.size(); ++i)
      if (out[i] == out[i - 1] && out[i] == out[i - 2]) triple = true;
    // A triple discards the whole password: changing one character in place could break the
    // two-per-class rule.
    if (!triple) return out;
  }
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string base64Url(std::string_view data) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kTable[(v >> shift) & 63];
  }
  // One leftover byte gives two characters, two give three: "M" (77) becomes 77 >> 2 = 19, "T",
  // then (77 & 3) << 4 = 16, "Q".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    if (rest == 2) out += kTable[(v >> 6) & 63];
  }
  return out;
}

bool unbase64Url(std::string_view text, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  out.clear();
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    // out keeps what was decoded up to here, so callers must go by the result.
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// salt_ has to stay declared before digest_: members are initialised in that order and the digest
// reads the salt.
PasswordHash::PasswordHash(std::string_view password)
    : salt_(randomBytes(16)), digest_(hmacSha256(pepper(), salt_ + std::string(password))) {}

// A default-constructed hash has no salt and matches nothing, not even an empty password.
bool PasswordHash::matches(std::string_view password) const {
  if (salt_.empty()) return false;
  return sameSecret(digest_, hmacSha256(pepper(), salt_ + std::string(password)));
}

}  // namespace mgmtsim
