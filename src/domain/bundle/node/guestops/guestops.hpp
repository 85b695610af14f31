// Node communicators over guest operations: the management server relays file transfers and
// program starts to the agent inside each VM, so no network path to the node is needed.
//
//   auto client = BREVIK_TRY(bundle::GuestOpsClient(session, vmId, {"orvane-system-user", pw}));
//   auto comm = bundle::NewLinuxGuestOpsCommunicator(std::move(client), hostName, vmId);
//   int32_t status = BREVIK_TRY(comm->ExecuteCommand(ctx, "/usr/bin/bash", {"/tmp/x.sh"}, "/tmp"));
//
// Transient platform faults (InvalidState, HostCommunication, TaskInProgress) of the six guest
// file and process calls are retried: at most 10 calls, 1 second apart. A started program is
// followed with a process listing every second until it has ended. Both waits go through a
// Sleeper, which tests replace, and end early when the operation's context is asked to stop.
//
// Every error a guest-operations communicator returns names the VM ("guestOps [vm_name=...
// vm_id=...]; <cause>") and, for the two failures operators meet most, a hint; the cause stays
// reachable. The guest password never appears in a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/log/log.hpp"
#include "bundle/node/communicator.hpp"
#include "bundle/node/node.hpp"
#include "mgmt/api.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// Waiting

// Waits `duration` unless the context is asked to stop first; true when the whole time passed.
using Sleeper = std::function<bool(const Context& ctx, std::chrono::milliseconds duration)>;

// The real wait: a condition variable woken by the context's stop request.
Sleeper realSleeper();

// ---------------------------------------------------------------------------------------------
// Retries

inline constexpr int kGuestOpsMaxAttempts = 10;
inline constexpr std::chrono::seconds kGuestOpsRetryWait{1};
inline constexpr std::chrono::seconds kGuestOpsPollInterval{1};

// Whether `err` is a server fault of a transient kind: InvalidState, HostCommunication or
// TaskInProgress. Errors without a fault type (transport failures) are not.
bool isGuestOpErrRetriable(const Error& err);

// After a failed call: true (having waited one retry interval) when the call should be made
// again, that is when the fault is transient, the context is not stopped and `attempts`, raised
// by one here, is still below `maxAttempts`.
bool checkGuestOpErrRetriableAndWait(const Context& ctx, const Error& err, int& attempts,
                                     int maxAttempts, const Sleeper& sleep);

// The managed-object reference of a VM.
struct VMReference {
  std::string type = "VirtualMachine";
  std::string value;  // the VM id
};

// The file manager of one VM's guest operations; the four file calls are retried.
class FileManagerWithRetry {
 public:
  FileManagerWithRetry(std::shared_ptr<mgmt::Api> api, VMReference vm, int maxAttempts,
                       Sleeper sleep);

  [[nodiscard]] Result<std::string> InitiateFileTransferToGuest(
      const Context& ctx, const mgmt::GuestAuth& auth, const std::string& guestPath,
      const mgmt::GuestFileAttributes& attributes, int64_t size, bool overwrite) const;
  [[nodiscard]] Result<mgmt::FileTransferInfo> InitiateFileTransferFromGuest(
      const Context& ctx, const mgmt::GuestAuth& auth, const std::string& guestPath) const;
  [[nodiscard]] Result<void> MoveFile(const Context& ctx, const mgmt::GuestAuth& auth,
                                      const std::string& source, const std::string& destination,
                                      bool overwrite) const;
  [[nodiscard]] Result<void> DeleteFile(const Context& ctx, const mgmt::GuestAuth& auth,
                                        const std::string& path) const;
  // Passed through: a transfer URL resolved against the management server's address.
  [[nodiscard]] Result<std::string> TransferURL(const std::string& url) const;

  int MaxAttempts;

 private:
  std::shared_ptr<mgmt::Api> api_;
  VMReference vm_;
  Sleeper sleep_;
};

// The process manager of one VM's guest operations; both calls are retried.
class ProcessManagerWithRetry {
 public:
  ProcessManagerWithRetry(std::shared_ptr<mgmt::Api> api, VMReference vm, int maxAttempts,
                          Sleeper sleep);

  [[nodiscard]] Result<int64_t> StartProgram(const Context& ctx, const mgmt::GuestAuth& auth,
                                             const mgmt::ProgramSpec& spec) const;
  [[nodiscard]] Result<std::vector<mgmt::GuestProcessInfo>> ListProcesses(
      const Context& ctx, const mgmt::GuestAuth& auth, const std::vector<int64_t>& pids) const;

  int MaxAttempts;

 private:
  std::shared_ptr<mgmt::Api> api_;
  VMReference vm_;
  Sleeper sleep_;
};

// One VM's guest operations manager: hands out its file and process managers, each with the same
// MaxAttempts.
class GuestOperationsManagerWithRetry {
 public:
  GuestOperationsManagerWithRetry(std::shared_ptr<mgmt::Api> api, VMReference vm,
                                  int maxAttempts = kGuestOpsMaxAttempts,
                                  Sleeper sleep = realSleeper());

  [[nodiscard]] Result<FileManagerWithRetry> FileManager(const Context& ctx) const;
  [[nodiscard]] Result<ProcessManagerWithRetry> ProcessManager(const Context& ctx) const;
  // The management-server session the file contents move over.
  const std::shared_ptr<mgmt::Api>& session() const { return api_; }
  const VMReference& vm() const { return vm_; }
  const Sleeper& sleeper() const { return sleep_; }

  int MaxAttempts;

 private:
  std::shared_ptr<mgmt::Api> api_;
  VMReference vm_;
  Sleeper sleep_;
};

// ---------------------------------------------------------------------------------------------
// The guest-operations client of one VM

// What a program run in a guest gave. Rc is kNoExitStatus (255) when the program could not be
// started or followed, and Err says why. Stdout and Stderr are never captured over guest
// operations.
struct GuestCmdResult {
  int32_t Rc = kNoExitStatus;
  std::string Stdout;
  std::string Stderr;
  std::optional<Error> Err;
};

// Produces what to run: program, arguments, working folder and environment.
using ProgramSpecProducer = std::function<mgmt::ProgramSpec()>;
// Receives a download: its size, its stream (closed by the caller afterwards) and the local name.
using DownloadConsumer =
    std::function<Result<void>(uint64_t size, DownloadStream& stream, const std::string& name)>;

class VMGuestOpsClientHelperIf {
 public:
  virtual ~VMGuestOpsClientHelperIf() = default;

  // Writes `content` to `guestPath`, by way of "<guestPath>.tmp" moved over it. With `isLinux`
  // the file gets the POSIX permission bits `permissions`; otherwise they are ignored.
  [[nodiscard]] virtual Result<void> UploadFile(const Context& ctx, std::string_view content,
                                                const std::string& guestPath, uint32_t permissions,
                                                bool isLinux) = 0;
  // Opens `guestPath` for reading; the stream knows the size before the first byte.
  [[nodiscard]] virtual Result<std::unique_ptr<DownloadStream>> DownloadFile(
      const Context& ctx, const std::string& guestPath) = 0;
  // Runs `program` with `args`, each quoted for a POSIX shell, and waits for its end.
  virtual GuestCmdResult RunCmd(const Context& ctx, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::string& workingDirectory,
                                const std::vector<std::string>& env) = 0;
  // Runs the program `produce` describes and waits for its end.
  virtual GuestCmdResult RunCmdWithArgs(const Context& ctx, const ProgramSpecProducer& produce) = 0;
  // Downloads `guestPath` and hands it to `consumer` under `localName`; closes the stream after.
  [[nodiscard]] virtual Result<void> WriteFileTo(const Context& ctx, const std::string& guestPath,
                                                 const std::string& localName,
                                                 const DownloadConsumer& consumer) = 0;
};

class VMGuestOpsClientHelper final : public VMGuestOpsClientHelperIf {
 public:
  VMGuestOpsClientHelper(GuestOperationsManagerWithRetry operationsManager, mgmt::GuestAuth auth);

  [[nodiscard]] Result<void> UploadFile(const Context& ctx, std::string_view content,
                                        const std::string& guestPath, uint32_t permissions,
                                        bool isLinux) override;
  [[nodiscard]] Result<std::unique_ptr<DownloadStream>> DownloadFile(
      const Context& ctx, const std::string& guestPath) override;
  GuestCmdResult RunCmd(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args, const std::string& workingDirectory,
                        const std::vector<std::string>& env) override;
  GuestCmdResult RunCmdWithArgs(const Context& ctx, const ProgramSpecProducer& produce) override;
  [[nodiscard]] Result<void> WriteFileTo(const Context& ctx, const std::string& guestPath,
                                         const std::string& localName,
                                         const DownloadConsumer& consumer) override;

 private:
  GuestOperationsManagerWithRetry operationsManager_;
  mgmt::GuestAuth auth_;
};

// The guest-operations client of the VM `vmId` on `session`, with the guest credential `auth`,
// retrying transient faults 10 times. `sleep` is the retry and poll wait. Fails when there is no
// session.
[[nodiscard]] Result<std::unique_ptr<VMGuestOpsClientHelper>> GuestOpsClient(
    std::shared_ptr<mgmt::Api> session, const std::string& vmId, const mgmt::GuestAuth& auth,
    Sleeper sleep = realSleeper());

// Every argument in single quotes for a POSIX shell (inner ' as '"'"'), each followed by one
// space: it's -> 'it'"'"'s' .
std::string quoteGuestArguments(const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------------
// Errors

// "guestOps [vm_name=%q vm_id=%q]; <err><hint>" with `err` as the cause; the hint names the
// guest tools for a 3016 fault and the agent for an unreachable guest-operations agent.
Error enrichGuestOpsAPIError(const Error& err, std::string_view vmHostName, std::string_view vmId);
inline constexpr std::string_view kToolsNotRunningHint =
    " [KELT error 3016: Orvane Tools is not running or not responding in the guest]";
inline constexpr std::string_view kAgentUnreachableHint =
    " [Guest operations agent unreachable: check Orvane Tools (running), VM power state, and "
    "network/firewall to the guest]";

// ---------------------------------------------------------------------------------------------
// The communicators

class GuestOpsCommunicator : public NodeCommunicator {
 public:
  [[nodiscard]] Result<std::unique_ptr<DownloadStream>> DownloadFile(
      const Context& ctx, const std::string& sourcePath) override;
  // Not available over guest operations: "not implemented".
  [[nodiscard]] Result<CommandOutput> ExecuteCommandWithOutput(
      const Context& ctx, const std::string& program, const std::vector<std::string>& args,
      const std::string& workingDirectory) override;
  std::string_view GetProtocolName() const override { return kProtocolGuestOps; }
  // The session belongs to the run, not to the communicator: nothing to release.
  [[nodiscard]] Result<void> Close() override { return {}; }

  const std::string& vmHostName() const { return vmHostName_; }
  const std::string& vmId() const { return vmId_; }

 protected:
  GuestOpsCommunicator(std::unique_ptr<VMGuestOpsClientHelperIf> client, std::string vmHostName,
                       std::string vmId, std::string_view logPrefix);
  Error enrich(const Error& err) const;
  // The status of a run, or its enriched error.
  Result<int32_t> statusOf(GuestCmdResult result) const;

  std::unique_ptr<VMGuestOpsClientHelperIf> client_;
  std::string vmHostName_;
  std::string vmId_;
  std::string logPrefix_;  // "LinuxGuestOps" or "WindowsGuestOps"
};

class LinuxGuestOpsCommunicator final : public GuestOpsCommunicator {
 public:
  LinuxGuestOpsCommunicator(std::unique_ptr<VMGuestOpsClientHelperIf> client,
                            std::string vmHostName, std::string vmId);

  [[nodiscard]] Result<void> UploadFile(const Context& ctx, std::string_view content,
                                        const std::string& destinationPath,
                                        uint32_t permissions) override;
  [[nodiscard]] Result<int32_t> ExecuteCommand(const Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& workingDirectory) override;
  // "/usr/bin/rm" with the paths; an empty list runs nothing and gives 0.
  [[nodiscard]] Result<int32_t> RemoveFiles(const Context& ctx,
                                            const std::vector<std::string>& paths) override;
  // "/usr/bin/cat" of the path: true when it exits 0.
  [[nodiscard]] Result<bool> CheckFileExists(const Context& ctx, const std::string& path) override;
};

// The PowerShell every Windows guest command runs through: $POWERSHELL_LOCATION on the
// operator's machine when set, else the system one.
std::string GetPowerShellLocation(const EnvLookup& env = {});

// The PowerShell argument text of a Windows command: the first argument (a script or command)
// after the working directory when one is given (its trailing separators removed, then a
// separator), every "/" turned into "\", then each further argument after one space, unquoted.
std::string buildPowerShellArguments(const std::vector<std::string>& args,
                                     const std::string& workingDirectory);

// `path` in PowerShell single quotes, inner single quotes doubled.
std::string quotePowerShellLiteral(std::string_view path);

class WindowsGuestOpsCommunicator final : public GuestOpsCommunicator {
 public:
  WindowsGuestOpsCommunicator(std::unique_ptr<VMGuestOpsClientHelperIf> client,
                              std::string vmHostName, std::string vmId, EnvLookup env = {});

  // Plain attributes: Windows keeps its own permissions, the bits are ignored.
  [[nodiscard]] Result<void> UploadFile(const Context& ctx, std::string_view content,
                                        const std::string& destinationPath,
                                        uint32_t permissions) override;
  // Runs PowerShell with buildPowerShellArguments(args, workingDirectory); `program` is only
  // logged.
  [[nodiscard]] Result<int32_t> ExecuteCommand(const Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& workingDirectory) override;
  // "Remove-Item -Path '<a>','<b>' -Force -ErrorAction SilentlyContinue"; an empty list runs
  // nothing and gives 0.
  [[nodiscard]] Result<int32_t> RemoveFiles(const Context& ctx,
                                            const std::vector<std::string>& paths) override;
  // Test-Path of the path, turned into the exit status: true when it exits 0.
  [[nodiscard]] Result<bool> CheckFileExists(const Context& ctx, const std::string& path) override;

 private:
  EnvLookup env_;
};

[[nodiscard]] inline std::unique_ptr<LinuxGuestOpsCommunicator> NewLinuxGuestOpsCommunicator(
    std::unique_ptr<VMGuestOpsClientHelperIf> client, std::string vmHostName, std::string vmId) {
  return std::make_unique<LinuxGuestOpsCommunicator>(std::move(client), std::move(vmHostName),
                                                     std::move(vmId));
}
[[nodiscard]] inline std::unique_ptr<WindowsGuestOpsCommunicator> NewWindowsGuestOpsCommunicator(
    std::unique_ptr<VMGuestOpsClientHelperIf> client, std::string vmHostName, std::string vmId,
    EnvLookup env = {}) {
  return std::make_unique<WindowsGuestOpsCommunicator>(std::move(client), std::move(vmHostName),
                                                       std::move(vmId), std::move(env));
}

}  // namespace brevik::bundle
