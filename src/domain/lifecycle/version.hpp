// Kubernetes release versions: parsing, ordering, prefixes, the upgrades a Cluster advertises, and
// the choice of an upgrade target.
//
// Release names write the version's "+" as "---" (v1.33.1---build.1 names v1.33.1+build.1).
// Versions order by Semantic Versioning 2.0, then by their build metadata token by token, where
// two tokens that both read as hexadecimal numbers compare as numbers (build.a < build.10).
//
//   auto target = lifecycle::chooseUpgradeTarget(cluster, krFlag, name, ns, log);
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/status.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::lifecycle {

// A semantic version plus its build metadata split into tokens: maximal runs of letters and
// digits, and every other character as a token of its own.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> preRelease;  // dot-separated identifiers
  std::string buildMetadata;            // without the "+"
  std::vector<std::string> buildTokens;
};

// Parses "[v]MAJOR.MINOR.PATCH[-PRE][+BUILD]". Fails with
// "parsing semantic version from string '<text>'".
[[nodiscard]] Result<Version> ParseSemantic(std::string_view text);

// The build-metadata tokens of a text ("build.1-fips.2" -> build . 1 - fips . 2).
std::vector<std::string> buildTokens(std::string_view metadata);

// a < b. An absent b is never greater; an absent a is smaller than any present b.
bool LessThan(const std::optional<Version>& a, const std::optional<Version>& b);

// The text and every text obtained by cutting its last run of letters and digits together with
// the other characters before it: v1.33.1+build.1 -> {v1.33.1+build.1, v1.33.1+build, v1.33.1,
// v1.33, v1}.
std::set<std::string> Prefixes(std::string_view text);

// The words of the message of the Cluster's "UpdatesAvailable" condition when its status is
// "True" (surrounding brackets stripped, split at blanks); empty otherwise.
std::set<std::string> AvailableUpgrades(const Json& cluster);
// Whether the Cluster has an "UpdatesAvailable" condition at all.
bool hasUpdatesAvailableCondition(const Json& cluster);

// The newest of a non-empty list (texts that do not parse count as the smallest); logs at
// verbosity 4 "Using the Kr version '<v>' ". An empty list gives the empty text.
std::string latestKRVersion(const std::vector<std::string>& versions, const LogFn& log = {});

// "---" -> "+" (a release name to its version) and back.
std::string releaseNameToVersion(std::string_view name);
std::string versionToReleaseName(std::string_view version);

// The upgrade target of a cluster: the newest available upgrade, or with `kr` the newest one of
// which `kr` (release-name form allowed) is a version prefix; `kr` equal to the cluster's current
// release label is taken as is. Without an "UpdatesAvailable" condition the target is empty.
// Errors: "no available upgrades for cluster '<name>', namespace '<ns>'" and
// "cluster cannot be upgraded, no compatible upgrades found matching the KR name/prefix '<kr>',
// available compatible upgrades [<names>]".
[[nodiscard]] Result<std::string> chooseUpgradeTarget(const Json& cluster, std::string_view kr,
                                                      std::string_view name, std::string_view ns,
                                                      const LogFn& log = {});

// Whether the release named `krName` (a version or a release name such as v1.37.1---build.2 or
// v1.37) is at least `minimum` (a semantic version such as "1.37.0"). A name that does not reduce
// to a version fails with "failed to extract version from KR name '<name>': <parse error>".
[[nodiscard]] Result<bool> isReleaseAtLeast(std::string_view krName, std::string_view minimum);

}  // namespace brevik::lifecycle
