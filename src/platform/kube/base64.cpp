/*
 * Converts between bytes and padded base64 text. Encoding takes three bytes at a time as a 24-bit
 * number, and decoding collects six bits per symbol and emits a byte once eight are there. Both
 * directions rest on one alphabet, from which the reverse table is built at compile time.
 */
#include "kube/base64.hpp"

#include <array>

namespace brevik::kube {
namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeTable() {
  std::array<int, 256> t{};
  // -1 marks characters outside the alphabet; 0 wouldn't do, as it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = int(i);
  return t;
}
constexpr auto kTable = makeTable();
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts prevent sign extension of bytes from 0x80 up. "Man" is 0x4D616E, which
    // splits into 19, 22, 5 and 46: "TWFu".
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One left-over byte gives two symbols and "==", two give three symbols and "=": "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    int v = kTable[static_cast<unsigned char>(c)];
    // Once padding has begun, only more padding or white space may follow.
    if (v < 0 || padding > 0) return fail("illegal base64 data", ErrorKind::Invalid);
    ++symbols;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // For "TWFu" the bit count runs 6, 12, 10, 8; the last three steps emit a byte and leave 4, 2
    // and 0 bits.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Padding counts as symbols, so "TQ" fails while "TQ==" gives "M", its four left-over bits being
  // dropped.
  if (symbols % 4 != 0 || padding > 2) return fail("illegal base64 data", ErrorKind::Invalid);
  return out;
}

}  // namespace brevik::kube
