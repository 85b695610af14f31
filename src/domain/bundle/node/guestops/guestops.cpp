/*
 * Moves files and runs programs inside a VM through the management server's API. A communicator
 * passes a request to its client and puts the VM's names into an error that comes back; the client
 * gets a file or process manager from GuestOperationsManagerWithRetry, and those make their guest
 * calls through withRetry. File contents take a second path: the manager only obtains a transfer
 * URL, and the bytes then move over the session itself, without retries. A program run is a start
 * followed by polling for its pid.
 */
#include "bundle/node/guestops/guestops.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <utility>

#include "util/text.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// Waiting and retries

Sleeper realSleeper() {
  // Nothing notifies this condition variable, so a wait ends by time or by the stop token.
  // std::condition_variable has no wait that takes a stop token, hence the _any form.
  return [](const Context& ctx, std::chrono::milliseconds duration) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // Returns early only when the stop request is made (the predicate never holds otherwise).
    wake.wait_for(lock, ctx.stopToken(), duration, [] { return false; });
    // wait_for returns the predicate's value, false both after the full time and after a stop, so
    // the context is asked which of the two it was.
    return !ctx.cancelled();
  };
}

bool isGuestOpErrRetriable(const Error& err) {
  const std::string type = mgmt::faultType(err);
  return type == mgmt::kFaultInvalidState || type == mgmt::kFaultHostCommunication ||
         type == mgmt::kFaultTaskInProgress;
}

// A permanent fault or a stopped context returns before the counter is raised. With maxAttempts
// 10, failures 1 to 9 each wait and return true, and the tenth returns false at once: ten calls
// and nine waits.
bool checkGuestOpErrRetriableAndWait(const Context& ctx, const Error& err, int& attempts,
                                     int maxAttempts, const Sleeper& sleep) {
  if (!isGuestOpErrRetriable(err)) return false;
  if (ctx.cancelled()) return false;
  ++attempts;
  if (attempts >= maxAttempts) return false;
  log::Debug("guest operation failed with a transient fault (attempt {}/{}), retrying: {}",
             attempts, maxAttempts, err.message());
  // A stop during the wait makes the Sleeper return false, so no further call is made and
  // withRetry returns the fault it already had, not a Canceled error.
  return sleep(ctx, kGuestOpsRetryWait);
}

namespace {

// Calls `call` until it succeeds or checkGuestOpErrRetriableAndWait says to stop; the last
// result is returned unchanged.
template <class Call>
auto withRetry(const Context& ctx, int maxAttempts, const Sleeper& sleep, Call&& call)
    -> decltype(call()) {
  // The counter starts anew for each operation, so an upload's start and its move are counted
  // separately. The first call does not depend on the limit: 0 or 1 still gives one call.
  int attempts = 0;
  for (;;) {
    auto result = call();
    if (result ||
        !checkGuestOpErrRetriableAndWait(ctx, result.error(), attempts, maxAttempts, sleep))
      return result;
  }
}

Error noSession() {
  return Error("no management-server session", ErrorKind::Internal);
}

}  // namespace

FileManagerWithRetry::FileManagerWithRetry(std::shared_ptr<mgmt::Api> api, VMReference vm,
                                           int maxAttempts, Sleeper sleep)
    : MaxAttempts(maxAttempts),
      api_(std::move(api)),
      vm_(std::move(vm)),
      sleep_(std::move(sleep)) {}

Result<std::string> FileManagerWithRetry::InitiateFileTransferToGuest(
    const Context& ctx, const mgmt::GuestAuth& auth, const std::string& guestPath,
    const mgmt::GuestFileAttributes& attributes, int64_t size, bool overwrite) const {
  // Capturing by reference works because withRetry runs the lambda before it returns, so the
  // arguments outlive every call. The other wrappers rely on the same.
  return withRetry(ctx, MaxAttempts, sleep_, [&] {
    return api_->initiateFileTransferToGuest(vm_.value, auth, guestPath, attributes, size,
                                             overwrite);
  });
}

Result<mgmt::FileTransferInfo> FileManagerWithRetry::InitiateFileTransferFromGuest(
    const Context& ctx, const mgmt::GuestAuth& auth, const std::string& guestPath) const {
  return withRetry(ctx, MaxAttempts, sleep_,
                   [&] { return api_->initiateFileTransferFromGuest(vm_.value, auth, guestPath); });
}

Result<void> FileManagerWithRetry::MoveFile(const Context& ctx, const mgmt::GuestAuth& auth,
                                            const std::string& source,
                                            const std::string& destination, bool overwrite) const {
  return withRetry(ctx, MaxAttempts, sleep_,
                   [&] { return api_->moveFile(vm_.value, auth, source, destination, overwrite); });
}

Result<void> FileManagerWithRetry::DeleteFile(const Context& ctx, const mgmt::GuestAuth& auth,
                                              const std::string& path) const {
  return withRetry(ctx, MaxAttempts, sleep_,
                   [&] { return api_->deleteFile(vm_.value, auth, path); });
}

// Makes one call, with no retry and no context. The URL that a transfer start returned has to pass
// through here before putTransfer or getTransfer gets it.
Result<std::string> FileManagerWithRetry::TransferURL(const std::string& url) const {
  return api_->resolveTransferUrl(url);
}

ProcessManagerWithRetry::ProcessManagerWithRetry(std::shared_ptr<mgmt::Api> api, VMReference vm,
                                                 int maxAttempts, Sleeper sleep)
    : MaxAttempts(maxAttempts),
      api_(std::move(api)),
      vm_(std::move(vm)),
      sleep_(std::move(sleep)) {}

Result<int64_t> ProcessManagerWithRetry::StartProgram(const Context& ctx,
                                                      const mgmt::GuestAuth& auth,
                                                      const mgmt::ProgramSpec& spec) const {
  return withRetry(ctx, MaxAttempts, sleep_,
                   [&] { return api_->startProgram(vm_.value, auth, spec); });
}

Result<std::vector<mgmt::GuestProcessInfo>> ProcessManagerWithRetry::ListProcesses(
    const Context& ctx, const mgmt::GuestAuth& auth, const std::vector<int64_t>& pids) const {
  return withRetry(ctx, MaxAttempts, sleep_,
                   [&] { return api_->listProcesses(vm_.value, auth, pids); });
}

GuestOperationsManagerWithRetry::GuestOperationsManagerWithRetry(std::shared_ptr<mgmt::Api> api,
                                                                 VMReference vm, int maxAttempts,
                                                                 Sleeper sleep)
    : MaxAttempts(maxAttempts),
      api_(std::move(api)),
      vm_(std::move(vm)),
      sleep_(std::move(sleep)) {}

// The copy takes the present MaxAttempts, so a later change does not reach it. This null check
// also lets UploadFile and DownloadFile dereference session() afterwards.
Result<FileManagerWithRetry> GuestOperationsManagerWithRetry::FileManager(const Context&) const {
  if (!api_) return fail(noSession());
  return FileManagerWithRetry(api_, vm_, MaxAttempts, sleep_);
}

Result<ProcessManagerWithRetry> GuestOperationsManagerWithRetry::ProcessManager(
    const Context&) const {
  if (!api_) return fail(noSession());
  return ProcessManagerWithRetry(api_, vm_, MaxAttempts, sleep_);
}

// ---------------------------------------------------------------------------------------------
// The guest-operations client

std::string quoteGuestArguments(const std::vector<std::string>& args) {
  // An empty argument still appears as '' so that the positions of the others do not shift; an
  // empty list gives an empty text.
  std::string text;
  for (const auto& arg : args) {
    text.push_back('\'');
    for (char c : arg) {
      // Nothing can be escaped inside POSIX single quotes, so an inner quote closes the quoting,
      // adds a ' in double quotes and opens the quoting again.
      if (c == '\'')
        text += "'\"'\"'";
      else
        text.push_back(c);
    }
    text += "' ";
  }
  return text;
}

namespace {

// A guest file read over the transfer URL. The size comes from the file manager before the
// bytes; a body that ends short of it, or runs past it, is an error, so an archive entry
// declared with that size is never silently padded or overrun.
class GuestDownloadStream final : public DownloadStream {
 public:
  GuestDownloadStream(uint64_t size, std::unique_ptr<mgmt::ByteStream> body)
      : size_(size), body_(std::move(body)) {}
  ~GuestDownloadStream() override { (void)Close(); }

  Result<uint64_t> Size() override { return size_; }

  Result<size_t> Read(std::span<char> buffer) override {
    if (!body_) return fail(Error("read from a closed download stream", ErrorKind::Internal));
    // Zero bytes from the body means its end, so an empty buffer must be answered before the body
    // is read; otherwise it could look like a transfer cut short.
    if (buffer.empty()) return size_t{0};
    size_t n = BREVIK_TRY(body_->read(buffer.data(), buffer.size()));
    // With 10 bytes announced, reads of 4 and 4 followed by 0 fail with "ended after 8 of 10
    // bytes"; after 4, 4 and 2 the next 0 is the normal end.
    if (n == 0) {
      if (read_ < size_)
        return fail(
            Error(fmt::format("guest file transfer ended after {} of {} bytes", read_, size_),
                  ErrorKind::Io));
      return size_t{0};
    }
    read_ += n;
    // Tested after counting: with 10 bytes announced, a third read of 4 makes 12 and fails, so the
    // caller gets no count for bytes that are already in its buffer.
    if (read_ > size_)
      return fail(
          Error(fmt::format("guest file transfer sent more than the {} bytes announced", size_),
                ErrorKind::Io));
    return n;
  }

  Result<void> Close() override {
    if (body_) {
      body_->close();
      body_.reset();
    }
    return {};
  }

 private:
  uint64_t size_;
  uint64_t read_ = 0;
  std::unique_ptr<mgmt::ByteStream> body_;
};

std::string specText(const mgmt::ProgramSpec& spec) {
  return fmt::format("{{ProgramPath:{} Arguments:{} WorkingDirectory:{} EnvVariables:{}}}",
                     spec.programPath, spec.arguments, spec.workingDirectory,
                     text::listv(spec.envVariables));
}

// A program can itself exit with 255, so Rc alone does not mark a failed run. Err does, and
// statusOf looks at it first.
GuestCmdResult failedRun(Error err) {
  return GuestCmdResult{.Rc = kNoExitStatus, .Err = std::move(err)};
}

}  // namespace

VMGuestOpsClientHelper::VMGuestOpsClientHelper(GuestOperationsManagerWithRetry operationsManager,
                                               mgmt::GuestAuth auth)
    : operationsManager_(std::move(operationsManager)), auth_(std::move(auth)) {}

// Starts a transfer for the temp file, resolves its URL, sends the bytes and moves the file into
// place. Only the last step touches guestPath, so an earlier failure leaves a file already there
// as it was.
Result<void> VMGuestOpsClientHelper::UploadFile(const Context& ctx, std::string_view content,
                                                const std::string& guestPath, uint32_t permissions,
                                                bool isLinux) {
  const auto size = static_cast<int64_t>(content.size());
  const std::string tmpPath = guestPath + ".tmp";
  auto fm = operationsManager_.FileManager(ctx);
  if (!fm)
    return fail(fm.error().wrap(fmt::format("get file manager: size={} guestPath={} perm={}", size,
                                            guestPath, permissions)));
  mgmt::GuestFileAttributes attributes;
  // Set on the temp file because no later step sets permissions. For other guests the field stays
  // as GuestFileAttributes initialises it.
  if (isLinux) attributes.posixPermissions = permissions;
  auto url = fm->InitiateFileTransferToGuest(ctx, auth_, tmpPath, attributes, size, true);
  if (!url)
    return fail(url.error().wrap(fmt::format(
        "initiate file transfer to guest: size={} guestPath={} tmpPath={} perm={} isLinux={}", size,
        guestPath, tmpPath, permissions, isLinux)));
  auto resolved = fm->TransferURL(*url);
  if (!resolved)
    return fail(resolved.error().wrap(fmt::format(
        "resolve transfer URL: size={} guestPath={} perm={}", size, guestPath, permissions)));
  if (auto put = operationsManager_.session()->putTransfer(*resolved, content); !put)
    return fail(put.error().wrap(fmt::format("upload to transfer URL: size={} guestPath={} perm={}",
                                             size, guestPath, permissions)));
  if (auto moved = fm->MoveFile(ctx, auth_, tmpPath, guestPath, true); !moved)
    return fail(moved.error().wrap(fmt::format(
        "move temp file into place: size={} guestPath={} perm={}", size, guestPath, permissions)));
  return {};
}

// The body is not read here: GuestDownloadStream takes ownership of it and reads as its caller
// asks.
Result<std::unique_ptr<DownloadStream>> VMGuestOpsClientHelper::DownloadFile(
    const Context& ctx, const std::string& guestPath) {
  auto fm = BREVIK_TRY(operationsManager_.FileManager(ctx));
  auto info = BREVIK_TRY(fm.InitiateFileTransferFromGuest(ctx, auth_, guestPath));
  auto resolved = BREVIK_TRY(fm.TransferURL(info.url));
  auto body = BREVIK_TRY(operationsManager_.session()->getTransfer(resolved));
  // A negative size becomes 0 instead of wrapping: -1 cast directly would be 18446744073709551615,
  // and the end of the body would then count as cut short. With size 0 the first byte received is
  // an error.
  const uint64_t size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
  return std::unique_ptr<DownloadStream>(
      std::make_unique<GuestDownloadStream>(size, std::move(body)));
}

GuestCmdResult VMGuestOpsClientHelper::RunCmd(const Context& ctx, const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::string& workingDirectory,
                                              const std::vector<std::string>& env) {
  // Only this path quotes the arguments. RunCmdWithArgs passes a spec on as it is, which the
  // Windows communicator needs for its PowerShell text.
  mgmt::ProgramSpec spec{.programPath = program,
                         .arguments = quoteGuestArguments(args),
                         .workingDirectory = workingDirectory,
                         .envVariables = env};
  return RunCmdWithArgs(ctx, [&] { return spec; });
}

GuestCmdResult VMGuestOpsClientHelper::RunCmdWithArgs(const Context& ctx,
                                                      const ProgramSpecProducer& produce) {
  // The producer runs once, before anything else, so the log, the start and its retries all use
  // the same spec.
  const mgmt::ProgramSpec spec = produce();
  GenerateLogsWithContext("RunCmd spec :" + specText(spec), ctx);
  auto pm = operationsManager_.ProcessManager(ctx);
  if (!pm) return failedRun(pm.error());
  GenerateLogsWithContext(fmt::format("RunCmd spec processManager complete :{}:{}",
                                      operationsManager_.vm().type, operationsManager_.vm().value),
                          ctx);
  auto pid = pm->StartProgram(ctx, auth_, spec);
  if (!pid) return failedRun(pid.error());
  GenerateLogsWithContext(fmt::format("RunCmd spec processManager StartProgram :{}", *pid), ctx);

  const Sleeper& sleep = operationsManager_.sleeper();
  // The number of rounds has no limit: an end time, a listing error, a missing pid or a stop ends
  // the loop. The end time is tested before the wait, so a program that has already ended costs no
  // sleep.
  for (;;) {
    auto listed = pm->ListProcesses(ctx, auth_, {*pid});
    if (!listed) return failedRun(listed.error());
    const mgmt::GuestProcessInfo* process = nullptr;
    for (const auto& p : *listed)
      if (p.pid == *pid) process = &p;
    // Without its entry the exit code cannot be known, so a vanished pid is reported as NotFound
    // and not as a finished program.
    if (process == nullptr)
      return failedRun(
          Error(fmt::format("OrvaneTools doesn't know anything about pid {} we created", *pid),
                ErrorKind::NotFound));
    if (process->endTime) return GuestCmdResult{.Rc = process->exitCode};
    // A stop ends only the waiting: no call here ends the program in the guest.
    if (!sleep(ctx, kGuestOpsPollInterval))
      return failedRun(Error("operation canceled", ErrorKind::Canceled));
  }
}

Result<void> VMGuestOpsClientHelper::WriteFileTo(const Context& ctx, const std::string& guestPath,
                                                 const std::string& localName,
                                                 const DownloadConsumer& consumer) {
  auto stream = BREVIK_TRY(DownloadFile(ctx, guestPath));
  const uint64_t size = BREVIK_TRY(stream->Size());
  // The result is kept so that the stream is closed whether the consumer succeeded or not, and the
  // consumer's error is the one the caller sees.
  auto consumed = consumer(size, *stream, localName);
  (void)stream->Close();
  return consumed;
}

Result<std::unique_ptr<VMGuestOpsClientHelper>> GuestOpsClient(std::shared_ptr<mgmt::Api> session,
                                                               const std::string& vmId,
                                                               const mgmt::GuestAuth& auth,
                                                               Sleeper sleep) {
  if (!session) return fail(noSession());
  GuestOperationsManagerWithRetry manager(std::move(session), VMReference{.value = vmId},
                                          kGuestOpsMaxAttempts, std::move(sleep));
  return std::make_unique<VMGuestOpsClientHelper>(std::move(manager), auth);
}

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

// Expects lower-case text. The number alone is not enough, since it can be a byte count: "ended
// after 3016 of 4096 bytes" holds it but none of the other words, and so gets no hint.
bool isKELTError3016(const std::string& lower) {
  return lower.find("3016") != std::string::npos &&
         (lower.find("kelt") != std::string::npos ||
          lower.find("serverfault") != std::string::npos ||
          lower.find("fault") != std::string::npos);
}

bool isGuestOpsAgentNotContacted(const std::string& lower) {
  return lower.find("guest operations agent") != std::string::npos &&
         lower.find("could not be contacted") != std::string::npos;
}

}  // namespace

// Adds its prefix without looking for an existing one, so an error should pass through once.
// DownloadFile therefore enriches only a failed opening, EnrichedStream the later stream errors,
// and both CheckFileExists methods return the statusOf error unchanged.
Error enrichGuestOpsAPIError(const Error& err, std::string_view vmHostName, std::string_view vmId) {
  const std::string message = err.message();
  const std::string lower = text::toLower(message);
  // Stays empty when neither pattern fits, and the message then ends with the cause. The 3016 test
  // comes first and wins if both fit.
  std::string_view hint;
  if (isKELTError3016(lower))
    hint = kToolsNotRunningHint;
  else if (isGuestOpsAgentNotContacted(lower))
    hint = kAgentUnreachableHint;
  return Error::withCause(fmt::format("guestOps [vm_name={} vm_id={}]; {}{}",
                                      text::quote(vmHostName), text::quote(vmId), message, hint),
                          err);
}

// ---------------------------------------------------------------------------------------------
// The communicators

namespace {

// Hands on a download's bytes, naming the VM in any error.
class EnrichedStream final : public DownloadStream {
 public:
  EnrichedStream(std::unique_ptr<DownloadStream> inner, std::string host, std::string vmId)
      : inner_(std::move(inner)), host_(std::move(host)), vmId_(std::move(vmId)) {}
  Result<uint64_t> Size() override { return wrap(inner_->Size()); }
  Result<size_t> Read(std::span<char> buffer) override { return wrap(inner_->Read(buffer)); }
  Result<void> Close() override { return wrap(inner_->Close()); }

 private:
  template <class T>
  Result<T> wrap(Result<T> r) const {
    if (r) return r;
    return fail(enrichGuestOpsAPIError(r.error(), host_, vmId_));
  }
  std::unique_ptr<DownloadStream> inner_;
  std::string host_;
  std::string vmId_;
};

}  // namespace

GuestOpsCommunicator::GuestOpsCommunicator(std::unique_ptr<VMGuestOpsClientHelperIf> client,
                                           std::string vmHostName, std::string vmId,
                                           std::string_view logPrefix)
    : client_(std::move(client)),
      vmHostName_(std::move(vmHostName)),
      vmId_(std::move(vmId)),
      logPrefix_(logPrefix) {}

Error GuestOpsCommunicator::enrich(const Error& err) const {
  return enrichGuestOpsAPIError(err, vmHostName_, vmId_);
}

// A non-zero exit is a result and not an error: a program that exits 1 gives 1, and only a run
// that could not be started or followed gives an Error.
Result<int32_t> GuestOpsCommunicator::statusOf(GuestCmdResult result) const {
  if (result.Err) return fail(enrich(*result.Err));
  return result.Rc;
}

Result<std::unique_ptr<DownloadStream>> GuestOpsCommunicator::DownloadFile(
    const Context& ctx, const std::string& sourcePath) {
  log::Debug("{}: Downloading file {} from {} (vmId: {})", logPrefix_, sourcePath, vmHostName_,
             vmId_);
  auto stream = client_->DownloadFile(ctx, sourcePath);
  if (!stream) return fail(enrich(stream.error()));
  return std::unique_ptr<DownloadStream>(
      std::make_unique<EnrichedStream>(std::move(*stream), vmHostName_, vmId_));
}

Result<CommandOutput> GuestOpsCommunicator::ExecuteCommandWithOutput(
    const Context&, const std::string&, const std::vector<std::string>&, const std::string&) {
  return fail(enrich(Error("not implemented", ErrorKind::Invalid)));
}

// Linux

LinuxGuestOpsCommunicator::LinuxGuestOpsCommunicator(
    std::unique_ptr<VMGuestOpsClientHelperIf> client, std::string vmHostName, std::string vmId)
    : GuestOpsCommunicator(std::move(client), std::move(vmHostName), std::move(vmId),
                           "LinuxGuestOps") {}

Result<void> LinuxGuestOpsCommunicator::UploadFile(const Context& ctx, std::string_view content,
                                                   const std::string& destinationPath,
                                                   uint32_t permissions) {
  log::Debug("LinuxGuestOps: Uploading file to {} on {} (vmId: {})", destinationPath, vmHostName_,
             vmId_);
  if (auto up = client_->UploadFile(ctx, content, destinationPath, permissions, true); !up)
    return fail(enrich(up.error()));
  return {};
}

Result<int32_t> LinuxGuestOpsCommunicator::ExecuteCommand(const Context& ctx,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::string& workingDirectory) {
  log::Debug(
      "LinuxGuestOps: Executing command {} with args [{}] and working directory {} on {} "
      "(vmId: {})",
      program, fmt::join(args, " "), workingDirectory, vmHostName_, vmId_);
  return statusOf(client_->RunCmd(ctx, program, args, workingDirectory, {}));
}

Result<int32_t> LinuxGuestOpsCommunicator::RemoveFiles(const Context& ctx,
                                                       const std::vector<std::string>& paths) {
  log::Debug("LinuxGuestOps: Removing files [{}] on {} (vmId: {})", fmt::join(paths, " "),
             vmHostName_, vmId_);
  // rm without operands exits with an error, so the empty list has to be answered here.
  if (paths.empty()) return 0;
  // No -f is passed, so a path that does not exist makes rm exit non-zero, and the caller gets
  // that status and not an Error.
  return statusOf(client_->RunCmd(ctx, "/usr/bin/rm", paths, "", {}));
}

// Only the exit status counts, so true means that the guest user could read the file; cat also
// fails on a directory. A failed run comes back as an Error and not as false.
Result<bool> LinuxGuestOpsCommunicator::CheckFileExists(const Context& ctx,
                                                        const std::string& path) {
  log::Debug("LinuxGuestOps: Checking whether {} exists on {} (vmId: {})", path, vmHostName_,
             vmId_);
  auto status = BREVIK_TRY(statusOf(client_->RunCmd(ctx, "/usr/bin/cat", {path}, "", {})));
  return status == 0;
}

// Windows

std::string GetPowerShellLocation(const EnvLookup& env) {
  // A given lookup replaces the process environment altogether: when it finds nothing, std::getenv
  // is not asked.
  std::optional<std::string> location;
  if (env) {
    location = env("POWERSHELL_LOCATION");
  } else if (const char* value = std::getenv("POWERSHELL_LOCATION")) {
    location = value;
  }
  if (location && !location->empty()) return *location;
  return std::string(kWindowsPowerShell);
}

std::string buildPowerShellArguments(const std::vector<std::string>& args,
                                     const std::string& workingDirectory) {
  if (args.empty()) return {};
  std::string first = args.front();
  if (!workingDirectory.empty()) {
    std::string_view dir = workingDirectory;
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.remove_suffix(1);
    first = std::string(dir) + "/" + first;
  }
  // Runs over the directory and the first argument together, before the rest is added: {"run.ps1",
  // "-r", "1/2"} in "C:/tmp/" gives C:\tmp\run.ps1 -r 1/2.
  std::string text = text::replaceAll(std::move(first), "/", "\\");
  for (size_t i = 1; i < args.size(); ++i) text += " " + args[i];
  return text;
}

// Between single quotes PowerShell expands neither variables nor backticks, so the quote is the
// only character to double: C:\it's becomes 'C:\it''s'.
std::string quotePowerShellLiteral(std::string_view path) {
  return "'" + text::replaceAll(std::string(path), "'", "''") + "'";
}

WindowsGuestOpsCommunicator::WindowsGuestOpsCommunicator(
    std::unique_ptr<VMGuestOpsClientHelperIf> client, std::string vmHostName, std::string vmId,
    EnvLookup env)
    : GuestOpsCommunicator(std::move(client), std::move(vmHostName), std::move(vmId),
                           "WindowsGuestOps"),
      env_(std::move(env)) {}

Result<void> WindowsGuestOpsCommunicator::UploadFile(const Context& ctx, std::string_view content,
                                                     const std::string& destinationPath,
                                                     uint32_t permissions) {
  log::Debug("WindowsGuestOps: Uploading file to {} on {} (vmId: {})", destinationPath, vmHostName_,
             vmId_);
  // With `false` the client leaves the permission attribute unset, and `permissions` shows up only
  // in its error messages.
  if (auto up = client_->UploadFile(ctx, content, destinationPath, permissions, false); !up)
    return fail(enrich(up.error()));
  return {};
}

Result<int32_t> WindowsGuestOpsCommunicator::ExecuteCommand(const Context& ctx,
                                                            const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::string& workingDirectory) {
  log::Debug(
      "WindowsGuestOps: Executing command {} with args [{}] and working directory {} on "
      "{} (vmId: {})",
      program, fmt::join(args, " "), workingDirectory, vmHostName_, vmId_);
  mgmt::ProgramSpec spec{.programPath = GetPowerShellLocation(env_),
                         .arguments = buildPowerShellArguments(args, workingDirectory)};
  // RunCmd would put POSIX quotes around the PowerShell text, so the finished spec goes through
  // RunCmdWithArgs.
  return statusOf(client_->RunCmdWithArgs(ctx, [&] { return spec; }));
}

Result<int32_t> WindowsGuestOpsCommunicator::RemoveFiles(const Context& ctx,
                                                         const std::vector<std::string>& paths) {
  log::Debug("WindowsGuestOps: Removing files [{}] on {} (vmId: {})", fmt::join(paths, " "),
             vmHostName_, vmId_);
  if (paths.empty()) return 0;
  std::string list;
  for (const auto& path : paths) {
    if (!list.empty()) list += ",";
    list += quotePowerShellLiteral(path);
  }
  // The whole command is one argument with no working directory, so nothing is put before it, but
  // each "/" in it still becomes "\": {"C:/a", "C:/b"} ends as 'C:\a','C:\b'.
  return ExecuteCommand(
      ctx, std::string(kWindowsPowerShell),
      {fmt::format("Remove-Item -Path {} -Force -ErrorAction SilentlyContinue", list)}, "");
}

// As on Linux, a non-zero status gives false, while a run that could not be started or followed
// gives an Error.
Result<bool> WindowsGuestOpsCommunicator::CheckFileExists(const Context& ctx,
                                                          const std::string& path) {
  log::Debug("WindowsGuestOps: Checking whether {} exists on {} (vmId: {})", path, vmHostName_,
             vmId_);
  // Test-Path prints its answer and exits 0 either way: the answer is turned into the status.
  auto status = BREVIK_TRY(
      ExecuteCommand(ctx, std::string(kWindowsPowerShell),
                     {fmt::format("if (Test-Path -Path {}) {{ exit 0 }} else {{ exit 1 }}",
                                  quotePowerShellLiteral(path))},
                     ""));
  return status == 0;
}

}  // namespace brevik::bundle
