/*
 * Turns flags, environment variables and an optional YAML file into one BundlerCfg. The file is
 * first flattened into a map from lower-case key to text. mergeSettings then looks up the winning
 * text for the keys in kKeys, converts it by Kind into one of three maps, and copies those maps
 * into the struct's fields. A new setting therefore needs both an entry in kKeys and a copying
 * line at the end of mergeSettings. The first error ends the merge, so a partly filled
 * configuration is not returned.
 */
#include "bundle/settings.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/flags.hpp"
#include "util/yamljson.hpp"

namespace brevik::bundle {
namespace {

enum class Kind { Text, Flag, Integer };

// The key must be lower case: it is compared as is with the flag's long name and with the file's
// lower-cased keys.
struct KeyDef {
  std::string_view key;
  Kind kind;
};

// Every key of the configuration, in field order.
constexpr KeyDef kKeys[] = {
    {"cluster", Kind::Text},
    {"namespace", Kind::Text},
    {"kubeconfig", Kind::Text},
    {"tov", Kind::Text},
    {"user", Kind::Text},
    {"password", Kind::Text},
    {"domain-name", Kind::Text},
    {"resource-types", Kind::Text},
    {"log-ns", Kind::Text},
    {"node-stats", Kind::Flag},
    {"controlplane-node-only", Kind::Flag},
    {"batch-size", Kind::Integer},
    {"insecure", Kind::Flag},
    {"output", Kind::Text},
    {"windows-admin-username", Kind::Text},
    {"windows-admin-password", Kind::Text},
    {"windows-event-hours-ago", Kind::Text},
    {"verbose", Kind::Flag},
    {"skip-create-user", Kind::Flag},
    {"ca-certificate", Kind::Text},
    {"bundle-file-name", Kind::Text},
    {"in-cluster", Kind::Flag},
    {"channel", Kind::Text},
    {"progress-bar", Kind::Flag},
};

// Reduces the file to text so that its values go through the same parsing as flags and environment
// variables. Keys outside kKeys are kept here but are not asked for later.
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
  // An empty document parses to null and means no settings, not an error.
  if (doc->is_null()) return values;
  if (!doc->is_object()) return bad(Error("the file is not a map of settings"));
  for (const auto& [key, value] : doc->items()) {
    std::string lower;
    // Lower-casing makes file keys case-insensitive, so "Batch-Size" matches "batch-size". If two
    // keys differ only in case, the one visited last wins.
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.is_string()) {
      values[lower] = value.get<std::string>();
    } else if (value.is_null()) {
      // The key stays present with empty text, so it still hides the flag's default and still lets
      // the environment be consulted.
      values[lower] = "";
    } else if (value.is_primitive()) {
      // Numbers and booleans become their JSON text, so 5 is stored as "5" and true as "true".
      values[lower] = value.dump();
    } else {
      values[lower] = "\x01";  // a nested value: a decoding error if the key is one of ours
    }
  }
  return values;
}

}  // namespace

std::string settingsEnvName(std::string_view key) {
  std::string name = "SUPPORT_BUNDLER_";
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

Result<BundlerCfg> mergeSettings(const SettingsSources& sources) {
  std::map<std::string, std::string> file;
  // Without a file the map stays empty; a named file that cannot be read or parsed ends the merge.
  if (!sources.configFile.empty()) file = BREVIK_TRY(readConfigFile(sources.configFile));
  // A supplied function replaces the process environment entirely: when it returns nullopt,
  // std::getenv is not tried. A process variable set to the empty string still counts as found.
  auto getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (sources.getenv) return sources.getenv(name);
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };

  // The effective text of a key, or nullopt when no source has it.
  auto lookup = [&](std::string_view key) -> std::optional<std::string> {
    std::string k(key);
    auto flag = sources.flags.find(k);
    // Only a flag marked as given wins here, even with empty text. One that was not given is held
    // back until the file has been tried, otherwise its default would hide the file's value.
    if (flag != sources.flags.end() && flag->second.given) return flag->second.value;
    bool known = flag != sources.flags.end() || file.contains(k);
    if (known) {
      if (auto env = getenv(settingsEnvName(key))) return env;
    }
    if (auto it = file.find(k); it != file.end()) return it->second;
    if (flag != sources.flags.end()) return flag->second.value;
    return std::nullopt;
  };

  BundlerCfg cfg;
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flags;
  std::map<std::string, int64_t> ints;
  for (const auto& def : kKeys) {
    auto value = lookup(def.key);
    // With no source, the key enters none of the maps and the copying step leaves the struct's own
    // default in place.
    if (!value) continue;
    // This is reached only if the nested value won the lookup: a given flag or a set variable for
    // the same key hides it, and the merge goes on.
    if (*value == "\x01") {
      return fail(fmt::format("cannot parse '{}': a single value is expected", def.key));
    }
    switch (def.kind) {
      case Kind::Text:
        text[std::string(def.key)] = *value;
        break;
      case Kind::Flag: {
        // A YAML null or an empty variable arrives here as empty text and switches the flag off
        // without going through parseBool.
        if (value->empty()) {
          flags[std::string(def.key)] = false;
          break;
        }
        auto b = cli::parseBool(*value);
        if (!b) return fail(b.error().wrap(fmt::format("cannot parse '{}' as bool", def.key)));
        flags[std::string(def.key)] = *b;
        break;
      }
      case Kind::Integer: {
        auto n = cli::parseInt(*value, 64);
        if (!n) return fail(n.error().wrap(fmt::format("cannot parse '{}' as int", def.key)));
        ints[std::string(def.key)] = *n;
        break;
      }
    }
  }
  // Writes only when the key was found, which is what keeps the defaults declared in BundlerCfg.
  auto t = [&](const char* key, std::string& out) {
    if (auto it = text.find(key); it != text.end()) out = it->second;
  };
  auto b = [&](const char* key, bool& out) {
    if (auto it = flags.find(key); it != flags.end()) out = it->second;
  };
  t("cluster", cfg.ClusterName);
  t("namespace", cfg.ClusterNamespace);
  t("kubeconfig", cfg.KubeConfig);
  t("tov", cfg.TovIP);
  t("user", cfg.User);
  t("password", cfg.Password);
  t("domain-name", cfg.DomainName);
  t("resource-types", cfg.KubectlCommands);
  t("log-ns", cfg.AdditionalNsList);
  b("node-stats", cfg.CollectNodeStats);
  b("controlplane-node-only", cfg.ControlPlaneNodeOnly);
  if (auto it = ints.find("batch-size"); it != ints.end()) cfg.BatchSize = it->second;
  b("insecure", cfg.InsecureFlag);
  t("output", cfg.OutputDir);
  t("windows-admin-username", cfg.WindowsUserName);
  t("windows-admin-password", cfg.WindowsPassword);
  // Drops the struct's "12" so that the text comes from the sources alone; when none has the key,
  // the field ends up empty.
  cfg.WindowsEventHoursAgo.clear();
  t("windows-event-hours-ago", cfg.WindowsEventHoursAgo);
  b("verbose", cfg.Verbose);
  b("skip-create-user", cfg.SkipCreateUser);
  t("ca-certificate", cfg.CAFilePath);
  t("bundle-file-name", cfg.BundleFileName);
  b("in-cluster", cfg.InCluster);
  t("channel", cfg.Channel);
  b("progress-bar", cfg.ProgressBar);
  return cfg;
}

}  // namespace brevik::bundle
