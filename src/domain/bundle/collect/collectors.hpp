// Node log collectors: copy the collection scripts onto one node, run them, stream the node's
// result archive into the support bundle and clean up after themselves. One kind for Linux
// nodes, one for Windows nodes, both over any NodeCommunicator. Also the control-plane step that
// dumps the cluster's Kubernetes objects and etcd state once per run.
//
//   LogCollectorFactory factory = newLogCollectorFactory(dialer);
//   auto c = BREVIK_TRY(factory(archive, auth, cfg, node));
//   BREVIK_CHECK(c->UploadFileToNode(ctx));
//   c->CollectLogs(ctx);
//   ...
// Everything a collector does is best effort: problems are logged and the rest still runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bundle/config/config.hpp"
#include "bundle/log/log.hpp"
#include "bundle/node/communicator.hpp"
#include "bundle/node/credentials.hpp"
#include "bundle/node/node.hpp"
#include "bundle/output/archive.hpp"
#include "mgmt/api.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

inline constexpr std::string_view kLinuxBundlePath =
    "/home/orvane-system-user/support-bundle.tar.gz";
inline constexpr std::string_view kWindowsBundlePath = "C:\\Windows\\Temp\\support-bundle.zip";
inline constexpr std::string_view kKubectlObjectsPath =
    "/home/orvane-system-user/kubectl-objects.tar.gz";
inline constexpr std::string_view kToolLogsPath = "/home/orvane-system-user/tool-logs.tar.gz";

class Collector {
 public:
  virtual ~Collector() = default;
  // Copies the scripts to the node.
  [[nodiscard]] virtual Result<void> UploadFileToNode(const Context& ctx) = 0;
  // Runs the scripts; problems are only logged.
  virtual void CollectLogs(const Context& ctx) = 0;
  // Removes the run scripts from the node.
  [[nodiscard]] virtual Result<int32_t> CleanScript(const Context& ctx) = 0;
  // Where the node's result archive is.
  virtual std::string GetSupportBundlePath() const = 0;
  // Streams the node's archive into the support bundle (call under the download lock).
  [[nodiscard]] virtual Result<void> DownloadSupportBundle(const Context& ctx,
                                                           const std::string& path) = 0;
  // Removes the node's result archive.
  [[nodiscard]] virtual Result<int32_t> CleanSupportBundleFile(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<int32_t> RemoveFile(const Context& ctx,
                                                   const std::vector<std::string>& paths) = 0;
  // Releases the communicator.
  [[nodiscard]] virtual Result<void> Close() = 0;
};

class LinuxCollector : public Collector {
 public:
  LinuxCollector(std::unique_ptr<NodeCommunicator> comm, std::string vmId, bool isCpVm,
                 std::string hostName, ArchiveWriter& archive, const BundlerCfg& cfg);
  Result<void> UploadFileToNode(const Context& ctx) override;
  void CollectLogs(const Context& ctx) override;
  Result<int32_t> CleanScript(const Context& ctx) override;
  std::string GetSupportBundlePath() const override { return std::string(kLinuxBundlePath); }
  Result<void> DownloadSupportBundle(const Context& ctx, const std::string& path) override;
  Result<int32_t> CleanSupportBundleFile(const Context& ctx) override;
  Result<int32_t> RemoveFile(const Context& ctx, const std::vector<std::string>& paths) override;
  Result<void> Close() override;

  // The scripts CollectLogs runs, in order.
  const std::vector<std::string>& fileList() const { return fileList_; }

 private:
  bool isMemoryAvailable(const Context& ctx);

  std::unique_ptr<NodeCommunicator> comm_;
  std::string vmId_;
  std::vector<std::string> fileList_;
  bool isCpVm_;
  std::string kubectlCommands_;
  std::string additionalNsList_;
  ArchiveWriter& archive_;
  std::string hostName_;
  std::string outputDir_;
};

class WindowsCollector : public Collector {
 public:
  WindowsCollector(std::unique_ptr<NodeCommunicator> comm, std::string vmId, ArchiveWriter& archive,
                   std::string hostName, const BundlerCfg& cfg, EnvLookup env = {});
  Result<void> UploadFileToNode(const Context& ctx) override;
  void CollectLogs(const Context& ctx) override;
  Result<int32_t> CleanScript(const Context& ctx) override;
  std::string GetSupportBundlePath() const override { return std::string(kWindowsBundlePath); }
  Result<void> DownloadSupportBundle(const Context& ctx, const std::string& path) override;
  Result<int32_t> CleanSupportBundleFile(const Context& ctx) override;
  Result<int32_t> RemoveFile(const Context& ctx, const std::vector<std::string>& paths) override;
  Result<void> Close() override;

  // The script text with its flags: the name, and for the OS script " -HoursAgo <hours>" plus
  // " -SkipCollectWindowEvent $true" when SKIP_COLLECT_WINDOWS_EVENT is set.
  std::string scriptWithFlags(const std::string& name) const;

 private:
  bool isMemoryAvailable(const Context& ctx);
  std::optional<std::string> env(const std::string& name) const;

  std::unique_ptr<NodeCommunicator> comm_;
  std::string vmId_;
  std::vector<std::string> fileList_;
  ArchiveWriter& archive_;
  std::string hostName_;
  std::string outputDir_;
  std::string windowsEventHoursAgo_;
  EnvLookup env_;
};

// Builds one node's collector.
using LogCollectorFactory = std::function<Result<std::unique_ptr<Collector>>(
    ArchiveWriter& archive, const AuthConfig& auth, const BundlerCfg& cfg, const Node& node)>;

// The real factory over `dialer`. On ssh: "SSH authentication is required for SSH protocol",
// "VM IP is required for SSH protocol, but not found for VM <id>", "failed to create Windows SSH
// communicator: <cause>", "failed to create Linux SSH communicator: <cause>". On guestops (also
// for an empty channel) a guest-operations communicator over the run's session, as the run's guest
// user on Linux VMs and as the configured Windows administrator on Windows VMs: "GuestOps
// authentication is required for GuestOps protocol", "failed to create GuestOps client: <cause>".
// Another channel: "unsupported protocol: <channel>".
LogCollectorFactory newLogCollectorFactory(CommunicatorDialer dialer, EnvLookup env = {});

// The control-plane step for one control-plane node (dialed as a Linux node): uploads and runs the
// object-dump and tool scripts, streams kubectl-output.tar.gz and tools-output.tar.gz into the
// archive. Fails only while preparing (credentials, communicator, upload); the rest is best effort.
[[nodiscard]] Result<void> collectK8sClusterInfo(const Context& ctx, ArchiveWriter& archive,
                                                 const Node& node, const AuthConfig& auth,
                                                 const BundlerCfg& cfg,
                                                 const CommunicatorDialer& dialer);

}  // namespace brevik::bundle
