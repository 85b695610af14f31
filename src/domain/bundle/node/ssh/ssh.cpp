/*
 * Runs commands and copies files on Linux and Windows nodes over SSH. A dialer turns a node and
 * its credentials into settings, checks them, builds the communicator for the node's system and
 * hands it out only after a probe command has succeeded. The shared base class does the
 * connecting, running and copying, while the two subclasses supply the command texts, quoting and
 * permission handling. No connection is kept between calls: each operation dials its own and
 * closes it, except a download, whose returned stream takes the connection over.
 */
#include "bundle/node/ssh/ssh.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bundle/log/log.hpp"
#include "util/shell.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// Command texts

std::string escapePathForLinux(std::string_view text) {
  return text::shellQuote(text);
}

// Escapes text for use inside a single-quoted PowerShell string; the caller adds the outer quotes.
// Backslashes and single quotes are both doubled, so C:\it's becomes C:\\it''s.
std::string escapeWindowsPathForPowerShell(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    doubled.push_back(c);
    if (c == '\\') doubled.push_back('\\');
  }
  std::string out;
  for (char c : doubled) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// Arguments are quoted but the program is inserted as it stands, so callers must pass it ready for
// the shell. With a working directory of /tmp the text starts with a cd joined by &&, so if the cd
// fails the program never starts and the exit status is that of the cd.
std::string buildLinuxCommand(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workingDirectory) {
  std::string text =
      workingDirectory.empty()
          ? program
          : fmt::format("cd {} && {}", escapePathForLinux(workingDirectory), program);
  for (const auto& arg : args) text += " " + escapePathForLinux(arg);
  return text;
}

std::string buildWindowsCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const auto& arg : args) text += " '" + escapeWindowsPathForPowerShell(arg) + "'";
  return text;
}

// ---------------------------------------------------------------------------------------------
// Settings

Result<SSHConfig> setupSSHConnection(SSHNode node, NodeOS os, SSHOptions options) {
  // Port 0 and an empty user name mean "not set". The defaults go in before the log line below, so
  // it shows the values that will really be used.
  if (node.auth.Port == 0) node.auth.Port = 22;
  if (node.auth.Username.empty()) node.auth.Username = std::string(kNodeUser);
  log::Debug("Attempting SSH connection - Host: {}, Port: {}, Username: {}, vmId: {}", node.host,
             node.auth.Port, node.auth.Username, node.vmId);
  // An empty host is possible input: a VM that reports no address arrives here with "".
  if (node.host.empty()) return fail("SSH host is required", ErrorKind::Invalid);
  if (os == NodeOS::Linux) {
    if (node.auth.Password.empty())
      return fail("SSH password is required for Linux node", ErrorKind::Invalid);
    log::Debug("Using password authentication for SSH connection");
  } else {
    if (node.auth.PrivateKey.empty())
      return fail("SSH private key is required for Windows node", ErrorKind::Invalid);
    // The key is parsed before any dialing, so a malformed key is reported as such, with the
    // node's name and id, and not as a failed login.
    if (auto parsed = checkPrivateKey(node.auth.PrivateKey); !parsed)
      return fail(
          Error::withCause(fmt::format("failed to parse SSH private key for {} (vmId: {}): {}",
                                       node.vmHostName, node.vmId, parsed.error().message()),
                           parsed.error()));
    log::Debug("Using private key authentication for SSH connection");
  }
  // The node is moved into the config here, so the checks and log lines that read it have to stay
  // above this line.
  SSHConfig config{.node = std::move(node), .os = os, .connectTimeout = options.connectTimeout};
  if (options.knownHostsPath.empty()) {
    config.knownHostsPath = BREVIK_TRY(defaultKnownHostsPath());
  } else {
    config.knownHostsPath = std::move(options.knownHostsPath);
  }
  return config;
}

// ---------------------------------------------------------------------------------------------
// Common machinery

namespace {

// A download stream that owns the connection it reads from and closes both.
class OwningStream final : public DownloadStream {
 public:
  OwningStream(std::unique_ptr<SSHConnection> connection, std::unique_ptr<DownloadStream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  // Dropping the stream without calling Close still releases the connection; the result is
  // discarded because a destructor can't return it.
  ~OwningStream() override { (void)Close(); }

  Result<uint64_t> Size() override { return stream_->Size(); }
  Result<size_t> Read(std::span<char> buffer) override {
    // Close resets the inner stream, so a later Read gets an error and doesn't dereference null.
    if (!stream_) return fail(Error("read from a closed download stream", ErrorKind::Internal));
    return stream_->Read(buffer);
  }
  Result<void> Close() override {
    // The connection pointer doubles as the "still open" flag, which makes a second Close,
    // including the one from the destructor, a successful no-op.
    if (!connection_) return {};
    if (stream_) {
      // The stream goes first because it reads through the connection. A failure here is only
      // logged, so that the connection is still closed; the caller gets the result of the
      // connection's close.
      if (auto closed = stream_->Close(); !closed)
        log::Warnf("Failed to close pipe reader: {}", closed.error().message());
      stream_.reset();
    }
    auto closed = connection_->Close();
    connection_.reset();
    return closed;
  }

 private:
  // Declared before the stream so that it is destroyed after it: members are destroyed in reverse
  // order of declaration.
  std::unique_ptr<SSHConnection> connection_;
  std::unique_ptr<DownloadStream> stream_;
};

// The folder part of a node path: up to the last separator; "." when there is none.
std::string directoryOf(const std::string& path, NodeOS os) {
  auto cut = os == NodeOS::Windows ? path.find_last_of("/\\") : path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  // The only separator is the leading one, as in /a.txt, where cutting at 0 would give an empty
  // string instead of the root. By contrast /var/a.txt has its cut at 4 and gives /var.
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

// The part after the last separator, or the whole path when there is none. A path that ends in a
// separator gives an empty name. Backslashes count as separators for Windows nodes only.
std::string baseNameOf(const std::string& path, NodeOS os) {
  auto cut = os == NodeOS::Windows ? path.find_last_of("/\\") : path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The path quoted for the node's login shell in an scp command: single quotes for a POSIX
// shell, double quotes for the Windows command shell (Windows paths cannot hold a double quote).
std::string quoteScpPath(const std::string& path, NodeOS os) {
  return os == NodeOS::Linux ? escapePathForLinux(path) : "\"" + path + "\"";
}

// For use once the outcome of the operation is settled: a failed close is logged at debug level
// and must not replace that outcome.
void closeQuietly(SSHConnection& connection) {
  if (auto closed = connection.Close(); !closed)
    log::Debug("closing the SSH connection: {}", closed.error().message());
}

}  // namespace

SSHCommunicator::SSHCommunicator(SSHConfig config, SSHDialFunc dial)
    : config_(std::move(config)), dial_(std::move(dial)) {}

// Opens a new connection on each call, and the caller has to close it. A dial function given in
// the options takes the place of the real dial entirely.
Result<std::unique_ptr<SSHConnection>> SSHCommunicator::getClient() {
  if (dial_) return dial_();
  return dialSSH(config_);
}

Result<void> SSHCommunicator::testConnection() {
  auto connection = getClient();
  if (!connection) return fail(connection.error().wrap("SSH connection test failed"));
  auto out =
      (*connection)
          ->Run(Context::background(), std::string(probeCommand()), SSHConnection::Capture::No);
  closeQuietly(**connection);
  if (!out) {
    const Error& err = out.error();
    // Failures are told apart by the start of the message, so this depends on the wording that Run
    // uses. Changing that text there means changing it here and in ExecuteCommandWithOutput.
    bool noSession = err.message().starts_with("failed to create session");
    // sizeof counts the terminating NUL, hence the -1: 26 characters are cut off, and "failed to
    // create session: EOF" becomes "failed to create SSH session: EOF".
    return fail(noSession ? Error::withCause(
                                "failed to create SSH session: " +
                                    err.message().substr(sizeof("failed to create session: ") - 1),
                                err)
                          : err.wrap("SSH command test failed"));
  }
  // The login worked but the node could not run even the probe, so it is reported as unavailable.
  if (out->exitStatus != 0)
    return fail(Error(
        fmt::format("SSH command test failed: Process exited with status {}", out->exitStatus),
        ErrorKind::Unavailable));
  return {};
}

// Runs a finished command text on its own connection. A non-zero exit status is logged but
// returned as a value; an error result means the command could not be connected or run at all.
// Callers must therefore check both.
Result<int32_t> SSHCommunicator::runCommandText(const Context& ctx, const std::string& text) {
  const auto& node = config_.node;
  auto connection = getClient();
  if (!connection) {
    log::Warnf("Failed to connect to {}: {}", node.host, connection.error().message());
    return fail(connection.error().wrap("failed to connect"));
  }
  auto out = (*connection)->Run(ctx, text, SSHConnection::Capture::No);
  closeQuietly(**connection);
  if (!out) {
    log::Errorf("Error while executing command {} on {}: {}", text, node.host,
                out.error().message());
    return fail(out.error());
  }
  if (out->exitStatus != 0)
    log::Errorf("Command execution returned non-zero exit code: {} for command {} on {}",
                out->exitStatus, text, node.host);
  return out->exitStatus;
}

Result<int32_t> SSHCommunicator::ExecuteCommand(const Context& ctx, const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& workingDirectory) {
  const auto& node = config_.node;
  log::Debug("SSH: Executing command {} with args [{}] and working directory {} on {} (vmId: {})",
             program, fmt::join(args, " "), workingDirectory, node.host, node.vmId);
  return runCommandText(ctx, buildFullCommand(program, args, workingDirectory));
}

// Like runCommandText, but captures the output. A non-zero exit status is again no error: it comes
// back inside the result together with the output, and is logged only at debug level.
Result<CommandOutput> SSHCommunicator::ExecuteCommandWithOutput(
    const Context& ctx, const std::string& program, const std::vector<std::string>& args,
    const std::string& workingDirectory) {
  const auto& node = config_.node;
  log::Debug(
      "SSH: Executing command with output {} with args [{}] and working directory {} on {} "
      "(vmId: {})",
      program, fmt::join(args, " "), workingDirectory, node.host, node.vmId);
  auto connection = getClient();
  if (!connection) {
    log::Warnf("Failed to connect to {}: {}", node.host, connection.error().message());
    return fail(connection.error().wrap("failed to connect"));
  }
  std::string text = buildFullCommand(program, args, workingDirectory);
  auto out = (*connection)->Run(ctx, text, SSHConnection::Capture::Yes);
  closeQuietly(**connection);
  if (!out) {
    log::Errorf("Error while executing command {} on {}: {}", text, node.host,
                out.error().message());
    const Error& err = out.error();
    if (err.message().starts_with("failed to create session"))
      return fail(
          Error::withCause("failed to create SSH session: " +
                               err.message().substr(sizeof("failed to create session: ") - 1),
                           err));
    return fail(err.wrap("command execution failed"));
  }
  if (out->exitStatus != 0)
    log::Debug("Command returned exit code {} for command {} on {}", out->exitStatus, text,
               node.host);
  return std::move(*out);
}

Result<std::unique_ptr<DownloadStream>> SSHCommunicator::DownloadFile(
    const Context& ctx, const std::string& sourcePath) {
  log::Debug("SSH: Downloading file {} from {} (vmId: {})", sourcePath, config_.node.host,
             config_.node.vmId);
  auto connection = getClient();
  if (!connection) return fail(connection.error().wrap("failed to connect"));
  // The path passes through the node's shell, so it is quoted for that system first.
  auto stream = (*connection)->ScpDownload(ctx, quoteScpPath(sourcePath, config_.os));
  if (!stream) {
    // Without a stream nobody else would close the connection, so it is done here. On success it
    // must stay open, and ownership moves into the returned stream.
    closeQuietly(**connection);
    return fail(stream.error());
  }
  return std::unique_ptr<DownloadStream>(
      std::make_unique<OwningStream>(std::move(*connection), std::move(*stream)));
}

Result<void> SSHCommunicator::UploadFile(const Context& ctx, std::string_view content,
                                         const std::string& destinationPath, uint32_t permissions) {
  log::Debug("SSH: Uploading file to {} on {} (vmId: {})", destinationPath, config_.node.host,
             config_.node.vmId);
  auto dialed = getClient();
  if (!dialed) return fail(dialed.error().wrap("failed to connect"));
  std::unique_ptr<SSHConnection> connection = std::move(*dialed);
  // The steps run inside a lambda so that each early return still reaches the single close below
  // it.
  auto result = [&]() -> Result<void> {
    std::string dir = directoryOf(destinationPath, config_.os);
    // The current directory and the root exist already, so the extra command is skipped for them.
    if (dir != "." && dir != "/") {
      // Output is captured so that the error can quote what the node wrote to stderr.
      auto made = connection->Run(ctx, makeDirectoryCommand(dir), SSHConnection::Capture::Yes);
      if (!made) return fail(made.error().wrap(fmt::format("failed to create directory {}", dir)));
      if (made->exitStatus != 0)
        return fail(Error(fmt::format("failed to create directory {}: Process exited with status "
                                      "{}: {}",
                                      dir, made->exitStatus, made->stderrText),
                          ErrorKind::Io));
    }
    // Created with the requested bits (0644 when none are given), so the file is never readable
    // by more users than meant, not even for a moment.
    uint32_t mode = (config_.os == NodeOS::Linux && permissions != 0) ? (permissions & 0777) : 0644;
    // The quoted full path is the target of the remote command, while the bare file name goes
    // separately, without quoting.
    auto copied = connection->ScpUpload(ctx, content, quoteScpPath(destinationPath, config_.os),
                                        baseNameOf(destinationPath, config_.os), mode);
    if (!copied) return fail(copied.error().wrap("failed to upload file via SCP"));
    // Runs only after a successful copy, on the same connection. It returns nothing, so trouble in
    // this step can't turn a finished upload into a failure.
    afterUpload(*connection, ctx, destinationPath, permissions);
    return {};
  }();
  closeQuietly(*connection);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Linux

Result<std::unique_ptr<LinuxSSHCommunicator>> LinuxSSHCommunicator::New(SSHNode node,
                                                                        SSHOptions options) {
  // Copied out first, because the options are moved away in the next statement.
  SSHDialFunc dial = options.getClientFunc;
  auto config = BREVIK_TRY(setupSSHConnection(std::move(node), NodeOS::Linux, std::move(options)));
  std::unique_ptr<LinuxSSHCommunicator> comm(
      new LinuxSSHCommunicator(std::move(config), std::move(dial)));
  // The communicator is discarded if the probe fails, so callers never receive one that hasn't
  // reached its node.
  BREVIK_CHECK_WRAP(comm->testConnection(), "failed to establish SSH connection");
  log::Infof("SSH connection established to {}:{}", comm->config_.node.host,
             comm->config_.node.auth.Port);
  return comm;
}

std::string LinuxSSHCommunicator::buildFullCommand(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::string& workingDirectory) const {
  return buildLinuxCommand(program, args, workingDirectory);
}

// With -p, missing parents are created and an existing directory counts as success, so repeated
// uploads to one folder work.
std::string LinuxSSHCommunicator::makeDirectoryCommand(const std::string& directory) const {
  return "mkdir -p " + escapePathForLinux(directory);
}

void LinuxSSHCommunicator::afterUpload(SSHConnection& connection, const Context& ctx,
                                       const std::string& path, uint32_t permissions) {
  // 0 means the caller asked for no particular permissions, and the file keeps the mode it was
  // created with.
  if (permissions == 0) return;
  // Printed in octal, as chmod expects: 0640, which is 416 in decimal, becomes "640". Setting the
  // mode again matters because the node's umask may have removed bits when the file was created.
  std::string text = fmt::format("chmod {:o} {}", permissions, escapePathForLinux(path));
  auto out = connection.Run(ctx, text, SSHConnection::Capture::Yes);
  if (!out)
    log::Warnf("Failed to set permissions on {}: {}", path, out.error().message());
  else if (out->exitStatus != 0)
    log::Warnf("Failed to set permissions on {}: Process exited with status {}", path,
               out->exitStatus);
}

Result<int32_t> LinuxSSHCommunicator::RemoveFiles(const Context& ctx,
                                                  const std::vector<std::string>& paths) {
  // With nothing to remove, success is reported without connecting.
  if (paths.empty()) return 0;
  std::vector<std::string> args{"-f"};
  args.insert(args.end(), paths.begin(), paths.end());
  // Thanks to -f, files that are already gone don't cause a non-zero status. The paths are quoted
  // when the command is built, so wildcards are taken literally.
  return ExecuteCommand(ctx, "rm", args, "");
}

Result<bool> LinuxSSHCommunicator::CheckFileExists(const Context& ctx, const std::string& path) {
  // True for regular files, not for directories. Any non-zero status reads as "does not exist",
  // but a failure to connect or run is passed on as an error.
  auto status = BREVIK_TRY(ExecuteCommand(ctx, "test", {"-f", path}, ""));
  return status == 0;
}

// ---------------------------------------------------------------------------------------------
// Windows

Result<std::unique_ptr<WindowsSSHCommunicator>> WindowsSSHCommunicator::New(SSHNode node,
                                                                            SSHOptions options) {
  SSHDialFunc dial = options.getClientFunc;
  auto config =
      BREVIK_TRY(setupSSHConnection(std::move(node), NodeOS::Windows, std::move(options)));
  std::unique_ptr<WindowsSSHCommunicator> comm(
      new WindowsSSHCommunicator(std::move(config), std::move(dial)));
  BREVIK_CHECK_WRAP(comm->testConnection(), "failed to establish SSH connection");
  log::Infof("SSH connection established to {}:{}", comm->config_.node.host,
             comm->config_.node.auth.Port);
  return comm;
}

// The working directory has no effect on Windows: relative paths resolve against the folder in
// which the SSH session starts.
std::string WindowsSSHCommunicator::buildFullCommand(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::string&) const {
  return buildWindowsCommand(program, args);
}

std::string WindowsSSHCommunicator::makeDirectoryCommand(const std::string& directory) const {
  std::string dir = escapeWindowsPathForPowerShell(directory);
  // Doubled braces are fmt's escape for literal ones, and {0} inserts the same path twice. The
  // Test-Path check leaves an existing directory alone.
  return fmt::format(
      "powershell -Command \"if (-not (Test-Path '{0}')) {{ New-Item -ItemType Directory -Path "
      "'{0}' -Force | Out-Null }}\"",
      dir);
}

Result<int32_t> WindowsSSHCommunicator::RemoveFiles(const Context& ctx,
                                                    const std::vector<std::string>& paths) {
  if (paths.empty()) return 0;
  std::string list;
  for (const auto& path : paths) {
    // Builds a PowerShell list such as 'a.log','b.log', so that one command, and one connection,
    // removes all the paths.
    if (!list.empty()) list += ",";
    list += "'" + escapeWindowsPathForPowerShell(path) + "'";
  }
  return runCommandText(
      ctx, fmt::format("powershell -Command \"Remove-Item -Path {} -Force -ErrorAction "
                       "SilentlyContinue\"",
                       list));
}

Result<bool> WindowsSSHCommunicator::CheckFileExists(const Context& ctx, const std::string& path) {
  // The script turns the answer into an exit status, 0 for present and 1 for absent, so no output
  // has to be parsed. Unlike the Linux check, Test-Path is also true for a directory.
  auto status = BREVIK_TRY(runCommandText(
      ctx, fmt::format("powershell -Command \"if (Test-Path '{}') {{ exit 0 }} else {{ exit 1 }}\"",
                       escapeWindowsPathForPowerShell(path))));
  return status == 0;
}

CommunicatorDialer NewSSHDialer(SSHOptions options) {
  // The options are held by value and copied for each dial, so one dialer can serve many nodes and
  // outlive the scope that made it.
  return [options = std::move(options)](
             const Node& node, const SSHAuth& auth) -> Result<std::unique_ptr<NodeCommunicator>> {
    // Filled by position: address, host name, id, credentials. The first three are all strings, so
    // a swapped order would still compile.
    SSHNode target{node.address, node.hostName, node.id, auth};
    if (node.windows) {
      auto c = NewWindowsSSHCommunicator(std::move(target), options);
      if (!c) return fail(c.error());
      // The result holds a pointer to the concrete class, so it is unwrapped and converted to the
      // interface pointer that the dialer promises.
      return std::unique_ptr<NodeCommunicator>(std::move(*c));
    }
    auto c = NewLinuxSSHCommunicator(std::move(target), options);
    if (!c) return fail(c.error());
    return std::unique_ptr<NodeCommunicator>(std::move(*c));
  };
}

}  // namespace brevik::bundle
