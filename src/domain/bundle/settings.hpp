// The support bundler's settings: every key comes from, highest first, a flag given on the
// command line, the environment variable "SUPPORT_BUNDLER_" + the key in upper case (hyphens
// kept: SUPPORT_BUNDLER_BATCH-SIZE), the YAML file named by --config (top-level keys), or the
// flag's default. The environment is read only for keys the store knows: keys with a flag and
// keys present in the configuration file.
//
//   SettingsSources src;
//   src.flags["cluster"] = {.value = "c1", .given = true};
//   src.configFile = "/etc/bundler.yaml";
//   BundlerCfg cfg = BREVIK_TRY(mergeSettings(src));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace brevik::bundle {

inline constexpr std::string_view kChannelGuestOps = "guestops";
inline constexpr std::string_view kChannelSSH = "ssh";

// The effective configuration of one run. Password and WindowsPassword are secrets.
struct BundlerCfg {
  std::string ClusterName;           // cluster
  std::string ClusterNamespace;      // namespace
  std::string KubeConfig;            // kubeconfig
  std::string TovIP;                 // tov
  std::string User;                  // user
  std::string Password;              // password (secret)
  std::string DomainName;            // domain-name
  std::string KubectlCommands;       // resource-types
  std::string AdditionalNsList;      // log-ns
  bool CollectNodeStats = false;     // node-stats
  bool ControlPlaneNodeOnly = false;  // controlplane-node-only
  int64_t BatchSize = 5;             // batch-size
  bool InsecureFlag = false;         // insecure
  std::string OutputDir;             // output
  std::string WindowsUserName;       // windows-admin-username
  std::string WindowsPassword;       // windows-admin-password (secret)
  std::string WindowsEventHoursAgo = "12";  // windows-event-hours-ago
  bool Verbose = false;              // verbose
  bool SkipCreateUser = false;       // skip-create-user
  std::string CAFilePath;            // ca-certificate
  std::string BundleFileName;        // bundle-file-name
  bool InCluster = false;            // in-cluster
  std::string Channel;               // channel ("" counts as guestops)
  bool ProgressBar = false;          // progress-bar
};

// One flag as the command line left it.
struct FlagValue {
  std::string value;  // text form (the default when not given)
  bool given = false;
};

// Where the settings come from.
struct SettingsSources {
  std::map<std::string, FlagValue> flags;  // by long name
  std::string configFile;                  // --config; "" for none
  // The environment; the process environment when empty.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
};

// The environment variable of a key: "SUPPORT_BUNDLER_" + key in upper case.
std::string settingsEnvName(std::string_view key);

// The merged configuration. Errors: "read config file error <path>: <cause>" when the file
// cannot be read or parsed; "cannot parse '<key>' as <type>: <cause>" when a value has the wrong
// type (a decoding error).
[[nodiscard]] Result<BundlerCfg> mergeSettings(const SettingsSources& sources);

}  // namespace brevik::bundle
