// Passwords for the temporary collector account: generated to meet the single-sign-on password
// policy, from the system's cryptographically secure random source (getrandom(2)), every choice
// uniform over its pool.
//
//   auto password = BREVIK_TRY(generatePasswordFromPolicy(policy));
//   standardLogger().AddSecret(password);
//
// The generated text never reaches a log line or an error: only its length is ever reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mgmt/api.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// The character pools.
inline constexpr std::string_view kUpperChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kLowerChars = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kLetterChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kDigitChars = "0123456789";
inline constexpr std::string_view kSpecialChars = "!@#$%^&*()-_=+";
inline constexpr std::string_view kAllPasswordChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-_=+";

// The policy used when the SSO service does not tell its own.
inline constexpr mgmt::PasswordPolicy kDefaultPasswordPolicy{
    .minLength = 8,
    .maxLength = 20,
    .minAlphabeticCount = 2,
    .minUppercaseCount = 1,
    .minLowercaseCount = 1,
    .minNumericCount = 1,
    .minSpecialCharCount = 1,
    .maxIdenticalAdjacentCharacters = 2,
};

// A source of uniformly distributed 32-bit values. The real one reads getrandom(2); tests may
// script the values to reach rare paths.
using RandomWords = std::function<Result<uint32_t>()>;

// The system's cryptographically secure source.
RandomWords systemRandom();

// A uniform index in [0, n) (n > 0), without modulo bias: values from the top partial range
// of the 32-bit space are drawn again.
[[nodiscard]] Result<uint32_t> randomIndex(uint32_t n, const RandomWords& random);

// A uniform character of `pool`; fails with "character pool is empty".
[[nodiscard]] Result<char> randomChar(std::string_view pool, const RandomWords& random);

// Whether appending `candidate` to `prefix` makes the run of identical characters at its end
// longer than `limit`. Never with a limit of 0 or less, or an empty prefix.
bool exceedsAdjacentLimit(std::string_view prefix, char candidate, int32_t limit);

// A password meeting `policy` (lengths and adjacency limit defaulted when not positive, each
// class at least once). Errors: "password policy min length %d exceeds max length %d",
// "password policy requires at least %d characters but max length is %d", "failed to generate
// password satisfying adjacency policy after 64 shuffle attempts", a random-source failure.
[[nodiscard]] Result<std::string> generatePasswordFromPolicy(
    const mgmt::PasswordPolicy& policy, const RandomWords& random = systemRandom());

// Checks a generated password against `policy`: length, supported characters, adjacency limit,
// then the class minimums, in that order; the first failure is returned.
[[nodiscard]] Result<void> validateGeneratedPassword(std::string_view password,
                                                     const mgmt::PasswordPolicy& policy);

// The error text of a password exceeding the adjacency limit (generation shuffles again on it).
inline constexpr std::string_view kAdjacentLimitError =
    "generated password exceeds adjacent character limit";

}  // namespace brevik::bundle
