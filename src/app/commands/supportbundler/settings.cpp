/*
 * Builds a run's configuration from flags, environment, YAML file and defaults, with one constant
 * table driving every step. flagDefaults supplies the starting values and registerSettingFlags
 * binds the flags to a BundlerCfg. After parsing, mergeSettings starts from that BundlerCfg and
 * walks the table, replacing values whose flag was not given. File values are first reduced to
 * text, so defaults, environment and file all pass through decodeSetting and follow the same
 * conversion rules.
 */
#include "commands/supportbundler/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <type_traits>
#include <vector>

#include "config/context.hpp"
#include "util/yamljson.hpp"

namespace brevik::bundle {
namespace {

// ~/.kube/config, or "" when the home directory is unknown.
std::string defaultKubeconfig() {
  auto home = config::homeDir();
  if (!home) return "";
  return *home + "/.kube/config";
}

using C = BundlerCfg;

// Every key of the configuration, in field order; the last column is the flag's place among the
// command's flags.
const Setting kSettings[] = {
    {"cluster", &C::ClusterName, "c", "", "Kubernetes cluster to collect support-bundle for", 3},
    {"namespace", &C::ClusterNamespace, "n", "",
     "Supervisor Cluster namespace where the Kubernetes cluster resides", 4},
    {"kubeconfig", &C::KubeConfig, "k", "", "Absolute path to the kubeconfig", 1,
     defaultKubeconfig},
    {"tov", &C::TovIP, "v", "", "TOV IP or FQDN with optional port (default: 443 for HTTPS).", 5},
    {"user", &C::User, "u", "", "TOV User name", 6},
    {"password", &C::Password, "", "", "", 0},
    {"domain-name", &C::DomainName, "", "", "", 0},
    {"resource-types", &C::KubectlCommands, "t", "",
     "Comma separated list of Kubernetes resource types (e.g. pvc,pv)", 7},
    {"log-ns", &C::AdditionalNsList, "l", "",
     "Comma separated namespaces list whose logs should be included", 8},
    {"node-stats", &C::CollectNodeStats, "s", "false",
     "To include the node stats in the support bundle", 9},
    {"controlplane-node-only", &C::ControlPlaneNodeOnly, "", "false",
     "To collect support bundle only from control plane nodes", 10},
    {"batch-size", &C::BatchSize, "b", "5",
     "Number of nodes on which parallel collection is triggered", 11},
    {"insecure", &C::InsecureFlag, "i", "false", "Creates an insecure connection to the TOV", 12},
    {"output", &C::OutputDir, "o", "",
     "Absolute path to the directory where the support-bundle will be stored, e.g. "
     "/home/myuser/mybundle",
     2},
    {"windows-admin-username", &C::WindowsUserName, "w", "", "Windows vm admin username", 17},
    {"windows-admin-password", &C::WindowsPassword, "", "", "", 0},
    {"windows-event-hours-ago", &C::WindowsEventHoursAgo, "e", "12",
     "Specify the collection of windows events within a few hours", 18},
    {"verbose", &C::Verbose, "V", "false",
     "Collect additional logs to help debug support-bundle collection failures and print to "
     "stderr",
     15},
    {"skip-create-user", &C::SkipCreateUser, "", "false",
     "Use the provided user to run GuestOps without creating a temporary user", 16},
    {"ca-certificate", &C::CAFilePath, "", "", "Path to the endpoint public certificate file", 13},
    {"bundle-file-name", &C::BundleFileName, "", "", "", 0},
    {"in-cluster", &C::InCluster, "", "false",
     "Use in-cluster ServiceAccount authentication (for running inside a Kubernetes cluster)", 20},
    {"channel", &C::Channel, "", "guestops",
     "Communication protocol to use for support bundle collection (guestops, ssh)", 19},
    {"progress-bar", &C::ProgressBar, "p", "false",
     "To progress-bar for support-bundle collection per node", 14},
};

// The mark readConfigFile leaves for a nested value.
constexpr std::string_view kNestedValue = "\x01";

// Flattens the top level of the YAML file into key and text pairs without checking keys against
// the table. Since mergeSettings looks up table keys only, an unknown key in the file has no
// effect.
Result<std::map<std::string, std::string>> readConfigFile(const std::string& path) {
  auto bad = [&](const Error& cause) {
    return fail(cause.wrap(fmt::format("read config file error {}", path)));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad(Error(fmt::format("open {}: no such file or directory", path)));
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = yaml::parse(buf.str());
  if (!doc) return bad(doc.error());
  std::map<std::string, std::string> values;
  // An empty document parses to null and simply means no settings; a list or a bare scalar at the
  // top level is an error.
  if (doc->is_null()) return values;
  if (!doc->is_object()) return bad(Error("the file is not a map of settings"));
  for (const auto& [key, value] : doc->items()) {
    std::string lower;
    // Keys are lowered because the table's keys are lower case and the lookup is exact:
    // "Batch-Size" in the file matches batch-size. The cast to unsigned char is needed, as tolower
    // is undefined for negative values.
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.is_string()) {
      values[lower] = value.get<std::string>();
    } else if (value.is_null()) {
      // A key without a value still gets an entry. That makes it present for the merge: "verbose:"
      // alone decodes to false, and "password:" alone lets the environment supply the password.
      values[lower] = "";
    } else if (value.is_primitive()) {
      // Numbers and booleans return to text, so 5 becomes "5" and true becomes "true", the same
      // form the environment would deliver.
      values[lower] = value.dump();
    } else {
      values[lower] =
          std::string(kNestedValue);  // a nested value: a decoding error if the key is one of ours
    }
  }
  return values;
}

}  // namespace

// Only letters change: windows-event-hours-ago gives SUPPORT_BUNDLER_WINDOWS-EVENT-HOURS-AGO.
std::string settingsEnvName(std::string_view key) {
  std::string name = "SUPPORT_BUNDLER_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::span<const Setting> settingsTable() {
  return kSettings;
}

const Setting* findSetting(std::string_view key) {
  for (const auto& s : kSettings)
    if (s.key == key) return &s;
  return nullptr;
}

// Two members are equal only when both the variant's alternative and the member pointer match. The
// result points into the static table and stays valid for the life of the process.
const Setting* findSetting(const SettingMember& member) {
  for (const auto& s : kSettings)
    if (s.member == member) return &s;
  return nullptr;
}

std::string flagName(const SettingMember& member) {
  const Setting* s = findSetting(member);
  return s == nullptr ? std::string() : "--" + std::string(s->key);
}

// The member's type selects the parser, so a new kind of setting needs a branch here and in
// registerSettingFlags. On a parse error the member keeps its previous value.
Result<void> decodeSetting(BundlerCfg& cfg, const Setting& setting, std::string_view text) {
  return std::visit(
      [&](auto member) -> Result<void> {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          cfg.*member = std::string(text);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Handled before the parser so that an empty environment variable or a null in the file
          // means false.
          if (text.empty()) {
            cfg.*member = false;
            return {};
          }
          auto b = cli::parseBool(text);
          if (!b)
            return fail(b.error().wrap(fmt::format("cannot parse '{}' as bool", setting.key)));
          cfg.*member = *b;
        } else {
          auto n = cli::parseInt(text, 64);
          if (!n) return fail(n.error().wrap(fmt::format("cannot parse '{}' as int", setting.key)));
          cfg.*member = *n;
        }
        return {};
      },
      setting.member);
}

namespace {

// The kubeconfig path depends on the home folder, so it is computed on each call and takes
// precedence over the table's text.
std::string defaultText(const Setting& s) {
  return s.runtimeDefault != nullptr ? s.runtimeDefault() : std::string(s.defaultText);
}

}  // namespace

BundlerCfg flagDefaults() {
  BundlerCfg cfg;
  for (const auto& s : kSettings) {
    if (!s.hasFlag()) continue;
    // The defaults are the table's own: they always decode.
    (void)decodeSetting(cfg, s, defaultText(s));
  }
  return cfg;
}

// The flags write through pointers into `values`, so that object must stay in place until parsing
// is done.
void registerSettingFlags(cli::FlagSet& flags, BundlerCfg& values) {
  std::vector<const Setting*> order;
  for (const auto& s : kSettings)
    if (s.hasFlag()) order.push_back(&s);
  // The table follows the fields of BundlerCfg, the flags their own order: cluster is first in the
  // table but third here, after kubeconfig (1) and output (2). Positions must stay distinct,
  // because this sort does not keep the order of equal elements.
  std::ranges::sort(order, {}, &Setting::flagPosition);
  const BundlerCfg defaults = flagDefaults();
  for (const Setting* s : order) {
    std::string key(s->key), shorthand(s->shorthand), help(s->help);
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(values.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            flags.String(&(values.*member), key, shorthand, defaults.*member, help);
          } else if constexpr (std::is_same_v<T, bool>) {
            flags.Bool(&(values.*member), key, shorthand, defaults.*member, help);
          } else {
            flags.Int(&(values.*member), key, shorthand, defaults.*member, help);
          }
        },
        s->member);
  }
}

// For example, with batch-size 10 in the file and 8 in the environment the result is 8; with
// --batch-size 3 on the command line it is 3, and with none of them the default 5 remains.
Result<BundlerCfg> mergeSettings(const SettingsSources& sources) {
  std::map<std::string, std::string> file;
  if (!sources.configFile.empty()) file = BREVIK_TRY(readConfigFile(sources.configFile));
  auto getenv = [&](const std::string& name) -> std::optional<std::string> {
    // When a lookup function is supplied, its answer is final: a name it does not know is not
    // searched for in the process environment.
    if (sources.getenv) return sources.getenv(name);
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };

  // The command line's values stand for themselves when given and for the default otherwise.
  BundlerCfg cfg = sources.flags;
  for (const auto& setting : kSettings) {
    // A given flag is already in cfg; going on would let the environment or the file overwrite it.
    if (setting.hasFlag() && sources.given.contains(setting.key)) continue;
    const std::string key(setting.key);
    const auto inFile = file.find(key);
    std::optional<std::string> text;
    // A key without a flag, such as password, is looked up in the environment only if the file
    // mentions it; the variable alone is ignored.
    if (setting.hasFlag() || inFile != file.end()) text = getenv(settingsEnvName(key));
    // A variable that is set but empty still counts as text and hides the file's value.
    if (!text && inFile != file.end()) text = inFile->second;
    if (!text) continue;
    // Checked after the environment has had its turn, so a nested value in the file is an error
    // only when no variable overrides it.
    if (*text == kNestedValue) {
      return fail(fmt::format("cannot parse '{}': a single value is expected", key));
    }
    BREVIK_CHECK(decodeSetting(cfg, setting, *text));
  }
  return cfg;
}

}  // namespace brevik::bundle
