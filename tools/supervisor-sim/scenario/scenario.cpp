/*
 * Turns a YAML scenario into a Scenario value and answers lookups on it by cluster name or
 * request. parse checks each map's keys, reads the top-level behaviour into the defaults, and only
 * then reads the cluster entries, each of which starts as a copy of those defaults. Errors carry
 * the path of the offending key and stop the parse at the first problem, so a caller gets a
 * complete scenario or none. The lookups scan their lists in file order and return references or
 * pointers into the scenario, which must outlive them.
 */
#include "scenario/scenario.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "util/duration.hpp"
#include "util/text.hpp"
#include "util/yamljson.hpp"

namespace sim::scenario {

using brevik::Error;
using brevik::ErrorKind;
using brevik::fail;
using brevik::Json;
using brevik::Result;

namespace {

// Read in both directions: parseStep maps word to step and stepName maps step to word. A step
// without a row here cannot be named in a scenario and prints as "?".
constexpr std::pair<Step, std::string_view> kSteps[] = {
    {Step::InfrastructureReady, "infrastructureReady"},
    {Step::ControlPlaneInitialized, "controlPlaneInitialized"},
    {Step::MachineRunning, "machineRunning"},
    {Step::AddonsReconciled, "addonsReconciled"},
    {Step::Deletion, "deletion"},
    {Step::Upgrade, "upgrade"},
    {Step::Scale, "scale"},
};

// A `fail` section naming anything else is rejected at parse time. The comparison is exact,
// including case.
constexpr std::string_view kFailableConditions[] = {
    "InfrastructureReady", "ControlPlaneInitialized", "ControlPlaneAvailable",
    "Available",           "AddonsReconciled",        "MachineInfrastructureReady"};

brevik::unexpected<Error> bad(std::string_view where, std::string_view what) {
  return fail(fmt::format("{}: {}", where, what), ErrorKind::Invalid);
}

std::string typeName(const Json& v) {
  if (v.is_string()) return "a text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "a map";
  return "null";
}

Result<std::string> text(const Json& v, std::string_view where) {
  if (!v.is_string()) return bad(where, "expected a text, got " + typeName(v));
  return v.get<std::string>();
}

// Also proves that obj is a map, which is why callers run it before looking up keys. It rejects
// unknown keys but does not require any key to be present; mandatory ones are checked separately.
Result<void> onlyKeys(const Json& obj, std::string_view where,
                      std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return bad(where, "expected a map, got " + typeName(obj));
  for (const auto& [k, _] : obj.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    if (!known) return bad(where, "unknown key " + brevik::text::quote(k));
  }
  return {};
}

// A duration as a number of scenario seconds (2, 0.5) or a duration text ("2s", "1m30s").
Result<Duration> duration(const Json& v, std::string_view where) {
  Duration d{};
  if (v.is_number()) {
    double s = v.get<double>();
    // The upper limit keeps the nanosecond count inside int64_t: 1e9 seconds is 1e18 ns, below the
    // maximum of about 9.2e18.
    if (!std::isfinite(s) || s > 1e9) return bad(where, "duration out of range");
    // Rounds to the nearest nanosecond, so 0.5 becomes 500000000.
    d = Duration(static_cast<int64_t>(std::llround(s * 1e9)));
  } else if (v.is_string()) {
    auto p = brevik::parseDuration(v.get<std::string>());
    if (!p) return bad(where, p.error().message());
    d = *p;
  } else {
    return bad(where, "expected a duration (seconds or text such as 2s), got " + typeName(v));
  }
  // Placed after both branches so that numbers and duration texts obey the same rule; zero is
  // allowed.
  if (d < Duration(0)) return bad(where, "duration must not be negative");
  return d;
}

// Overlays t: a key that is absent leaves the value already there, which is how a cluster entry
// inherits single timings from the defaults. Fields before a failing one may already be written,
// so t must be dropped on error.
Result<void> parseTimings(const Json& v, std::string_view where, Timings& t) {
  BREVIK_CHECK(onlyKeys(v, where,
                        {"infrastructureReady", "controlPlaneInitialized", "machineRunning",
                         "addonsReconciled", "deletion"}));
  std::pair<const char*, Duration*> fields[] = {
      {"infrastructureReady", &t.infrastructureReady},
      {"controlPlaneInitialized", &t.controlPlaneInitialized},
      {"machineRunning", &t.machineRunning},
      {"addonsReconciled", &t.addonsReconciled},
      {"deletion", &t.deletion},
  };
  // The words here must match the list given to onlyKeys above; a word found only there would be
  // accepted and then ignored.
  for (auto [key, dst] : fields)
    if (v.contains(key)) *dst = BREVIK_TRY(duration(v[key], fmt::format("{}.{}", where, key)));
  return {};
}

Result<Step> parseStep(const Json& v, std::string_view where) {
  auto word = BREVIK_TRY(text(v, where));
  for (auto [step, name] : kSteps)
    if (name == word) return step;
  std::vector<std::string> names;
  for (auto [_, name] : kSteps) names.emplace_back(name);
  return bad(where, fmt::format("unknown step {} (known: {})", brevik::text::quote(word),
                                brevik::text::join(names, ", ")));
}

// The behaviour keys shared by the top level and the cluster entries, applied over `b`.
Result<void> parseBehaviour(const Json& v, std::string_view where, ClusterBehaviour& b) {
  if (v.contains("timings"))
    BREVIK_CHECK(parseTimings(v["timings"], fmt::format("{}timings", where), b.timings));
  if (v.contains("stall")) {
    const Json& s = v["stall"];
    std::string at = fmt::format("{}stall", where);
    // Stalls replace the inherited set instead of adding to it. With a default of deletion, an
    // entry listing scale stalls scale alone, and null or an empty list stalls nothing.
    b.stalls.clear();
    if (s.is_string()) {
      b.stalls.insert(BREVIK_TRY(parseStep(s, at)));
    } else if (s.is_array()) {
      for (size_t i = 0; i < s.size(); ++i)
        b.stalls.insert(BREVIK_TRY(parseStep(s[i], fmt::format("{}[{}]", at, i))));
    } else if (!s.is_null()) {
      return bad(at, "expected a step or a list of steps, got " + typeName(s));
    }
  }
  if (v.contains("fail")) {
    const Json& f = v["fail"];
    std::string at = fmt::format("{}fail", where);
    // An explicit null lifts a failure inherited from the defaults, whereas leaving the key out
    // keeps it.
    if (f.is_null()) {
      b.failure.reset();
    } else {
      BREVIK_CHECK(onlyKeys(f, at, {"condition", "reason", "message"}));
      if (!f.contains("condition")) return bad(at, "missing key \"condition\"");
      // Built from scratch and swapped in whole, so an omitted message ends up empty and is not
      // taken from the inherited failure.
      ConditionFailure cf;
      cf.condition = BREVIK_TRY(text(f["condition"], at + ".condition"));
      bool known = false;
      for (auto c : kFailableConditions) known = known || c == cf.condition;
      if (!known)
        return bad(at + ".condition", "unknown condition " + brevik::text::quote(cf.condition));
      cf.reason = f.contains("reason") ? BREVIK_TRY(text(f["reason"], at + ".reason"))
                                       : std::string("ScenarioFailure");
      if (f.contains("message")) cf.message = BREVIK_TRY(text(f["message"], at + ".message"));
      b.failure = std::move(cf);
    }
  }
  if (v.contains("failPackage")) {
    const Json& f = v["failPackage"];
    std::string at = fmt::format("{}failPackage", where);
    if (f.is_null()) {
      b.packageFailure.reset();
    } else {
      BREVIK_CHECK(onlyKeys(f, at, {"package", "message"}));
      if (!f.contains("package")) return bad(at, "missing key \"package\"");
      // Follows the same replace-as-a-whole rule as the condition failure. The package name is
      // accepted as written, with no list of known names to check against.
      PackageFailure pf;
      pf.package = BREVIK_TRY(text(f["package"], at + ".package"));
      if (f.contains("message")) pf.message = BREVIK_TRY(text(f["message"], at + ".message"));
      b.packageFailure = std::move(pf);
    }
  }
  if (v.contains("workloadVersion")) {
    std::string at = fmt::format("{}workloadVersion", where);
    auto mode = BREVIK_TRY(text(v["workloadVersion"], at));
    if (mode == "follow") {
      b.versionMode = VersionMode::Follow;
    } else if (mode == "keep") {
      b.versionMode = VersionMode::Keep;
    } else if (mode.size() > 1 && mode[0] == 'v' &&
               std::isdigit(static_cast<unsigned char>(mode[1]))) {
      b.versionMode = VersionMode::Fixed;
      // Set in this mode only. An entry that switches to follow or keep still carries an inherited
      // fixedVersion, so read it only when versionMode is Fixed.
      b.fixedVersion = mode;
    } else {
      return bad(at, "expected follow, keep or a version such as v1.33.1, got " +
                         brevik::text::quote(mode));
    }
  }
  return {};
}

// `named` decides whether a "name" key is tolerated: list entries have one, the default answer
// does not. The name itself is read by namePattern. Without a status the answer stays at 200.
Result<AutomationAnswer> parseAnswer(const Json& v, std::string_view where, bool named) {
  if (named)
    BREVIK_CHECK(onlyKeys(v, where, {"name", "status", "message"}));
  else
    BREVIK_CHECK(onlyKeys(v, where, {"status", "message"}));
  AutomationAnswer a;
  if (v.contains("status")) {
    if (!v["status"].is_number_integer())
      return bad(fmt::format("{}.status", where),
                 "expected an integer, got " + typeName(v["status"]));
    a.status = v["status"].get<int>();
    if (a.status != 200 && a.status != 403 && a.status != 404 && a.status != 501)
      return bad(fmt::format("{}.status", where),
                 fmt::format("unsupported status {} (use 200, 403, 404 or 501)", a.status));
  }
  if (v.contains("message"))
    a.message = BREVIK_TRY(text(v["message"], fmt::format("{}.message", where)));
  return a;
}

// Required for list entries, since the pattern is what selects them. An empty pattern is refused
// because it could match nothing but an empty name.
Result<std::string> namePattern(const Json& entry, std::string_view where) {
  if (!entry.contains("name")) return bad(where, "missing key \"name\"");
  auto name = BREVIK_TRY(text(entry["name"], fmt::format("{}.name", where)));
  if (name.empty()) return bad(fmt::format("{}.name", where), "must not be empty");
  return name;
}

}  // namespace

std::string_view stepName(Step s) {
  for (auto [step, name] : kSteps)
    if (step == s) return name;
  return "?";
}

// The copies give fnmatch the null-terminated strings it needs, which a string_view does not
// promise. With flags 0, `*` also matches slashes and leading dots. A result other than 0, errors
// included, counts as no match.
bool globMatch(std::string_view pattern, std::string_view text) {
  return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

// File order decides, not how specific a pattern is: with "wc*" listed before "wc1", cluster wc1
// gets the "wc*" entry. Entries are never combined with each other.
const ClusterBehaviour& Scenario::behaviourFor(std::string_view clusterName) const {
  for (const auto& [pattern, b] : clusters)
    if (globMatch(pattern, clusterName)) return b;
  return defaults;
}

// All four fields must match. The verb ignores case, the kind is compared exactly apart from "*",
// and namespace and name are globs.
const AdmissionDenial* Scenario::denialFor(std::string_view verb, std::string_view kind,
                                           std::string_view ns, std::string_view name) const {
  for (const auto& d : denials) {
    if (d.verb != "*" && !brevik::text::equalFold(d.verb, verb)) continue;
    if (d.kind != "*" && d.kind != kind) continue;
    if (!globMatch(d.ns, ns) || !globMatch(d.name, name)) continue;
    return &d;
  }
  return nullptr;
}

const AutomationAnswer& Scenario::automationFor(std::string_view clusterName) const {
  for (const auto& [pattern, a] : automation)
    if (globMatch(pattern, clusterName)) return a;
  return automationDefault;
}

Scenario defaultScenario() {
  return Scenario{};
}

Result<Scenario> parse(std::string_view yamlText) {
  auto doc = brevik::yaml::parse(yamlText);
  if (!doc) return fail(doc.error().wrap("scenario is not valid YAML"));
  Scenario sc;
  const Json& v = *doc;
  if (v.is_null()) return sc;  // an empty file plays the defaults
  BREVIK_CHECK(onlyKeys(v, "scenario",
                        {"timings", "stall", "fail", "failPackage", "workloadVersion", "clusters",
                         "admission", "automation", "seed"}));
  // Must come before the clusters are read, because each entry copies sc.defaults as it stands
  // then. With a top-level deletion of 5 and an entry that sets only machineRunning to 3, that
  // cluster gets both values.
  BREVIK_CHECK(parseBehaviour(v, "", sc.defaults));
  if (v.contains("seed")) {
    // Tested as a signed value first, since -1 read directly as uint64_t would wrap to a huge
    // seed.
    if (!v["seed"].is_number_integer() || v["seed"].get<int64_t>() < 0)
      return bad("seed", "expected a non-negative integer");
    sc.seed = v["seed"].get<uint64_t>();
  }
  if (v.contains("clusters")) {
    const Json& list = v["clusters"];
    if (!list.is_array()) return bad("clusters", "expected a list, got " + typeName(list));
    for (size_t i = 0; i < list.size(); ++i) {
      std::string at = fmt::format("clusters[{}]", i);
      BREVIK_CHECK(onlyKeys(
          list[i], at, {"name", "timings", "stall", "fail", "failPackage", "workloadVersion"}));
      auto pattern = BREVIK_TRY(namePattern(list[i], at));
      ClusterBehaviour b = sc.defaults;
      BREVIK_CHECK(parseBehaviour(list[i], at + ".", b));
      sc.clusters.emplace_back(std::move(pattern), std::move(b));
    }
  }
  if (v.contains("admission")) {
    const Json& list = v["admission"];
    if (!list.is_array()) return bad("admission", "expected a list, got " + typeName(list));
    for (size_t i = 0; i < list.size(); ++i) {
      std::string at = fmt::format("admission[{}]", i);
      const Json& e = list[i];
      BREVIK_CHECK(onlyKeys(e, at, {"verb", "kind", "namespace", "name", "webhook", "message"}));
      AdmissionDenial d;
      if (e.contains("verb")) {
        d.verb = BREVIK_TRY(text(e["verb"], at + ".verb"));
        // The lower-case copy serves this check only; d.verb keeps its spelling because denialFor
        // ignores case.
        auto lower = brevik::text::toLower(d.verb);
        if (lower != "create" && lower != "update" && lower != "delete" && lower != "*")
          return bad(at + ".verb",
                     "expected create, update, delete or *, got " + brevik::text::quote(d.verb));
      }
      if (e.contains("kind")) d.kind = BREVIK_TRY(text(e["kind"], at + ".kind"));
      if (e.contains("namespace")) d.ns = BREVIK_TRY(text(e["namespace"], at + ".namespace"));
      if (e.contains("name")) d.name = BREVIK_TRY(text(e["name"], at + ".name"));
      // The one mandatory key. The matching fields default to "*", so an entry with nothing but a
      // webhook denies every request.
      if (!e.contains("webhook")) return bad(at, "missing key \"webhook\"");
      d.webhook = BREVIK_TRY(text(e["webhook"], at + ".webhook"));
      if (e.contains("message")) d.message = BREVIK_TRY(text(e["message"], at + ".message"));
      sc.denials.push_back(std::move(d));
    }
  }
  if (v.contains("automation")) {
    const Json& a = v["automation"];
    BREVIK_CHECK(onlyKeys(a, "automation", {"default", "clusters"}));
    if (a.contains("default"))
      sc.automationDefault = BREVIK_TRY(parseAnswer(a["default"], "automation.default", false));
    if (a.contains("clusters")) {
      const Json& list = a["clusters"];
      if (!list.is_array())
        return bad("automation.clusters", "expected a list, got " + typeName(list));
      for (size_t i = 0; i < list.size(); ++i) {
        std::string at = fmt::format("automation.clusters[{}]", i);
        // Runs before the key check in parseAnswer, so an entry that is not a map is reported as
        // lacking "name".
        auto pattern = BREVIK_TRY(namePattern(list[i], at));
        auto answer = BREVIK_TRY(parseAnswer(list[i], at, true));
        sc.automation.emplace_back(std::move(pattern), std::move(answer));
      }
    }
  }
  return sc;
}

Result<Scenario> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail(
        Error(fmt::format("cannot read scenario {}", brevik::text::quote(path)), ErrorKind::Io));
  std::stringstream ss;
  // Copying an empty file sets the fail bit on ss, but ss.str() still yields the empty text that
  // parse receives.
  ss << in.rdbuf();
  auto sc = parse(ss.str());
  if (!sc) return fail(sc.error().wrap(fmt::format("scenario {}", path)));
  return sc;
}

}  // namespace sim::scenario
