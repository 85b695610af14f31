// Kubernetes release versions (lifecycle/version): --kr flags, release names and the upgrades a
// Cluster advertises in its UpdatesAvailable condition. Each input line is one version text.
// Version order is irreflexive and asymmetric: never a < a, never both a < b and b < a. It is not
// transitive for build metadata that mixes tokens read as hexadecimal numbers with others
// ("1x" < "a" < "10" < "1x", as the order is defined), so that is not checked.
#include "lifecycle/version.hpp"
#include "util/text.hpp"

#include <algorithm>

#include "input.hpp"

namespace lc = brevik::lifecycle;
using brevik::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> texts = brevik::text::split(fuzz::text(data, size), "\n");
  std::vector<std::optional<lc::Version>> versions;
  for (const std::string& t : texts) {
    auto v = lc::ParseSemantic(t);
    versions.push_back(v ? std::optional(*v) : std::nullopt);
    (void)lc::Prefixes(t);
    (void)lc::buildTokens(t);
    (void)lc::versionToReleaseName(lc::releaseNameToVersion(t));
  }
  for (size_t i = 0; i < versions.size() && i < 64; ++i) {
    const auto& a = versions[i];
    FUZZ_CHECK(!lc::LessThan(a, a), texts[i]);
    for (size_t j = 0; j < versions.size() && j < 64; ++j) {
      const auto& b = versions[j];
      bool ab = lc::LessThan(a, b);
      FUZZ_CHECK(!(ab && lc::LessThan(b, a)), texts[i] + " / " + texts[j]);
    }
  }
  const std::string latest = lc::latestKRVersion(texts);
  FUZZ_CHECK(std::find(texts.begin(), texts.end(), latest) != texts.end(), latest);
  (void)lc::isReleaseAtLeast(texts.front(), texts.size() > 1 ? texts[1] : "1.37.0");

  // A Cluster advertising the other lines as its upgrades, asked for the first one.
  std::string message = "[";
  for (size_t i = 1; i < texts.size(); ++i) message += (i > 1 ? " " : "") + texts[i];
  message += "]";
  Json cluster = {
      {"metadata", {{"name", "c1"}, {"labels", {{std::string(lc::kReleaseLabel), texts.back()}}}}},
      {"status",
       {{"conditions",
         Json::array(
             {{{"type", "UpdatesAvailable"}, {"status", "True"}, {"message", message}}})}}}};
  (void)lc::AvailableUpgrades(cluster);
  (void)lc::chooseUpgradeTarget(cluster, texts.front(), "c1", "ns");
  (void)lc::chooseUpgradeTarget(cluster, "", "c1", "ns");
  return 0;
}
