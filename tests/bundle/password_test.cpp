// The password generator of the temporary collector account: lengths and classes from the
// policy, the validation order, the adjacency rule, and the distribution of what the system's
// random source gives.
#include "bundle/account/password.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>

namespace brevik::bundle {
namespace {

struct Counts {
  int upper = 0, lower = 0, digit = 0, special = 0, other = 0;
};
Counts countClasses(std::string_view pw) {
  Counts c;
  for (char ch : pw) {
    if (kUpperChars.find(ch) != std::string_view::npos)
      ++c.upper;
    else if (kLowerChars.find(ch) != std::string_view::npos)
      ++c.lower;
    else if (kDigitChars.find(ch) != std::string_view::npos)
      ++c.digit;
    else if (kSpecialChars.find(ch) != std::string_view::npos)
      ++c.special;
    else
      ++c.other;
  }
  return c;
}

int longestRun(std::string_view pw) {
  int best = 0, run = 0;
  for (size_t i = 0; i < pw.size(); ++i) {
    run = (i > 0 && pw[i] == pw[i - 1]) ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

// A source that repeats `words` in a cycle.
RandomWords scripted(std::vector<uint32_t> words) {
  auto at = std::make_shared<size_t>(0);
  return [words = std::move(words), at]() -> Result<uint32_t> {
    return words[(*at)++ % words.size()];
  };
}

TEST(PasswordGenerator, DefaultPolicyGivesTwelveValidCharactersOfEveryClass) {
  for (int i = 0; i < 200; ++i) {
    auto pw = generatePasswordFromPolicy(kDefaultPasswordPolicy);
    ASSERT_TRUE(pw) << pw.error().message();
    EXPECT_EQ(pw->size(), 12u);
    Counts c = countClasses(*pw);
    EXPECT_GE(c.upper, 1);
    EXPECT_GE(c.lower, 1);
    EXPECT_GE(c.digit, 1);
    EXPECT_GE(c.special, 1);
    EXPECT_EQ(c.other, 0);
    EXPECT_LE(longestRun(*pw), 2);
    EXPECT_TRUE(validateGeneratedPassword(*pw, kDefaultPasswordPolicy));
  }
}

TEST(PasswordGenerator, LengthsFromThePolicy) {
  struct Case {
    const char* label;
    mgmt::PasswordPolicy policy;
    size_t length;
  };
  const Case cases[] = {
      {"unset lengths are 8 and 20", {0, 0, 0, 0, 0, 0, 0, 0}, 12},
      {"max 10: no room for four more", {8, 10, 2, 1, 1, 1, 1, 2}, 8},
      {"exactly room for four more", {8, 12, 2, 1, 1, 1, 1, 2}, 12},
      {"minimums above the minimum length", {6, 40, 10, 3, 3, 4, 5, 3}, 19},
  };
  for (const auto& c : cases) {
    auto pw = generatePasswordFromPolicy(c.policy);
    ASSERT_TRUE(pw) << c.label << ": " << pw.error().message();
    EXPECT_EQ(pw->size(), c.length) << c.label;
    EXPECT_TRUE(validateGeneratedPassword(*pw, c.policy)) << c.label;
  }
}

TEST(PasswordGenerator, ATightenedPolicyIsMet) {
  const mgmt::PasswordPolicy tight{14, 30, 9, 3, 4, 3, 4, 1};
  for (int i = 0; i < 200; ++i) {
    auto pw = generatePasswordFromPolicy(tight);
    ASSERT_TRUE(pw) << pw.error().message();
    EXPECT_EQ(pw->size(), 18u);  // required 3 + 4 + 3 + 4 = 14, plus 4
    Counts c = countClasses(*pw);
    EXPECT_GE(c.upper, 3);
    EXPECT_GE(c.lower, 4);
    EXPECT_GE(c.upper + c.lower, 9);
    EXPECT_GE(c.digit, 3);
    EXPECT_GE(c.special, 4);
    EXPECT_EQ(longestRun(*pw), 1) << *pw;
  }
}

TEST(PasswordGenerator, ImpossiblePoliciesFailBeforeDrawing) {
  int draws = 0;
  RandomWords counting = [&]() -> Result<uint32_t> {
    ++draws;
    return 0u;
  };
  auto pw = generatePasswordFromPolicy({8, 20, 0, 10, 5, 5, 5, 2}, counting);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().message(),
            "password policy requires at least 25 characters but max length is 20");
  pw = generatePasswordFromPolicy({12, 10, 0, 0, 0, 0, 0, 0}, counting);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().message(), "password policy min length 12 exceeds max length 10");
  EXPECT_EQ(draws, 0);
}

TEST(PasswordGenerator, ShufflesThatNeverMeetTheAdjacencyLimitGiveUpAfter64) {
  // 59 is one below a multiple of 2, 3, 4 and 5: every shuffle swap keeps its position, and
  // every pool draw is the same character, so "HH" stays side by side.
  auto pw = generatePasswordFromPolicy({5, 5, 0, 2, 1, 1, 1, 1}, scripted({59}));
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().message(),
            "failed to generate password satisfying adjacency policy after 64 shuffle attempts");
}

TEST(PasswordGenerator, FailingRandomSourceIsAnError) {
  RandomWords broken = []() -> Result<uint32_t> { return fail("no entropy"); };
  auto pw = generatePasswordFromPolicy(kDefaultPasswordPolicy, broken);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().message(), "no entropy");
}

TEST(PasswordRandom, UniformIndexRejectsTheBiasedTopOfTheRange) {
  // 2^32 = 56512727 * 76 + 44: the top 44 values would favour indexes 0..43.
  auto idx = randomIndex(76, scripted({0xFFFFFFFFu, 4294967252u, 4294967251u}));
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, 4294967251u % 76);
  EXPECT_EQ(*randomIndex(1, scripted({12345})), 0u);
  auto c = randomChar("", systemRandom());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "character pool is empty");
  EXPECT_EQ(*randomChar("xyz", scripted({5})), 'z');
}

TEST(PasswordRandom, EveryCharacterAppearsAndNoClassIsFavoured) {
  constexpr int kPasswords = 20000;
  std::map<char, int> seen;
  for (int i = 0; i < kPasswords; ++i) {
    auto pw = generatePasswordFromPolicy(kDefaultPasswordPolicy);
    ASSERT_TRUE(pw) << pw.error().message();
    for (char c : *pw) ++seen[c];
  }
  ASSERT_EQ(kAllPasswordChars.size(), 76u);
  EXPECT_EQ(seen.size(), 76u);
  // Each password holds one forced character of each class and 8 free draws from the full pool
  // (a free draw that would make a third identical character in a row is drawn again, which
  // moves the figures by well under 1%). Expected count of a character of a class of size k:
  // N * (1/k + 8/76). The band of +-12% is more than 6 standard deviations for every character.
  auto expected = [&](size_t classSize) {
    return kPasswords * (1.0 / static_cast<double>(classSize) + 8.0 / 76.0);
  };
  const std::pair<std::string_view, size_t> classes[] = {
      {kUpperChars, 26}, {kLowerChars, 26}, {kDigitChars, 10}, {kSpecialChars, 14}};
  for (const auto& [pool, size] : classes) {
    double total = 0;
    for (char c : pool) {
      const double want = expected(size);
      EXPECT_NEAR(seen[c], want, 0.12 * want) << "character " << c;
      total += seen[c];
    }
    // Whole classes: within 3% of their share (far beyond chance for 20,000 passwords).
    const double want = expected(size) * static_cast<double>(size);
    EXPECT_NEAR(total, want, 0.03 * want) << "class of " << pool;
  }
}

TEST(PasswordValidation, MessagesInOrder) {
  const mgmt::PasswordPolicy p = kDefaultPasswordPolicy;
  const mgmt::PasswordPolicy letters{8, 20, 5, 1, 1, 1, 1, 2};
  struct Case {
    std::string pw;
    mgmt::PasswordPolicy policy;
    std::string want;
  };
  const Case cases[] = {
      {"Ab1!", p, "generated password length 4 is outside policy bounds [8,20]"},
      {"Ab1!Ab1!Ab1!Ab1!Ab1!x", p, "generated password length 21 is outside policy bounds [8,20]"},
      {"ab cdefg1", p, "generated password contains unsupported character ' '"},
      {"abcdefg\xc3\xa9", p, "generated password contains unsupported character '\xc3\xa9'"},
      {"abcaaa1!", p, "generated password exceeds adjacent character limit"},
      {"abcdefg1!", p, "generated password does not meet uppercase requirement"},
      {"ABCDEFG1!", p, "generated password does not meet lowercase requirement"},
      {"Ab123456!", letters, "generated password does not meet alphabetic requirement"},
      {"Abcdefgh!", p, "generated password does not meet numeric requirement"},
      {"Abcdefgh1", p, "generated password does not meet special character requirement"},
      // Validation takes the policy's own minimums: none asked for, none needed.
      {"abcdefgh", {8, 20, 0, 0, 0, 0, 0, 2}, ""},
      {"Aa1!Aa1!", p, ""},
  };
  for (const auto& c : cases) {
    auto r = validateGeneratedPassword(c.pw, c.policy);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.pw;
  }
}

TEST(PasswordValidation, AdjacencyRule) {
  EXPECT_FALSE(exceedsAdjacentLimit("a", 'a', 2));   // "aa"
  EXPECT_TRUE(exceedsAdjacentLimit("xaa", 'a', 2));  // "aaa"
  EXPECT_FALSE(exceedsAdjacentLimit("aab", 'a', 2));
  EXPECT_TRUE(exceedsAdjacentLimit("b", 'b', 1));
  EXPECT_FALSE(exceedsAdjacentLimit("", 'a', 1));
  EXPECT_FALSE(exceedsAdjacentLimit("aaaa", 'a', 0));
  EXPECT_FALSE(exceedsAdjacentLimit("aaaa", 'a', -1));
  // The validator's default limit is 2 when the policy gives none.
  EXPECT_TRUE(validateGeneratedPassword("Xaa1!bcd", {8, 20, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(validateGeneratedPassword("Xaaa1!bc", {8, 20, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace brevik::bundle
