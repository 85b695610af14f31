/*
 * Collects support data from cluster nodes by uploading scripts, running them, streaming the
 * results into an archive and removing what was left on the node. The Linux and Windows collectors
 * hold the steps and leave transport to a NodeCommunicator, which works over SSH or guest
 * operations; the factory picks one from the configured channel for each node. Uploads have to
 * succeed, while failures in running scripts are logged and collection goes on. A separate
 * control-plane step runs two more scripts and fetches their dumps over a communicator of its own.
 */
#include "bundle/collect/collectors.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

#include "bundle/collect/scripts.hpp"
#include "bundle/node/guestops/guestops.hpp"

namespace brevik::bundle {
namespace {

// Script names are appended directly to both directories, so each must keep its trailing
// separator.
constexpr std::string_view kLinuxScriptDir = "/tmp/";
constexpr std::string_view kWindowsScriptDir = "C:\\Windows\\Temp\\";
// Octal, with no execute bit: on Linux the scripts are passed to bash as an argument and never run
// directly.
constexpr uint32_t kScriptPermissions = 0644;

// Recognised by the text alone, case included. If a communicator words this differently, the
// callers treat it as a real upload failure and stop.
bool alreadyExists(const Error& err) {
  return err.message().find("already exists") != std::string::npos;
}

// Used for the progress text. An empty directory gives the bare name, and "out" and "out/" both
// give "out/a.log" for "a.log".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The object-dump script with the configured resource types and namespaces inserted.
std::string k8sScriptText(const BundlerCfg& cfg) {
  // Two passes: the namespaces are inserted into the text that already has the resource types.
  std::string text = appendCommands(cfg.KubectlCommands, scriptText(kCpK8sScript), "commands");
  return appendCommands(cfg.AdditionalNsList, text, "namespaces");
}

// Streams `path` from the node into the archive under `naming`; the number of bytes copied (0
// for an empty download, which writes no entry). `kind` is "tar" or "zip".
Result<uint64_t> downloadIntoArchive(const Context& ctx, NodeCommunicator& comm,
                                     ArchiveWriter& archive, const std::string& path,
                                     const EntryNaming& naming, const std::string& outputDir,
                                     std::string_view kind, std::string_view downloadContext) {
  auto stream = comm.DownloadFile(ctx, path);
  if (!stream) return fail(stream.error().wrap(downloadContext));
  // Filled in when streaming fails, so the error handling below can tell which stage broke and at
  // which entry.
  StreamFailure where;
  auto copied = streamDownloadIntoArchive(
      **stream, archive, naming,
      [&](const std::string& entry) {
        GenerateLogs(fmt::format("Extracting {} file: {}", kind, joinPath(outputDir, entry)));
      },
      &where);
  // Closed before the copy result is looked at, so both outcomes close the stream. A failed close
  // is only logged and does not change the result of the copy.
  if (auto closed = (*stream)->Close(); !closed) {
    log::Warnf("Failed to close the download of {}: {}", path, closed.error().message());
  }
  if (!copied) {
    // Archive write failures are logged with the entry name and returned as they are; a broken
    // download gets the caller's context. Each stage has to return, because falling out of the
    // switch would reach `*copied`, which holds no value here.
    switch (where.stage) {
      case StreamFailure::Stage::Header:
        log::Errorf("Error writing file header.{}  {}Name :{}", copied.error().message(), kind,
                    where.entryName);
        return fail(copied.error());
      case StreamFailure::Stage::Data:
        log::Errorf("Error writing file data.{}  {}Name :{}", copied.error().message(), kind,
                    where.entryName);
        return fail(copied.error());
      case StreamFailure::Stage::Download:
        return fail(copied.error().wrap(downloadContext));
    }
  }
  return *copied;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Linux

LinuxCollector::LinuxCollector(std::unique_ptr<NodeCommunicator> comm, std::string vmId,
                               bool isCpVm, std::string hostName, ArchiveWriter& archive,
                               const BundlerCfg& cfg)
    : comm_(std::move(comm)),
      vmId_(std::move(vmId)),
      isCpVm_(isCpVm),
      kubectlCommands_(cfg.KubectlCommands),
      additionalNsList_(cfg.AdditionalNsList),
      archive_(archive),
      hostName_(std::move(hostName)),
      outputDir_(cfg.OutputDir) {
  // The order is the run order. CollectLogs may stop after kOsCmdsScript, so the cluster log
  // script must come after it, while the optional node statistics are gathered either way.
  if (cfg.CollectNodeStats) fileList_.emplace_back(kNodeStatsScript);
  fileList_.emplace_back(kOsCmdsScript);
  fileList_.emplace_back(kClusterLogsScript);
}

Result<void> LinuxCollector::UploadFileToNode(const Context& ctx) {
  log::Infof("Uploading files to node {} using {} protocol", vmId_, comm_->GetProtocolName());
  // k8sScriptText takes a whole configuration but reads just these two lists, so a default one
  // carrying them is enough.
  BundlerCfg lists;
  lists.KubectlCommands = kubectlCommands_;
  lists.AdditionalNsList = additionalNsList_;
  for (const auto& script : linuxScripts()) {
    const std::string name(script.name);
    // The name prefix alone marks a script as control-plane only, so a new script of that kind
    // must start with it or it will go to workers too.
    if (!isCpVm_ && name.starts_with("selvo-cp")) {
      log::Warnf("Skip uploading {} for worker node {}", name, vmId_);
      continue;
    }
    // Only this script has lists inserted; the others go up as stored.
    std::string text = name == kCpK8sScript ? k8sScriptText(lists) : std::string(script.text);
    GenerateLogs("Upload extracted file " + name + " on the node " + vmId_);
    auto up = comm_->UploadFile(ctx, text, std::string(kLinuxScriptDir) + name, kScriptPermissions);
    if (!up) {
      // The copy on the node is kept and the remaining scripts are still uploaded. Any other
      // failure ends the upload at once.
      if (alreadyExists(up.error())) {
        log::Warnf("File already exists on the node. Skipping upload. {}", up.error().message());
        continue;
      }
      log::Errorf("upload to guest failed: script=\"{}\" vm_id={}: {}", name, vmId_,
                  up.error().message());
      return fail(up.error());
    }
  }
  return {};
}

// Decides from a file on the node, not from a figure: it must exist and cat must be able to read
// it, and its contents are not examined. A failed check also gives false, so an unreachable node
// is treated like one short of space.
bool LinuxCollector::isMemoryAvailable(const Context& ctx) {
  auto exists = comm_->CheckFileExists(ctx, "/tmp/free.out");
  if (!exists) {
    log::Errorf("Error while running the memory check {}", exists.error().message());
    return false;
  }
  if (!*exists) return false;
  auto status = comm_->ExecuteCommand(ctx, "/usr/bin/cat", {"/tmp/free.out"}, "");
  if (!status) {
    log::Errorf("Error while running the memory check {}", status.error().message());
    return false;
  }
  return *status == 0;
}

// Returns nothing: a script that cannot be started or exits non-zero is logged and the next one
// runs.
void LinuxCollector::CollectLogs(const Context& ctx) {
  log::Infof("Collecting logs from node {} using {} protocol", vmId_, comm_->GetProtocolName());
  for (const auto& name : fileList_) {
    auto status =
        comm_->ExecuteCommand(ctx, "/usr/bin/bash", {std::string(kLinuxScriptDir) + name}, "");
    if (!status) {
      log::Errorf("Error while running cluster log collection {}", status.error().message());
    } else if (*status != 0) {
      log::Warnf("Command execution returned non-zero exit code: {} for file {}", *status, name);
    }
    // Asked right after this script, even when it failed, and before the cluster log script, which
    // the break then skips.
    if (name == kOsCmdsScript && !isMemoryAvailable(ctx)) {
      GenerateLogs("The node " + vmId_ +
                   " doesn't have enough space, hence collecting minimal support bundle");
      break;
    }
  }
}

// Removes the scripts named in fileList_, including those CollectLogs stopped short of running.
Result<int32_t> LinuxCollector::CleanScript(const Context& ctx) {
  std::vector<std::string> paths;
  for (const auto& name : fileList_) paths.push_back(std::string(kLinuxScriptDir) + name);
  return comm_->RemoveFiles(ctx, paths);
}

Result<void> LinuxCollector::DownloadSupportBundle(const Context& ctx, const std::string& path) {
  log::Infof("Downloading support bundle from node {} using {} protocol", vmId_,
             comm_->GetProtocolName());
  auto copied = BREVIK_TRY(downloadIntoArchive(ctx, *comm_, archive_, path,
                                               linuxNodeBundleNaming(hostName_), outputDir_, "tar",
                                               "Error while downloading the tar in bytes "));
  // An empty download put no entry into the archive, so it is an error here although the transfer
  // itself succeeded.
  if (copied == 0) {
    log::Warnf("Downloaded file {} has size 0, file may be empty or download failed", path);
    return fail(fmt::format("downloaded file {} has size 0", path));
  }
  return {};
}

// Removes the fixed bundle path, whatever path was given to DownloadSupportBundle.
Result<int32_t> LinuxCollector::CleanSupportBundleFile(const Context& ctx) {
  return comm_->RemoveFiles(ctx, {std::string(kLinuxBundlePath)});
}

Result<int32_t> LinuxCollector::RemoveFile(const Context& ctx,
                                           const std::vector<std::string>& paths) {
  return comm_->RemoveFiles(ctx, paths);
}

Result<void> LinuxCollector::Close() {
  return comm_->Close();
}

// ---------------------------------------------------------------------------------------------
// Windows

WindowsCollector::WindowsCollector(std::unique_ptr<NodeCommunicator> comm, std::string vmId,
                                   ArchiveWriter& archive, std::string hostName,
                                   const BundlerCfg& cfg, EnvLookup env)
    : comm_(std::move(comm)),
      vmId_(std::move(vmId)),
      fileList_{std::string(kWinOsCmdsScript), std::string(kWinClusterLogsScript)},
      archive_(archive),
      hostName_(std::move(hostName)),
      outputDir_(cfg.OutputDir),
      windowsEventHoursAgo_(cfg.WindowsEventHoursAgo),
      env_(std::move(env)) {}

// A supplied lookup replaces the process environment completely: a name it does not know is not
// tried with getenv. The getenv text is copied because a later change to the environment may
// invalidate the pointer.
std::optional<std::string> WindowsCollector::env(const std::string& name) const {
  if (env_) return env_(name);
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

// Flags are added only to the script whose name contains this text. With 24 hours the result is
// the name followed by " -HoursAgo 24". CollectLogs splits the result at whitespace over SSH, so
// neither the name nor the hours may contain a space.
std::string WindowsCollector::scriptWithFlags(const std::string& name) const {
  if (name.find("selvo-get-os-cmds") == std::string::npos) return name;
  std::string text = name + " -HoursAgo " + windowsEventHoursAgo_;
  auto skip = env("SKIP_COLLECT_WINDOWS_EVENT");
  // Any non-empty value counts, even "0" or "false"; an empty one is the same as unset.
  if (skip && !skip->empty()) text += " -SkipCollectWindowEvent $true";
  return text;
}

Result<void> WindowsCollector::UploadFileToNode(const Context& ctx) {
  log::Infof("Uploading files to node {} using {} protocol", vmId_, comm_->GetProtocolName());
  // There is no role filter and nothing is inserted: each Windows script goes up as stored.
  for (const auto& script : windowsScripts()) {
    const std::string name(script.name);
    GenerateLogs("Upload extracted file " + name + " on the windows node " + vmId_);
    auto up = comm_->UploadFile(ctx, script.text, std::string(kWindowsScriptDir) + name,
                                kScriptPermissions);
    if (!up) {
      if (alreadyExists(up.error())) {
        log::Warnf("File already exists on the node. Skipping upload. {}", up.error().message());
        continue;
      }
      log::Errorf("upload to guest failed: script=\"{}\" vm_id={}: {}", name, vmId_,
                  up.error().message());
      return fail(up.error());
    }
  }
  return {};
}

bool WindowsCollector::isMemoryAvailable(const Context& ctx) {
  auto skip = env("SKIP_WINDOWS_MEMORY_CHECK");
  // Any non-empty value makes the check pass without contacting the node.
  if (skip && !skip->empty()) return true;
  // For host name "win1" this is C:\Windows\Temp\selvo_log\win1\memory_usage.out, so hostName_
  // must equal the folder name used on the node.
  const std::string file =
      std::string(kWindowsScriptDir) + "selvo_log\\" + hostName_ + "\\memory_usage.out";
  // Starts out as success; the branches below only ever turn it into a failure.
  Result<void> check;
  if (comm_->GetProtocolName() == kProtocolSSH) {
    // Over SSH the file test is the communicator's own, with the path quoted for PowerShell.
    auto exists = comm_->CheckFileExists(ctx, file);
    if (!exists) {
      check = fail(exists.error().wrap("failed to check memory usage file"));
    } else if (!*exists) {
      check = fail("memory usage file does not exist");
    }
  } else {
    // Other protocols find out by printing the file, and a non-zero exit is read as the file being
    // missing.
    auto status = comm_->ExecuteCommand(ctx, std::string(kWindowsPowerShell), {"cat " + file}, "");
    if (!status) {
      check = fail(status.error().wrap("failed to check memory usage file"));
    } else if (*status != 0) {
      check = fail("memory usage file does not exist");
    }
  }
  // A missing file and a check that could not run end the same way: logged, then false, which
  // makes CollectLogs settle for the minimal bundle.
  if (!check) {
    log::Errorf("Error while running the memory check {}", check.error().message());
    return false;
  }
  return true;
}

void WindowsCollector::CollectLogs(const Context& ctx) {
  log::Infof("Collecting logs from node {} using {} protocol", vmId_, comm_->GetProtocolName());
  for (const auto& name : fileList_) {
    const std::string text = scriptWithFlags(name);
    Result<int32_t> status;
    // Over SSH the script path and each flag must be separate arguments. The name with " -HoursAgo
    // 24" becomes -File, the full script path, -HoursAgo and 24. Otherwise the whole text is one
    // argument and the script directory is passed as the last parameter.
    if (comm_->GetProtocolName() == kProtocolSSH) {
      std::istringstream fields(text);
      std::string first;
      fields >> first;
      std::vector<std::string> args{"-File", std::string(kWindowsScriptDir) + first};
      for (std::string f; fields >> f;) args.push_back(f);
      status = comm_->ExecuteCommand(
          ctx, std::string(kWindowsPowerShell) + " -ExecutionPolicy Bypass -NonInteractive -NoLogo",
          args, "");
    } else {
      status = comm_->ExecuteCommand(ctx, std::string(kWindowsPowerShell), {text},
                                     std::string(kWindowsScriptDir));
    }
    // The continue also passes over the memory check below, so when the first script cannot be
    // started the cluster log script is still tried. The Linux collector does run its check in
    // that case.
    if (!status) {
      log::Errorf("Error while running cluster log collection script {} on node {}: {}", name,
                  vmId_, status.error().message());
      continue;
    }
    // Only logged: control goes on to the memory check, which decides whether the next script
    // runs.
    if (*status != 0) {
      log::Errorf(
          "Script {} execution failed on node {} with exit code: {}. The support bundle "
          "file may not be created.",
          name, vmId_, *status);
    }
    if (name.find("selvo-get-os-cmds") != std::string::npos && !isMemoryAvailable(ctx)) {
      GenerateLogs("The node " + vmId_ +
                   " doesn't have enough space, hence collecting minimal support bundle");
      break;
    }
  }
}

// Goes by fileList_, so the flags that scriptWithFlags adds never get into the paths.
Result<int32_t> WindowsCollector::CleanScript(const Context& ctx) {
  std::vector<std::string> paths;
  for (const auto& name : fileList_) paths.push_back(std::string(kWindowsScriptDir) + name);
  return comm_->RemoveFiles(ctx, paths);
}

Result<void> WindowsCollector::DownloadSupportBundle(const Context& ctx, const std::string& path) {
  log::Infof("Downloading support bundle from node {} using {} protocol", vmId_,
             comm_->GetProtocolName());
  auto copied = BREVIK_TRY(downloadIntoArchive(ctx, *comm_, archive_, path,
                                               windowsNodeBundleNaming(hostName_), outputDir_,
                                               "zip", "Error while downloading the tar in bytes "));
  // An empty file left no archive entry, so the caller is told that this node's bundle is missing.
  if (copied == 0)
    return fail(fmt::format("downloaded file {} has size 0 on node {}", path, vmId_));
  return {};
}

Result<int32_t> WindowsCollector::CleanSupportBundleFile(const Context& ctx) {
  return comm_->RemoveFiles(ctx, {std::string(kWindowsBundlePath)});
}

Result<int32_t> WindowsCollector::RemoveFile(const Context& ctx,
                                             const std::vector<std::string>& paths) {
  return comm_->RemoveFiles(ctx, paths);
}

Result<void> WindowsCollector::Close() {
  return comm_->Close();
}

// ---------------------------------------------------------------------------------------------
// Factory and control-plane step

namespace {

// A collector over SSH: the node dialed at its address with the cluster's node credentials.
Result<std::unique_ptr<Collector>> sshCollector(const CommunicatorDialer& dialer,
                                                const EnvLookup& env, ArchiveWriter& archive,
                                                const AuthConfig& auth, const BundlerCfg& cfg,
                                                const Node& node) {
  // Credentials, address and dialer are all checked before dialing, so a configuration mistake
  // gets its own message and not that of a failed connection.
  if (!auth.ssh) return fail("SSH authentication is required for SSH protocol");
  if (node.address.empty()) {
    return fail(
        fmt::format("VM IP is required for SSH protocol, but not found for VM {}", node.id));
  }
  log::Infof("Creating SSH collector - VMID: {}, VMIP: {}, VMHostName: {}", node.id, node.address,
             node.hostName);
  // An empty dialer would throw when called, so it is turned into an error first.
  if (!dialer) return fail("the SSH transport is not available in this build");
  auto comm = dialer(node, *auth.ssh);
  if (!comm) {
    return fail(
        Error::withCause(fmt::format("failed to create {} SSH communicator: {}",
                                     node.windows ? "Windows" : "Linux", comm.error().message()),
                         comm.error()));
  }
  // The collector takes over the communicator. Only the Windows one needs the environment lookup,
  // for its skip switches.
  if (node.windows) {
    return std::make_unique<WindowsCollector>(std::move(*comm), node.id, archive, node.hostName,
                                              cfg, env);
  }
  return std::make_unique<LinuxCollector>(std::move(*comm), node.id, node.controlPlane,
                                          node.hostName, archive, cfg);
}

// A collector over guest operations on the run's session: as the run's guest user on Linux
// nodes, as the configured Windows administrator on Windows nodes.
Result<std::unique_ptr<Collector>> guestOpsCollector(const EnvLookup& env, ArchiveWriter& archive,
                                                     const AuthConfig& auth, const BundlerCfg& cfg,
                                                     const Node& node) {
  mgmt::GuestAuth vmAuth;
  // Windows nodes use the configured administrator and never look at the run's guest user, so a
  // missing guest user is an error for Linux nodes only.
  if (node.windows) {
    log::Infof("Using Windows credentials for Windows VM {}", node.id);
    vmAuth = getVMAuth(cfg.WindowsUserName, cfg.WindowsPassword);
  } else {
    const mgmt::GuestAuth* runAuth = auth.GetGuestOpsAuth();
    if (runAuth == nullptr)
      return fail("GuestOps authentication is required for GuestOps protocol");
    vmAuth = *runAuth;
  }
  // A Windows node can get here without auth.guestOps, since its branch above does not ask for it,
  // so it is tested before use.
  auto session = auth.guestOps ? auth.guestOps->Session : nullptr;
  log::Infof("Creating GuestOps collector - VMID: {}, VMHostName: {}", node.id, node.hostName);
  auto client = GuestOpsClient(session, node.id, vmAuth);
  if (!client) {
    return fail(Error::withCause(
        fmt::format("failed to create GuestOps client: {}", client.error().message()),
        client.error()));
  }
  if (node.windows) {
    // Ownership is nested: the communicator takes the client and the collector takes the
    // communicator. The lookup is handed to both.
    return std::make_unique<WindowsCollector>(std::make_unique<WindowsGuestOpsCommunicator>(
                                                  std::move(*client), node.hostName, node.id, env),
                                              node.id, archive, node.hostName, cfg, env);
  }
  return std::make_unique<LinuxCollector>(
      std::make_unique<LinuxGuestOpsCommunicator>(std::move(*client), node.hostName, node.id),
      node.id, node.controlPlane, node.hostName, archive, cfg);
}

// The control-plane node's communicator (always a Linux node, as the run's guest user).
Result<std::unique_ptr<NodeCommunicator>> dialControlPlane(const Node& node, const AuthConfig& auth,
                                                           const BundlerCfg& cfg,
                                                           const CommunicatorDialer& dialer) {
  // An empty channel means guest operations. The factory applies the same default, and the two
  // must agree for the nodes and the control-plane step to use the same transport.
  const std::string channel = cfg.Channel.empty() ? std::string(kChannelGuestOps) : cfg.Channel;
  if (channel == kChannelSSH) {
    if (!auth.ssh) return fail("SSH authentication is required but not provided");
    if (node.address.empty()) {
      return fail(fmt::format(
          "control plane IP is required for SSH protocol, but not found for VM {}", node.id));
    }
    log::Infof("Collecting K8s info using SSH - VMID: {}, VMIP: {}", node.id, node.address);
    if (!dialer) return fail("error creating SSH communicator: the SSH transport is not available");
    // The dialer is given a copy marked as Linux, whatever the node says, because the scripts run
    // here are bash scripts under /tmp/.
    Node linux = node;
    linux.windows = false;
    return BREVIK_TRY_WRAP(dialer(linux, *auth.ssh), "error creating SSH communicator");
  }
  if (channel == kChannelGuestOps) {
    const mgmt::GuestAuth* runAuth = auth.GetGuestOpsAuth();
    if (runAuth == nullptr) return fail("GuestOps authentication is required but not provided");
    // auth.guestOps is dereferenced without a test, so this relies on a non-null runAuth meaning
    // that it is set.
    auto client = BREVIK_TRY_WRAP(GuestOpsClient(auth.guestOps->Session, node.id, *runAuth),
                                  "error fetching GuestOpsClient");
    return std::unique_ptr<NodeCommunicator>(
        std::make_unique<LinuxGuestOpsCommunicator>(std::move(client), node.hostName, node.id));
  }
  return fail(fmt::format("unsupported communicator type: {}", channel));
}

// Built once, on first use. The order is that of both upload and execution: the object dump, then
// the tools.
const std::vector<std::string>& controlPlaneScripts() {
  static const std::vector<std::string> scripts{std::string(kCpK8sScript),
                                                std::string(kCpToolsScript)};
  return scripts;
}

// Uploads, runs and removes the two control-plane scripts; only an upload failure (other than
// "already exists") is returned.
Result<void> runControlPlaneScripts(const Context& ctx, NodeCommunicator& comm,
                                    const BundlerCfg& cfg, const std::string& vmId) {
  const auto& scripts = controlPlaneScripts();
  // Both uploads finish before anything runs, so a failed upload returns without a script having
  // been started.
  for (const auto& name : scripts) {
    std::string text = name == kCpK8sScript ? k8sScriptText(cfg) : std::string(scriptText(name));
    GenerateLogs("Upload extracted file " + name + " on the control plane " + vmId);
    auto up = comm.UploadFile(ctx, text, std::string(kLinuxScriptDir) + name, kScriptPermissions);
    if (!up) {
      if (alreadyExists(up.error())) {
        log::Warnf("File already exists on the node. Skipping upload. {}", up.error().message());
        // The existing copy on the node is what the run loop below will execute.
        continue;
      }
      return fail(up.error().wrap(fmt::format("failed to upload file {}", name)));
    }
  }
  // Each script runs whatever became of the one before it, so a failed object dump does not cost
  // the tool logs.
  for (const auto& name : scripts) {
    GenerateLogs("Invoke " + name + " on the control plane " + vmId);
    auto status =
        comm.ExecuteCommand(ctx, "/usr/bin/bash", {std::string(kLinuxScriptDir) + name}, "");
    if (!status) {
      // No exit code exists when the command could not be run, so kNoExitStatus stands in its
      // place in the message.
      log::Warnf("Error executing {} on control plane {}: {} (exit code: {})", name, vmId,
                 status.error().message(), kNoExitStatus);
    } else if (*status != 0) {
      log::Warnf(
          "Script {} on control plane {} exited with non-zero code: {} (continuing with best "
          "effort)",
          name, vmId, *status);
    }
  }
  std::vector<std::string> paths;
  for (const auto& name : scripts) paths.push_back(std::string(kLinuxScriptDir) + name);
  // Only logged: the dumps are still to be fetched, and a script left behind does not affect them.
  if (auto rm = comm.RemoveFiles(ctx, paths); !rm) {
    log::Warnf("Failed to remove the control-plane scripts from {}: {}", vmId,
               rm.error().message());
  }
  return {};
}

// Streams the object dump and the tool logs into the archive, each removed from the node once
// copied; failures are logged.
void downloadControlPlaneDumps(const Context& ctx, NodeCommunicator& comm, ArchiveWriter& archive,
                               const BundlerCfg& cfg, const Node& node) {
  // One file to fetch: its path on the node, how its entries are named in the archive, and the
  // warning for a failure. `failure` is a format string whose two placeholders take the host name
  // and the error text, in that order.
  struct Dump {
    std::string_view path;
    EntryNaming naming;
    std::string_view failure;
  };
  const Dump dumps[] = {
      {kKubectlObjectsPath, kubectlOutputNaming(),
       "Error while downloading kubectl output tar from {}: {} (continuing with best effort)"},
      {kToolLogsPath, toolsOutputNaming(),
       "Error while downloading tools output tar from {}: {} (continuing with best effort)"},
  };
  for (const auto& d : dumps) {
    const std::string path(d.path);
    auto copied = downloadIntoArchive(ctx, comm, archive, path, d.naming, cfg.OutputDir, "tar",
                                      "Error while downloading the tar in bytes");
    // Stays a success unless the download failed or was empty.
    Result<void> r;
    if (!copied) {
      r = fail(copied.error());
    } else if (*copied == 0) {
      log::Warnf("Downloaded file {} has size 0, file may be empty or download failed", path);
      r = fail(fmt::format("downloaded file {} has size 0", path));
    }
    if (!r) {
      // The format is chosen at run time, so fmt cannot check it while compiling; a changed text
      // must keep both placeholders.
      log::Warnf(fmt::runtime(d.failure), node.hostName, r.error().message());
      // Skips the removal, so a dump that was not copied stays on the node, and goes on to the
      // next one.
      continue;
    }
    if (auto rm = comm.RemoveFiles(ctx, {path}); !rm) {
      log::Warnf("Failed to remove {} from {}: {}", path, node.id, rm.error().message());
    }
  }
}

}  // namespace

LogCollectorFactory newLogCollectorFactory(CommunicatorDialer dialer, EnvLookup env) {
  // The dialer and lookup are moved into the returned function, so it does not depend on the
  // caller's objects staying alive. A node's collector is chosen at each call from the
  // configuration passed in.
  return [dialer = std::move(dialer), env = std::move(env)](
             ArchiveWriter& archive, const AuthConfig& auth, const BundlerCfg& cfg,
             const Node& node) -> Result<std::unique_ptr<Collector>> {
    const std::string channel = cfg.Channel.empty() ? std::string(kChannelGuestOps) : cfg.Channel;
    if (channel == kChannelSSH) return sshCollector(dialer, env, archive, auth, cfg, node);
    // Guest operations do not use the dialer, so an empty one is no obstacle on this channel.
    if (channel == kChannelGuestOps) return guestOpsCollector(env, archive, auth, cfg, node);
    return fail(fmt::format("unsupported protocol: {}", channel));
  };
}

Result<void> collectK8sClusterInfo(const Context& ctx, ArchiveWriter& archive, const Node& node,
                                   const AuthConfig& auth, const BundlerCfg& cfg,
                                   const CommunicatorDialer& dialer) {
  GenerateLogs("Collecting kubernetes objects and tools info...");
  std::unique_ptr<NodeCommunicator> comm = BREVIK_TRY(dialControlPlane(node, auth, cfg, dialer));
  // Closes the communicator on every way out, including the early return when an upload fails. It
  // is declared after `comm` and so destroyed before it, while the communicator still exists. A
  // destructor cannot return the close result, so it is dropped.
  struct Closer {
    NodeCommunicator& c;
    ~Closer() { (void)c.Close(); }
  } closer{*comm};
  // An upload failure ends the step before any download is tried.
  BREVIK_CHECK(runControlPlaneScripts(ctx, *comm, cfg, node.id));
  // Download problems are only logged, so success here does not mean that either dump reached the
  // archive.
  downloadControlPlaneDumps(ctx, *comm, archive, cfg, node);
  return {};
}

}  // namespace brevik::bundle
