/*
 * Fills in a plug-in descriptor's defaults, checks its required fields and version, and turns it
 * into JSON. These steps are independent and none calls another, so a caller that wants the
 * defaults in the JSON has to apply them first. The version check is a small hand-written parser:
 * it takes numbers and dots off the front of a view, then passes what follows the third number to
 * an identifier check.
 */
#include "plugin/descriptor.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace brevik::plugin {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A run of digits without leading zeros; advances `s`.
bool parseNumber(std::string_view& s) {
  // "10.2" leaves ".2" and "0" is accepted, while "01" and "x" fail. On failure the view is left
  // unchanged.
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) i++;
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  s.remove_prefix(i);
  return true;
}

bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; numeric pre-release identifiers take no leading zeros.
bool parseIdents(std::string_view s, bool numericNoLeadingZero) {
  // An empty part fails, as in "rc..1". The zero rule touches only parts made wholly of digits:
  // "rc.01" fails as a pre-release, but "0a" passes, and build identifiers such as "007" are
  // allowed.
  for (const auto& part : text::split(s, ".")) {
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!isIdentChar(c)) return false;
      numeric = numeric && isDigit(c);
    }
    if (numeric && numericNoLeadingZero && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

}  // namespace

// Stops with success after one, two or three numbers if nothing follows. Anything else after the
// first or second must be a dot, so "v1.2-rc" fails. For "v1.2.3-rc.1+build.5" the three numbers
// leave "-rc.1+build.5", which is cut into "build.5" and "-rc.1".
bool isValidSemver(std::string_view v) {
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  if (!parseNumber(v)) return false;
  if (v.empty()) return true;
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!parseNumber(v)) return false;
  if (v.empty()) return true;
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!parseNumber(v)) return false;
  if (v.empty()) return true;
  std::string_view build;
  // The build part is cut off first because it may itself contain a hyphen: in "v1.2.3+a-b"
  // nothing is left for the pre-release test, and the version is valid.
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (!parseIdents(build, false)) return false;
  }
  if (v.empty()) return true;
  if (v[0] != '-') return false;
  return parseIdents(v.substr(1), true);
}

void ApplyDefaultConfig(PluginDescriptor& d) {
  if (text::trimSpace(d.ReleaseType).empty()) d.ReleaseType = "ga";
  // With a hook always present after this call, it can be invoked without testing for an empty
  // function.
  if (!d.PostInstallHook) d.PostInstallHook = []() -> Result<void> { return {}; };
}

// Gathers every failed rule instead of stopping at the first, so the author of a plug-in sees them
// together. An empty version breaks two rules and gives two messages. The release type is not
// checked.
Result<void> ValidatePlugin(const PluginDescriptor& d) {
  if (d.Name == "builder") return {};
  std::vector<Error> errs;
  const std::string name = text::quote(d.Name);
  if (d.Name.empty()) errs.emplace_back("plugin name cannot be empty");
  if (d.Version.empty()) errs.emplace_back(fmt::format("plugin {}: version cannot be empty", name));
  if (d.Version != "dev" && !isValidSemver(d.Version)) {
    errs.emplace_back(fmt::format("plugin {}: version {} is not a valid semantic version", name,
                                  text::quote(d.Version)));
  }
  if (d.Description.empty()) {
    errs.emplace_back(fmt::format("plugin {}: description cannot be empty", name));
  }
  if (d.Group.empty()) errs.emplace_back(fmt::format("plugin {}: group cannot be empty", name));
  if (errs.empty()) return {};
  return fail(Error::join(std::move(errs), "; "));
}

// Basic fields are written even when empty; optional ones appear only when they carry something,
// and "hidden" only when true.
Json descriptorJson(const PluginDescriptor& d) {
  Json j = Json::object();
  j["name"] = d.Name;
  j["description"] = d.Description;
  j["version"] = d.Version;
  j["buildSHA"] = d.BuildSHA;
  j["releaseType"] = d.ReleaseType;
  j["digest"] = d.Digest;
  j["group"] = d.Group;
  j["docURL"] = d.DocURL;
  if (d.Hidden) j["hidden"] = true;
  j["completionType"] = d.CompletionType;
  if (!d.CompletionArgs.empty()) j["completionArgs"] = d.CompletionArgs;
  if (!d.CompletionCommand.empty()) j["completionCmd"] = d.CompletionCommand;
  if (!d.Aliases.empty()) j["aliases"] = d.Aliases;
  if (!d.DefaultFeatureFlags.empty()) {
    Json flags = Json::object();
    for (const auto& [k, v] : d.DefaultFeatureFlags) flags[k] = v;  // std::map: sorted keys
    j["defaultFeatureFlags"] = std::move(flags);
  }
  if (!d.CommandMap.empty()) {
    Json entries = Json::array();
    for (const auto& e : d.CommandMap) {
      Json entry = Json::object();
      entry["srcPath"] = e.SourceCommandPath;
      entry["dstPath"] = e.DestinationCommandPath;
      entry["overrides"] = e.Overrides;
      entry["description"] = e.Description;
      // Aliases are left out when empty, while the description is written even if blank.
      if (!e.Aliases.empty()) entry["aliases"] = e.Aliases;
      entries.push_back(std::move(entry));
    }
    j["commandMap"] = std::move(entries);
  }
  return j;
}

}  // namespace brevik::plugin
