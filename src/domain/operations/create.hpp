// Cluster creation: the input file check, the name check, and the follow-up waits after the
// definition was applied (initialisation, workload kubeconfig, nodes, core add-on packages).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "operations/brevikclient.hpp"
#include "access/client.hpp"
#include "util/error.hpp"
#include "util/signal_cleanup.hpp"
#include "util/yamljson.hpp"

namespace brevik::operations {

// What the creation file holds.
struct InputFile {
  bool isClassBased = false;
  Json cluster;  // the first Cluster document (null when there is none)
};

// Reads the file and finds its first Cluster: class-based when spec.topology.classRef.name or
// spec.topology.class is a non-empty text; a first Cluster without a class fails. An empty path
// or a file without a Cluster is not class-based.
[[nodiscard]] Result<InputFile> CheckIfInputFileIsClusterClassBased(const std::string& path);

// The name pattern of a workload cluster.
inline constexpr std::string_view kClusterNamePattern = "^[a-z0-9][a-z0-9-.]{0,61}[a-z0-9]$";
// Nothing when the name fits the pattern, else the validation error (code 1).
std::optional<ValidationError> CheckClusterNameFormat(std::string_view name);

// A package install to follow: its name and namespace.
struct PackageInstallRef {
  std::string name;
  std::string ns;
};

// Follows the core add-ons of a new cluster until they are reconciled: the "AddonsReconciled"
// condition for releases 1.37 and later, the ClusterBootstrap's packages before that.
[[nodiscard]] Result<void> WaitForAddonsCorePackagesInstallation(access::Client& supervisor,
                                                                 access::Client& workload,
                                                                 const std::string& name,
                                                                 const std::string& ns,
                                                                 Duration packageTimeout);

// Follows the package installs: those named "...lodda-controller..." on the Supervisor first, then
// the others on the workload cluster; each group concurrently, the first failure ends it.
[[nodiscard]] Result<void> MonitorAddonsCorePackageInstallation(
    access::Client& supervisor, access::Client& workload,
    const std::vector<PackageInstallRef>& installs, Duration packageTimeout);

// A private temporary kubeconfig under ~/.kube-brevik/tmp ("config_" and 8 random letters or
// digits, 0600), removed when the owner goes out of scope and on SIGINT or SIGTERM.
class TempKubeconfig {
 public:
  [[nodiscard]] static Result<TempKubeconfig> create();
  TempKubeconfig(TempKubeconfig&& other) noexcept;
  TempKubeconfig& operator=(TempKubeconfig&&) = delete;
  TempKubeconfig(const TempKubeconfig&) = delete;
  ~TempKubeconfig();
  const std::string& path() const { return path_; }

 private:
  TempKubeconfig(std::string path, signal_cleanup::Tracked tracked);
  std::string path_;
  signal_cleanup::Tracked tracked_;  // removed on SIGINT/SIGTERM too
};

}  // namespace brevik::operations
