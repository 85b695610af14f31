/*
 * Checks parsing and ordering of versions and the choice of an upgrade target built on them. The
 * first tests cover strict parsing, comparison including build metadata, and the prefixes by which
 * a user may name a release. The later ones read the available upgrades from a cluster's
 * UpdatesAvailable condition and pick one from them. Versions appear in two spellings, with a plus
 * sign or with three dashes before the build part, and the tests expect both to be understood.
 */
#include "lifecycle/version.hpp"

#include <gtest/gtest.h>

namespace brevik::lifecycle {
namespace {

// Drops the error, because LessThan takes optional versions. A mistyped version in a table would
// thus be compared as a missing one and not reported.
std::optional<Version> v(const std::string& s) {
  auto r = ParseSemantic(s);
  return r ? std::optional<Version>(*r) : std::nullopt;
}

TEST(ParseSemantic, AcceptsStrictVersionsOnly) {
  auto ok = ParseSemantic("v1.33.1-rc.1+build.1-fips.2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->major, 1u);
  EXPECT_EQ(ok->minor, 33u);
  EXPECT_EQ(ok->patch, 1u);
  EXPECT_EQ(ok->preRelease, (std::vector<std::string>{"rc", "1"}));
  // The build part keeps its separators as tokens of their own, while the pre-release identifiers
  // above are split at the dots and lose them.
  EXPECT_EQ(ok->buildTokens, (std::vector<std::string>{"build", ".", "1", "-", "fips", ".", "2"}));
  EXPECT_TRUE(ParseSemantic("1.2.3"));
  // Two, four or zero-padded number parts fail, as do empty identifiers and a capital V. The error
  // must quote the input unchanged.
  for (const char* bad :
       {"", "v1.33", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3+", "1.2.3-", "1.2.3+a..b", "V1.2.3"}) {
    auto r = ParseSemantic(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("parsing semantic version from string '") + bad + "'");
  }
}

TEST(LessThan, SemanticThenBuildTokens) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"v1.33.1+build.1", "v1.33.10+build.1", true},
      {"v1.33.10+build.1", "v1.34.0+build.2", true},
      {"v1.34.0-rc.1", "v1.34.0", true},
      {"v1.34.0-rc.2", "v1.34.0-rc.10", true},
      {"v1.34.0-alpha", "v1.34.0-1", false},  // numeric identifiers sort first
      {"v1.34.0-rc.1", "v1.34.0-rc.1.1", true},
      {"v1.2.3+build.a", "v1.2.3+build.10", true},  // 0xa < 0x10
      {"v1.2.3+build.10", "v1.2.3+build.a", false},
      {"v1.2.3+build.9", "v1.2.3+build.a", true},
      {"v1.2.3+build.1", "v1.2.3+build.1.1", true},
      {"v1.2.3", "v1.2.3+build.1", true},   // empty list on the left is smaller
      {"v1.2.3+build.1", "v1.2.3", false},  // empty list on the right never greater
      {"v1.2.3+build.1", "v1.2.3+build.1", false},
      {"v1.2.3+fips.1", "v1.2.3+vmw.1", true},  // byte order when not both hexadecimal
      {"v1.2.3+0A", "v1.2.3+0a", false},        // equal numbers decide "not less"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LessThan(v(c.a), v(c.b)), c.less) << c.a << " < " << c.b;
  }
  // A missing version sorts before a present one, and two missing ones are equal, so neither is
  // less.
  EXPECT_TRUE(LessThan(std::nullopt, v("v0.0.1")));
  EXPECT_FALSE(LessThan(v("v0.0.1"), std::nullopt));
  EXPECT_FALSE(LessThan(std::nullopt, std::nullopt));
}

TEST(Prefixes, CutAtComponentBoundaries) {
  // Cuts fall at the dot, plus and dash, and the full text is included.
  EXPECT_EQ(Prefixes("v1.33.1+build.1"),
            (std::set<std::string>{"v1.33.1+build.1", "v1.33.1+build", "v1.33.1", "v1.33", "v1"}));
  EXPECT_EQ(Prefixes("v1.2.3+b.1-fips.2").count("v1.2.3+b.1-fips"), 1u);
  EXPECT_TRUE(Prefixes("").empty());
  // "v1.3" ends inside the component 33, so a search for it must not find v1.33.1.
  EXPECT_FALSE(Prefixes("v1.33.1").contains("v1.3"));
}

// The Ready condition comes first, so the right entry has to be found by its type and not by its
// position.
Json withUpdates(const std::string& status, const std::string& message,
                 const std::string& release = "v1.32.0---build.3") {
  return {{"metadata", {{"name", "c"}, {"labels", {{"run.kestrel.orvane.com/varo", release}}}}},
          {"status",
           {{"conditions",
             {{{"type", "Ready"}, {"status", "True"}},
              {{"type", "UpdatesAvailable"}, {"status", status}, {"message", message}}}}}}};
}

// The message is a bracketed list separated by spaces. 1.33.10 sorts before 1.33.9 as text, so
// choosing the newest needs a numeric comparison.
const std::string kThree = "[v1.33.1+build.1 v1.33.10+build.1 v1.34.0+build.2]";

TEST(AvailableUpgrades, ReadsTheConditionMessage) {
  EXPECT_EQ(AvailableUpgrades(withUpdates("True", kThree)),
            (std::set<std::string>{"v1.33.1+build.1", "v1.33.10+build.1", "v1.34.0+build.2"}));
  // The message still lists versions here; the status alone must make the result empty.
  EXPECT_TRUE(AvailableUpgrades(withUpdates("False", kThree)).empty());
  EXPECT_TRUE(AvailableUpgrades(withUpdates("True", "")).empty());
  EXPECT_TRUE(AvailableUpgrades(withUpdates("True", "[]")).empty());
  EXPECT_TRUE(AvailableUpgrades(Json::object()).empty());
}

TEST(LatestKRVersion, NewestByVersionOrderAndLogs) {
  std::vector<std::string> logs;
  LogFn log = [&](int verbosity, const std::string& m) {
    logs.push_back(std::to_string(verbosity) + " " + m);
  };
  // The entry that does not parse is passed over as long as a valid version exists.
  EXPECT_EQ(latestKRVersion({"v1.33.10+build.1", "garbage", "v1.33.9+build.1"}, log),
            "v1.33.10+build.1");
  EXPECT_EQ(logs, std::vector<std::string>{"4 Using the Kr version 'v1.33.10+build.1' "});
  // With nothing valid to choose from, the unparsable entry itself comes back, so a caller cannot
  // assume that the result is a version.
  EXPECT_EQ(latestKRVersion({"garbage"}), "garbage");
}

TEST(ChooseUpgradeTarget, Cases) {
  Json cluster = withUpdates("True", kThree);
  // The cluster's own release is accepted although kThree does not list it, so it has to be
  // compared before the upgrades are searched. "v1.33" matches 1.33.1 and 1.33.10, and the higher
  // one wins. An object without any condition succeeds with an empty target, whereas an existing
  // condition without upgrades is an error.
  struct Case {
    const char* label;
    Json cluster;
    const char* kr;
    const char* want;  // target, or the error text
    bool ok;
  } cases[] = {
      {"newest without kr", cluster, "", "v1.34.0+build.2", true},
      {"newest matching a prefix, numerically", cluster, "v1.33", "v1.33.10+build.1", true},
      {"release name form", cluster, "v1.33.1---build.1", "v1.33.1+build.1", true},
      {"prefix only at component boundaries", cluster, "v1.3",
       "cluster cannot be upgraded, no compatible upgrades found matching the KR name/prefix "
       "'v1.3', available compatible upgrades [v1.33.1---build.1 v1.33.10---build.1 "
       "v1.34.0---build.2]",
       false},
      {"current release wins", cluster, "v1.32.0---build.3", "v1.32.0+build.3", true},
      {"current release wins without upgrades", withUpdates("False", ""), "v1.32.0---build.3",
       "v1.32.0+build.3", true},
      {"no upgrades", withUpdates("False", kThree), "",
       "no available upgrades for cluster 'c', namespace 'ns'", false},
      {"no upgrades with kr", withUpdates("True", ""), "v1.33",
       "no available upgrades for cluster 'c', namespace 'ns'", false},
      {"no condition at all", Json::object(), "v1.33", "", true},
  };
  for (const Case& c : cases) {
    auto r = chooseUpgradeTarget(c.cluster, c.kr, "c", "ns");
    // Asserted first, since the next line reads either the value or the error according to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.label;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.label;
  }
}

TEST(IsReleaseAtLeast, ReducesTheNameToAVersion) {
  struct Case {
    const char* name;
    bool atLeast;
  } cases[] = {
      {"v1.37.1+build.2", true}, {"v1.37.1---build.2", true},
      {"v1.37", true},           {"v1.36.2---build.1", false},
      {"1.38.0", true},          {"v1.36.99", false},
  };
  for (const Case& c : cases) {
    auto r = isReleaseAtLeast(c.name, "1.37.0");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.atLeast) << c.name;
  }
  // An empty name shows the filling-in: the added ".0" is all that reaches the parser.
  auto missing = isReleaseAtLeast("", "1.37.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to extract version from KR name '': parsing semantic version from string '.0'");
  // This tests the result object and not the answer inside it: the name cannot be parsed, so the
  // call fails.
  EXPECT_FALSE(isReleaseAtLeast("lumenos-5", "1.37.0"));
}

}  // namespace
}  // namespace brevik::lifecycle
