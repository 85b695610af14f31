// Node communicators over SSH: Linux nodes log in with the cluster's node password, Windows
// nodes with its private key. Every operation opens its own connection (connect timeout 30
// seconds by default) and closes it when done, so a failed operation does not poison the next.
// Files move with the SCP protocol: a download is a stream that reports the file's size before
// its bytes and hands the bytes on as they arrive, so memory stays bounded whatever the size.
//
//   auto comm = BREVIK_TRY(bundle::NewLinuxSSHCommunicator(
//       {.host = "10.0.0.5", .vmHostName = "c1-cp-abc", .vmId = id,
//        .auth = {.Password = info.ClusterSshPassword}}));   // probes the node first
//   int32_t status = BREVIK_TRY(comm->ExecuteCommand(ctx, "bash", {"/tmp/collect.sh"}, "/tmp"));
//
// Host keys are checked against a known-hosts file (OpenSSH's format): a host not yet listed is
// accepted, its key's fingerprint logged and recorded; a host whose key differs from the listed
// one is refused with an error naming the host and both fingerprints (kind Denied). The file is
// SSHOptions::knownHostsPath, by default "known_hosts" in the plug-in's configuration folder
// (defaultKnownHostsPath()).
//
// Paths the communicators put into remote command texts are always quoted for the remote shell.
// The password and the private key never appear in a log line or an error; the key is parsed in
// memory and never written to a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/node/communicator.hpp"
#include "bundle/node/node.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// ---------------------------------------------------------------------------------------------
// The connection seam

// One authenticated SSH connection to a node. The real one is made by dialing; tests substitute
// their own through SSHOptions::getClientFunc to see the command texts a communicator sends.
class SSHConnection {
 public:
  virtual ~SSHConnection() = default;

  // Runs `command` (a remote shell command text) and waits for it. With `capture`, standard
  // output and standard error are returned; otherwise they are read and dropped. A remote
  // non-zero exit is a result, not an error. A channel that cannot be opened fails with
  // "failed to create session: <cause>".
  enum class Capture { No, Yes };
  [[nodiscard]] virtual Result<CommandOutput> Run(const Context& ctx, const std::string& command,
                                                  Capture capture) = 0;
  // Starts an SCP download of `path` and returns once the node has reported the file's size.
  // The stream reads from this connection, which must outlive it.
  // `quotedPath` is the path already quoted for the node's shell. Fails with "failed to create
  // SCP client: <cause>" when no channel opens, "SCP download failed: <cause>" otherwise.
  [[nodiscard]] virtual Result<std::unique_ptr<DownloadStream>> ScpDownload(
      const Context& ctx, const std::string& quotedPath) = 0;
  // Writes `content` to the file at `quotedPath` over SCP, created with file mode `mode`;
  // `fileName` is the name sent in the SCP header (no folder part).
  [[nodiscard]] virtual Result<void> ScpUpload(const Context& ctx, std::string_view content,
                                               const std::string& quotedPath,
                                               const std::string& fileName, uint32_t mode) = 0;
  // Disconnects; returns the disconnect error if any. Calling it again does nothing.
  [[nodiscard]] virtual Result<void> Close() = 0;
};

// The dial step: returns a fresh connection to the node.
using SSHDialFunc = std::function<Result<std::unique_ptr<SSHConnection>>()>;

// ---------------------------------------------------------------------------------------------
// Settings

// The node a communicator talks to.
struct SSHNode {
  std::string host;        // IP address
  std::string vmHostName;  // for messages
  std::string vmId;        // for messages
  SSHAuth auth;            // Port 0 means 22; empty Username means "orvane-system-user"
};

struct SSHOptions {
  // The known-hosts file; "" means defaultKnownHostsPath().
  std::string knownHostsPath;
  // How long connecting (TCP, key exchange, authentication) may take.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // Replaces the dial step when set (tests).
  SSHDialFunc getClientFunc;
};

// "<configuration folder>/known_hosts" (~/.config/nimbra/brevik/known_hosts).
[[nodiscard]] Result<std::string> defaultKnownHostsPath();

enum class NodeOS { Linux, Windows };

// The prepared settings of one node: defaults applied, credentials checked. Fails with "SSH host
// is required", "SSH password is required for Linux node", "SSH private key is required for
// Windows node", or "failed to parse SSH private key for <host name> (vmId: <id>): <cause>".
struct SSHConfig {
  SSHNode node;
  NodeOS os = NodeOS::Linux;
  std::string knownHostsPath;
  std::chrono::milliseconds connectTimeout{};
};
[[nodiscard]] Result<SSHConfig> setupSSHConnection(SSHNode node, NodeOS os, SSHOptions options);

// Whether libssh can parse `privateKey` (unencrypted, PEM or OpenSSH format). The cause never
// quotes the key.
[[nodiscard]] Result<void> checkPrivateKey(const std::string& privateKey);

// Dials the node with libssh: TCP to "<host>:<port>", host key check, password (Linux) or
// public-key (Windows) login. Fails with "failed to dial SSH: <cause>".
[[nodiscard]] Result<std::unique_ptr<SSHConnection>> dialSSH(const SSHConfig& config);

// ---------------------------------------------------------------------------------------------
// Command texts (pure)

// `text` in single quotes for a POSIX shell, each inner ' written as '"'"'.
std::string escapePathForLinux(std::string_view text);
// Every "\" doubled, then every "'" doubled (for a PowerShell single-quoted string).
std::string escapeWindowsPathForPowerShell(std::string_view text);
// "cd '<dir>' && <program> '<arg>' ..." (no "cd" part without a directory).
std::string buildLinuxCommand(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workingDirectory);
// "<program> '<arg>' ..." with each argument escaped for PowerShell; no working directory.
std::string buildWindowsCommand(const std::string& program, const std::vector<std::string>& args);

// The connection probes.
inline constexpr std::string_view kLinuxProbe = "bash --noprofile --norc -c 'echo connection_test'";
inline constexpr std::string_view kWindowsProbe =
    "powershell -Command \"Write-Output 'connection_test'\"";

// ---------------------------------------------------------------------------------------------
// libssh failures

// Where in a connection's life a libssh call failed.
enum class SSHStep { Connect, HostKey, Auth, Channel, Command, Transfer };
// The error kind of a libssh failure at `step` with libssh's text: Timeout for timeouts,
// Unavailable for refused, reset or unreachable connections, Unauthorized for a refused login,
// Denied for a refused host key, NotFound and Forbidden for SCP's "No such file" and
// "Permission denied", Io otherwise.
ErrorKind sshErrorKind(SSHStep step, std::string_view libsshText);

// ---------------------------------------------------------------------------------------------
// The communicators

// What both SSH communicators share: connections, SCP transfers, commands.
class SSHCommunicator : public NodeCommunicator {
 public:
  [[nodiscard]] Result<void> UploadFile(const Context& ctx, std::string_view content,
                                        const std::string& destinationPath,
                                        uint32_t permissions) override;
  [[nodiscard]] Result<std::unique_ptr<DownloadStream>> DownloadFile(
      const Context& ctx, const std::string& sourcePath) override;
  [[nodiscard]] Result<int32_t> ExecuteCommand(const Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& workingDirectory) override;
  [[nodiscard]] Result<CommandOutput> ExecuteCommandWithOutput(
      const Context& ctx, const std::string& program, const std::vector<std::string>& args,
      const std::string& workingDirectory) override;
  std::string_view GetProtocolName() const override { return kProtocolSSH; }
  // Operations hold no connection between calls: nothing to release.
  [[nodiscard]] Result<void> Close() override { return {}; }

  const SSHConfig& config() const { return config_; }

 protected:
  SSHCommunicator(SSHConfig config, SSHDialFunc dial);
  // Connects, opens a session and runs the probe.
  [[nodiscard]] Result<void> testConnection();
  [[nodiscard]] Result<std::unique_ptr<SSHConnection>> getClient();
  // Runs a ready command text; the status as ExecuteCommand returns it.
  [[nodiscard]] Result<int32_t> runCommandText(const Context& ctx, const std::string& text);

  virtual std::string buildFullCommand(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& workingDirectory) const = 0;
  virtual std::string makeDirectoryCommand(const std::string& directory) const = 0;
  virtual std::string_view probeCommand() const = 0;
  // Called after a successful upload (Linux sets the permission bits).
  virtual void afterUpload(SSHConnection& connection, const Context& ctx, const std::string& path,
                           uint32_t permissions) = 0;

  SSHConfig config_;
  SSHDialFunc dial_;
};

class LinuxSSHCommunicator final : public SSHCommunicator {
 public:
  // Prepares the settings and probes the node. On success logs (info) "SSH connection
  // established to <host>:<port>"; a failed probe is "failed to establish SSH connection: ...".
  [[nodiscard]] static Result<std::unique_ptr<LinuxSSHCommunicator>> New(SSHNode node,
                                                                         SSHOptions options = {});

  // "rm -f '<path>' ..."; an empty list runs nothing and gives 0.
  [[nodiscard]] Result<int32_t> RemoveFiles(const Context& ctx,
                                            const std::vector<std::string>& paths) override;
  // "test -f '<path>'": true when it exits 0.
  [[nodiscard]] Result<bool> CheckFileExists(const Context& ctx, const std::string& path) override;

 private:
  using SSHCommunicator::SSHCommunicator;
  std::string buildFullCommand(const std::string& program, const std::vector<std::string>& args,
                               const std::string& workingDirectory) const override;
  std::string makeDirectoryCommand(const std::string& directory) const override;
  std::string_view probeCommand() const override { return kLinuxProbe; }
  void afterUpload(SSHConnection& connection, const Context& ctx, const std::string& path,
                   uint32_t permissions) override;
};

class WindowsSSHCommunicator final : public SSHCommunicator {
 public:
  // As LinuxSSHCommunicator::New, with public-key login and the PowerShell probe.
  [[nodiscard]] static Result<std::unique_ptr<WindowsSSHCommunicator>> New(SSHNode node,
                                                                           SSHOptions options = {});

  [[nodiscard]] Result<int32_t> RemoveFiles(const Context& ctx,
                                            const std::vector<std::string>& paths) override;
  [[nodiscard]] Result<bool> CheckFileExists(const Context& ctx, const std::string& path) override;

 private:
  using SSHCommunicator::SSHCommunicator;
  std::string buildFullCommand(const std::string& program, const std::vector<std::string>& args,
                               const std::string& workingDirectory) const override;
  std::string makeDirectoryCommand(const std::string& directory) const override;
  std::string_view probeCommand() const override { return kWindowsProbe; }
  // Windows keeps its own permissions: nothing to do.
  void afterUpload(SSHConnection&, const Context&, const std::string&, uint32_t) override {}
};

// The same constructors under the names the bundler's worker calls.
[[nodiscard]] inline Result<std::unique_ptr<LinuxSSHCommunicator>> NewLinuxSSHCommunicator(
    SSHNode node, SSHOptions options = {}) {
  return LinuxSSHCommunicator::New(std::move(node), std::move(options));
}
[[nodiscard]] inline Result<std::unique_ptr<WindowsSSHCommunicator>> NewWindowsSSHCommunicator(
    SSHNode node, SSHOptions options = {}) {
  return WindowsSSHCommunicator::New(std::move(node), std::move(options));
}

// The SSH dial step: a probed Windows (private key) or Linux (password) SSH communicator for the
// node's address.
CommunicatorDialer NewSSHDialer(SSHOptions options = {});

}  // namespace brevik::bundle
