/*
 * Builds random passwords that satisfy a policy and checks passwords against the same policy.
 * Generation turns the policy into a count for each character class, draws those characters from
 * the pools, fills up to a target length, then shuffles until the validator accepts an order. All
 * randomness comes through one callable giving 32-bit words, so a failing source ends whichever
 * step was drawing. Generator and validator must read the length and adjacency defaults alike, or
 * generated passwords could be refused by their own check.
 */
#include "bundle/account/password.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace brevik::bundle {
namespace {

// Only orders that break the adjacency limit use up attempts. A bound is needed because a draw can
// repeat one character so often that no order passes.
constexpr int kShuffleAttempts = 64;
// Far beyond any real policy; keeps a policy with absurd lengths from asking for gigabytes.
constexpr int64_t kMaxGeneratedLength = 4096;

// Zero and negative policy values both count as unset. The result is 64-bit so that later sums of
// counts cannot overflow int32_t.
int64_t positiveOr(int32_t value, int64_t fallback) {
  return value > 0 ? value : fallback;
}

enum class CharClass { Upper, Lower, Digit, Special, Other };

// Plain ASCII ranges keep the result independent of the locale. Whatever is in none of the pools,
// such as a space, '~' or a byte of a UTF-8 sequence, is Other.
CharClass classify(char c) {
  if (c >= 'A' && c <= 'Z') return CharClass::Upper;
  if (c >= 'a' && c <= 'z') return CharClass::Lower;
  if (c >= '0' && c <= '9') return CharClass::Digit;
  if (kSpecialChars.find(c) != std::string_view::npos) return CharClass::Special;
  return CharClass::Other;
}

// The character starting at `at` as a Go character literal ('x', '\n', '\x00', 'é').
std::string charLiteral(std::string_view text, size_t at) {
  // Plain char may be signed, in which case 0xe9 would compare as a negative number and take the
  // control character branch below.
  unsigned char c = static_cast<unsigned char>(text[at]);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // A multi-byte UTF-8 sequence stays as it is; a broken one reads as U+FFFD.
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  // A stray continuation byte (0x80 to 0xbf) has length 0, and a sequence cut off by the end of
  // the text fails the bound, so the loop never reads past the end. For 'é', bytes c3 a9, len is 2
  // and a9 & c0 is 80, which passes.
  bool valid = len != 0 && at + len <= text.size();
  for (size_t i = 1; valid && i < len; ++i)
    valid = (static_cast<unsigned char>(text[at + i]) & 0xc0) == 0x80;
  return valid ? "'" + std::string(text.substr(at, len)) + "'" : "'\xef\xbf\xbd'";
}

}  // namespace

RandomWords systemRandom() {
  return []() -> Result<uint32_t> {
    uint32_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    while (got < sizeof value) {
      // getrandom may deliver fewer bytes than asked, so each round continues at the first
      // unfilled byte.
      ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
      if (n < 0) {
        // A signal interrupted the call; `got` is unchanged, so the same bytes are asked for
        // again.
        if (errno == EINTR) continue;
        return fail(fmt::format("reading the system's random source: {}", std::strerror(errno)),
                    ErrorKind::Internal);
      }
      got += static_cast<size_t>(n);
    }
    return value;
  };
}

Result<uint32_t> randomIndex(uint32_t n, const RandomWords& random) {
  if (n == 0) return fail("character pool is empty", ErrorKind::Invalid);
  // The largest multiple of n that fits in 2^32: values at or above it would favour the low
  // indexes, so they are drawn again (less than one draw in two, whatever n).
  const uint64_t span = uint64_t{1} << 32;
  // For n = 10 the remainder is 6, so limit is 4294967290 and the six values from there up are
  // redrawn. For a power of two limit is 2^32 itself, which is why it needs 64 bits.
  const uint64_t limit = span - span % n;
  for (;;) {
    uint32_t value = BREVIK_TRY(random());
    if (value < limit) return static_cast<uint32_t>(value % n);
  }
}

Result<char> randomChar(std::string_view pool, const RandomWords& random) {
  if (pool.empty()) return fail("character pool is empty", ErrorKind::Invalid);
  uint32_t at = BREVIK_TRY(randomIndex(static_cast<uint32_t>(pool.size()), random));
  return pool[at];
}

// The candidate counts as a run of 1 and the loop walks back over equal characters. With prefix
// "xaa", candidate 'a' and limit 2 the run is 3, so the answer is true.
bool exceedsAdjacentLimit(std::string_view prefix, char candidate, int32_t limit) {
  if (limit <= 0 || prefix.empty()) return false;
  int64_t run = 1;
  for (size_t i = prefix.size(); i > 0 && prefix[i - 1] == candidate; --i) ++run;
  return run > limit;
}

namespace {

// The characters in a random order that passes the policy, trying up to kShuffleAttempts orders.
Result<std::string> shuffleUntilValid(const std::string& chars, const mgmt::PasswordPolicy& policy,
                                      const RandomWords& random) {
  for (int attempt = 0; attempt < kShuffleAttempts; ++attempt) {
    // Each attempt reorders the same characters, so length and class counts stay fixed and only
    // adjacency can change.
    std::string candidate = chars;
    // Fisher-Yates shuffle: position i swaps with a uniform index in [0, i], itself included.
    // `chars` must not be empty, or size() - 1 would wrap; the caller draws at least one character
    // of each class.
    for (size_t i = candidate.size() - 1; i > 0; --i) {
      uint32_t j = BREVIK_TRY(randomIndex(static_cast<uint32_t>(i + 1), random));
      std::swap(candidate[i], candidate[j]);
    }
    auto valid = validateGeneratedPassword(candidate, policy);
    if (valid) return candidate;
    // Told apart by its text, so the validator must return exactly kAdjacentLimitError. Any other
    // failure would repeat in every order, so it is returned at once.
    if (valid.error().message() != kAdjacentLimitError) return fail(valid.error());
  }
  return fail(
      fmt::format("failed to generate password satisfying adjacency policy after {} shuffle "
                  "attempts",
                  kShuffleAttempts),
      ErrorKind::Internal);
}

}  // namespace

Result<std::string> generatePasswordFromPolicy(const mgmt::PasswordPolicy& policy,
                                               const RandomWords& random) {
  const int64_t minLength = positiveOr(policy.minLength, 8);
  const int64_t maxLength = positiveOr(policy.maxLength, 20);
  if (maxLength < minLength)
    return fail(
        fmt::format("password policy min length {} exceeds max length {}", minLength, maxLength),
        ErrorKind::Invalid);
  const int32_t adjacency =
      static_cast<int32_t>(positiveOr(policy.maxIdenticalAdjacentCharacters, 2));

  // A class minimum of zero or less is still raised to 1.
  const int64_t upper = std::max<int64_t>(policy.minUppercaseCount, 1);
  const int64_t lower = std::max<int64_t>(policy.minLowercaseCount, 1);
  const int64_t numeric = std::max<int64_t>(policy.minNumericCount, 1);
  const int64_t special = std::max<int64_t>(policy.minSpecialCharCount, 1);
  const int64_t alphabetic = std::max<int64_t>(policy.minAlphabeticCount, upper + lower);

  const int64_t required = std::max(upper + lower + numeric + special, alphabetic);
  int64_t target = std::max(required, minLength);
  if (maxLength < target)
    return fail(fmt::format("password policy requires at least {} characters but max length is {}",
                            required, maxLength),
                ErrorKind::Invalid);
  // Four extra characters are added only if all four fit. The default policy goes from 8 to 12;
  // with a maximum of 10 it would stay at 8.
  if (target + 4 <= maxLength) target += 4;
  if (target > kMaxGeneratedLength)
    return fail(fmt::format("password policy asks for {} characters; at most {} are supported",
                            target, kMaxGeneratedLength),
                ErrorKind::Invalid);

  std::string chars;
  chars.reserve(static_cast<size_t>(target));
  // Appends `count` characters of one pool. The classes land in fixed blocks, uppercase first, and
  // the final shuffle is what removes that pattern.
  auto draw = [&](std::string_view pool, int64_t count) -> Result<void> {
    for (int64_t i = 0; i < count; ++i) chars.push_back(BREVIK_TRY(randomChar(pool, random)));
    return {};
  };
  BREVIK_CHECK(draw(kUpperChars, upper));
  BREVIK_CHECK(draw(kLowerChars, lower));
  if (alphabetic - upper - lower > 0) BREVIK_CHECK(draw(kLetterChars, alphabetic - upper - lower));
  BREVIK_CHECK(draw(kDigitChars, numeric));
  BREVIK_CHECK(draw(kSpecialChars, special));
  while (static_cast<int64_t>(chars.size()) < target) {
    char c = BREVIK_TRY(randomChar(kAllPasswordChars, random));
    // A refused character leaves the size unchanged, so another is drawn. The class blocks above
    // are not checked this way; the shuffle and validation deal with their runs.
    if (exceedsAdjacentLimit(chars, c, adjacency)) continue;
    chars.push_back(c);
  }

  return shuffleUntilValid(chars, policy, random);
}

Result<void> validateGeneratedPassword(std::string_view password,
                                       const mgmt::PasswordPolicy& policy) {
  const int64_t minLength = positiveOr(policy.minLength, 8);
  const int64_t maxLength = positiveOr(policy.maxLength, 20);
  const auto length = static_cast<int64_t>(password.size());
  if (length < minLength || length > maxLength)
    return fail(fmt::format("generated password length {} is outside policy bounds [{},{}]", length,
                            minLength, maxLength),
                ErrorKind::Invalid);
  const int32_t adjacency =
      static_cast<int32_t>(positiveOr(policy.maxIdenticalAdjacentCharacters, 2));

  int64_t upper = 0, lower = 0, digits = 0, specials = 0;
  for (size_t i = 0; i < password.size(); ++i) {
    switch (classify(password[i])) {
      case CharClass::Upper:
        ++upper;
        break;
      case CharClass::Lower:
        ++lower;
        break;
      case CharClass::Digit:
        ++digits;
        break;
      case CharClass::Special:
        ++specials;
        break;
      case CharClass::Other:
        return fail(fmt::format("generated password contains unsupported character {}",
                                charLiteral(password, i)),
                    ErrorKind::Invalid);
    }
    // Looking back from each position finds a run at the first character that makes it too long.
    if (i > 0 && exceedsAdjacentLimit(password.substr(0, i), password[i], adjacency))
      return fail(std::string(kAdjacentLimitError), ErrorKind::Invalid);
  }
  // The minimums are compared as the policy gives them, so zero or less is met by any count,
  // although generation still puts in one of each class.
  if (upper < policy.minUppercaseCount)
    return fail("generated password does not meet uppercase requirement", ErrorKind::Invalid);
  if (lower < policy.minLowercaseCount)
    return fail("generated password does not meet lowercase requirement", ErrorKind::Invalid);
  if (upper + lower < policy.minAlphabeticCount)
    return fail("generated password does not meet alphabetic requirement", ErrorKind::Invalid);
  if (digits < policy.minNumericCount)
    return fail("generated password does not meet numeric requirement", ErrorKind::Invalid);
  if (specials < policy.minSpecialCharCount)
    return fail("generated password does not meet special character requirement",
                ErrorKind::Invalid);
  return {};
}

}  // namespace brevik::bundle
