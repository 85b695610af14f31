// The effective configuration of one support-bundle run, filled by the command line from its
// flags, environment and configuration file and passed by value to every stage of the run.
//
//   BundlerCfg cfg;
//   cfg.ClusterName = "wc-1";
//   cfg.Channel = std::string(kChannelSSH);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brevik::bundle {

inline constexpr std::string_view kChannelGuestOps = "guestops";
inline constexpr std::string_view kChannelSSH = "ssh";

// The effective configuration of one run. Password and WindowsPassword are secrets.
struct BundlerCfg {
  std::string ClusterName;                  // cluster
  std::string ClusterNamespace;             // namespace
  std::string KubeConfig;                   // kubeconfig
  std::string TovIP;                        // tov
  std::string User;                         // user
  std::string Password;                     // password (secret)
  std::string DomainName;                   // domain-name
  std::string KubectlCommands;              // resource-types
  std::string AdditionalNsList;             // log-ns
  bool CollectNodeStats = false;            // node-stats
  bool ControlPlaneNodeOnly = false;        // controlplane-node-only
  int64_t BatchSize = 5;                    // batch-size
  bool InsecureFlag = false;                // insecure
  std::string OutputDir;                    // output
  std::string WindowsUserName;              // windows-admin-username
  std::string WindowsPassword;              // windows-admin-password (secret)
  std::string WindowsEventHoursAgo = "12";  // windows-event-hours-ago
  bool Verbose = false;                     // verbose
  bool SkipCreateUser = false;              // skip-create-user
  std::string CAFilePath;                   // ca-certificate
  std::string BundleFileName;               // bundle-file-name
  bool InCluster = false;                   // in-cluster
  std::string Channel;                      // channel ("" counts as guestops)
  bool ProgressBar = false;                 // progress-bar
};

}  // namespace brevik::bundle
