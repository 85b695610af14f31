/*
 * Parses release version texts, puts them in order and picks the release a Cluster should move to.
 * ParseSemantic cuts a text into numbers, pre-release identifiers and build tokens; LessThan ranks
 * two results by the semantic part and uses the build tokens only to break a tie.
 * chooseUpgradeTarget ties this together: it reads the advertised versions from the Cluster's
 * condition, narrows them through Prefixes when a release was asked for, and hands the rest to
 * latestKRVersion.
 */
#include "lifecycle/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "lifecycle/objects.hpp"
#include "util/text.hpp"

namespace brevik::lifecycle {

namespace {

bool isAlnum(char c) {
  // std::isalnum is undefined for negative values, which a plain char holding a non-ASCII byte can
  // have, hence the cast.
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool splitIdentifiers(std::string_view s, std::vector<std::string>& out) {
  for (const std::string& id : text::split(s, ".")) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!isAlnum(c) && c != '-') return false;
    }
    out.push_back(id);
  }
  return true;
}

bool parseComponent(std::string_view s, uint64_t& out) {
  // A leading zero is refused, so "0" passes and "01" does not. Digits beyond the uint64_t range
  // make from_chars report an error, which gives false here rather than a wrapped number.
  if (!isDigits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Compares two texts of decimal digits as numbers of any length.
int compareNumeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer text is the larger number, so "10" beats "9" without a
  // conversion that could overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Pre-release order of Semantic Versioning 2.0: a version without pre-release is the greater;
// numeric identifiers compare as numbers and sort before alphanumeric ones.
int comparePreRelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = isDigits(a[i]), bn = isDigits(b[i]);
    int c;
    if (an && bn) {
      c = compareNumeric(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = a[i] < b[i] ? -1 : (a[i] == b[i] ? 0 : 1);
    }
    if (c != 0) return c;
  }
  // The shared identifiers are all equal here, so the longer list is the greater: alpha sorts
  // before alpha.1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compareSemantic(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return comparePreRelease(a.preRelease, b.preRelease);
}

// A token read as a hexadecimal number that fits a signed 64-bit integer.
std::optional<int64_t> parseHex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  // Parsing stops at the first non-hex character, so "build" reads only its "b" and the end check
  // rejects it. A value too large for int64_t is rejected through ec.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> buildTokens(std::string_view metadata) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < metadata.size()) {
    if (isAlnum(metadata[i])) {
      size_t j = i;
      while (j < metadata.size() && isAlnum(metadata[j])) ++j;
      tokens.emplace_back(metadata.substr(i, j - i));
      i = j;
    } else {
      tokens.emplace_back(1, metadata[i]);
      ++i;
    }
  }
  return tokens;
}

Result<Version> ParseSemantic(std::string_view input) {
  auto bad = [&] {
    return fail(fmt::format("parsing semantic version from string '{}'", input),
                ErrorKind::Invalid);
  };
  std::string_view s = input;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  // The build part is cut off before the search for a dash because it may hold dashes itself: in
  // 1.33.1+build-2 the dash belongs to the metadata and starts no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    v.buildMetadata = std::string(s.substr(plus + 1));
    std::vector<std::string> ids;
    if (!splitIdentifiers(v.buildMetadata, ids)) return bad();
    v.buildTokens = buildTokens(v.buildMetadata);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    if (!splitIdentifiers(s.substr(dash + 1), v.preRelease)) return bad();
    s = s.substr(0, dash);
  }
  auto parts = text::split(s, ".");
  if (parts.size() != 3 || !parseComponent(parts[0], v.major) ||
      !parseComponent(parts[1], v.minor) || !parseComponent(parts[2], v.patch)) {
    return bad();
  }
  return v;
}

bool LessThan(const std::optional<Version>& a, const std::optional<Version>& b) {
  if (!b) return false;
  if (!a) return true;
  if (int c = compareSemantic(*a, *b); c != 0) return c < 0;
  const auto& at = a->buildTokens;
  const auto& bt = b->buildTokens;
  for (size_t i = 0;; ++i) {
    // The end of b is tested first, so equal token lists give false, as a strict ordering for
    // sorting needs. If only a runs out it is the smaller: +build sorts before +build.1.
    if (i >= bt.size()) return false;
    if (i >= at.size()) return true;
    if (at[i] == bt[i]) continue;
    auto ah = parseHex(at[i]);
    auto bh = parseHex(bt[i]);
    // For +build.a against +build.10 the tokens "a" and "10" read as 10 and 16, so the first is
    // smaller; as plain text "10" would come first.
    if (ah && bh) return *ah < *bh;
    return at[i] < bt[i];
  }
}

std::set<std::string> Prefixes(std::string_view s) {
  std::set<std::string> out;
  // Each pass removes at least one character, so the loop ends. The first inner loop drops the
  // last alphanumeric run, the second the separators before it: v1.33 becomes "v1." and then "v1".
  while (!s.empty()) {
    out.emplace(s);
    size_t end = s.size();
    while (end > 0 && isAlnum(s[end - 1])) --end;
    while (end > 0 && !isAlnum(s[end - 1])) --end;
    s = s.substr(0, end);
  }
  return out;
}

bool hasUpdatesAvailableCondition(const Json& cluster) {
  return obj::condition(cluster, "UpdatesAvailable") != nullptr;
}

std::set<std::string> AvailableUpgrades(const Json& cluster) {
  std::set<std::string> out;
  if (!obj::conditionIsTrue(cluster, "UpdatesAvailable")) return out;
  std::string message = obj::conditionMessage(cluster, "UpdatesAvailable");
  std::string_view m = message;
  while (!m.empty() && m.front() == '[') m.remove_prefix(1);
  while (!m.empty() && m.back() == ']') m.remove_suffix(1);
  for (std::string& word : text::split(m, " ")) {
    if (!word.empty()) out.insert(std::move(word));
  }
  return out;
}

std::string latestKRVersion(const std::vector<std::string>& versions, const LogFn& log) {
  if (versions.empty()) return "";
  std::vector<std::pair<std::optional<Version>, std::string>> parsed;
  parsed.reserve(versions.size());
  for (const std::string& v : versions) {
    auto p = ParseSemantic(v);
    // An unparsable text becomes nullopt, which LessThan puts below every parsed version, so it is
    // picked only when nothing in the list parses.
    parsed.emplace_back(p ? std::optional<Version>(std::move(*p)) : std::nullopt, v);
  }
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const auto& a, const auto& b) { return LessThan(a.first, b.first); });
  const std::string& latest = parsed.back().second;
  if (log) log(4, fmt::format("Using the Kr version '{}' ", latest));
  return latest;
}

std::string releaseNameToVersion(std::string_view name) {
  return text::replaceAll(std::string(name), "---", "+");
}
std::string versionToReleaseName(std::string_view version) {
  return text::replaceAll(std::string(version), "+", "---");
}

Result<std::string> chooseUpgradeTarget(const Json& cluster, std::string_view kr,
                                        std::string_view name, std::string_view ns,
                                        const LogFn& log) {
  // An empty success means there is no target; callers have to tell it apart from the error given
  // when the condition exists but offers nothing.
  if (!hasUpdatesAvailableCondition(cluster)) return std::string();
  std::set<std::string> available = AvailableUpgrades(cluster);
  auto none = [&] {
    return fail(fmt::format("no available upgrades for cluster '{}', namespace '{}'", name, ns));
  };
  if (kr.empty()) {
    if (available.empty()) return none();
    return latestKRVersion({available.begin(), available.end()}, log);
  }
  std::string wanted = releaseNameToVersion(kr);
  // This test comes before the check for an empty list, so asking for the release the cluster
  // already has succeeds even with no upgrades advertised. The label is compared with kr as given,
  // not with the converted form.
  if (kubernetesRelease(cluster) == kr) return wanted;
  if (available.empty()) return none();
  std::vector<std::string> matching;
  for (const std::string& v : available) {
    // Prefixes cuts only at separators, so v1.33 matches v1.33.1+build.1 while v1.3 does not.
    if (Prefixes(v).contains(wanted)) matching.push_back(v);
  }
  if (matching.empty()) {
    std::vector<std::string> names;
    for (const std::string& v : available) names.push_back(versionToReleaseName(v));
    return fail(fmt::format(
        "cluster cannot be upgraded, no compatible upgrades found matching the KR name/prefix "
        "'{}', available compatible upgrades {}",
        kr, text::listv(names)));
  }
  return latestKRVersion(matching, log);
}

Result<bool> isReleaseAtLeast(std::string_view krName, std::string_view minimum) {
  // Turning "+" into dashes lets one cut at the first dash drop the build part of either form:
  // v1.37.1+build.2 is judged as v1.37.1. A result with at most one dot gets ".0" added, so v1.37
  // becomes v1.37.0, whereas v1 becomes v1.0 and fails to parse.
  std::string name = text::replaceAll(std::string(krName), "+", "---");
  std::string reduced = name.substr(0, name.find('-'));
  if (std::count(reduced.begin(), reduced.end(), '.') <= 1) reduced += ".0";
  auto version = ParseSemantic(reduced);
  if (!version) {
    return fail(
        version.error().wrap(fmt::format("failed to extract version from KR name '{}'", krName)));
  }
  auto min = ParseSemantic(minimum);
  if (!min) return fail(min.error());
  return compareSemantic(*version, *min) >= 0;
}

}  // namespace brevik::lifecycle
