// The node communicator: moves files to and from one cluster node and runs programs on it. The
// collectors work only through this interface, so a transport (SSH, guest operations, a test
// fake) can be substituted without touching them.
//
//   std::unique_ptr<NodeCommunicator> comm = ...;
//   BREVIK_CHECK(comm->UploadFile(ctx, scriptText, "/tmp/collect.sh", 0644));
//   int32_t status = BREVIK_TRY(comm->ExecuteCommand(ctx, "/usr/bin/bash", {"/tmp/x.sh"}, ""));
//   auto stream = BREVIK_TRY(comm->DownloadFile(ctx, "/home/user/result.tar.gz"));
//   uint64_t size = BREVIK_TRY(stream->Size());   // known before the first byte
//   ... stream->Read(buffer) until it returns 0 ...
//   BREVIK_CHECK(stream->Close());
//
// One communicator belongs to one node's worker; it is not shared between threads. Operations
// take the operation's context (values such as "vm_id", and a stop request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/log/log.hpp"
#include "util/error.hpp"

namespace brevik::bundle {

// The exit status reported when no real one was obtained (the program could not be started,
// the connection dropped).
inline constexpr int32_t kNoExitStatus = 255;

// The protocol names a communicator answers with.
inline constexpr std::string_view kProtocolGuestOps = "guestops";
inline constexpr std::string_view kProtocolSSH = "ssh";

// The node user every transport logs in as unless told otherwise.
inline constexpr std::string_view kNodeUser = "orvane-system-user";

// SSH credentials of the cluster's nodes. Password (Linux nodes) and private key (Windows nodes)
// are secrets: no message carries them.
struct SSHAuth {
  int Port = 0;  // 0: the transport's default (22)
  std::string Username;
  std::string PrivateKey;
  std::string Password;
};

// A file being downloaded from a node. The transport reports the file's size before its bytes,
// so a reader can write an archive entry header with the exact size and copy the bytes through
// a small buffer. The stream must be closed (Close) or read to the end; destroying it closes it.
class DownloadStream {
 public:
  virtual ~DownloadStream() = default;
  DownloadStream() = default;
  DownloadStream(const DownloadStream&) = delete;
  DownloadStream& operator=(const DownloadStream&) = delete;

  // The file's size in bytes; waits until the transport has reported it. A failed transfer
  // before the size is known is returned as its error.
  [[nodiscard]] virtual Result<uint64_t> Size() = 0;
  // Up to `buffer.size()` bytes of the file into `buffer`; 0 at the end of the file. A transfer
  // failure is returned as an error (the bytes read so far stay valid).
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // Ends the transfer and releases its connection; returns the connection's close error.
  // Calling it again does nothing.
  [[nodiscard]] virtual Result<void> Close() = 0;
};

// What a command with captured output returned. `exitStatus` is the remote exit status; a
// non-zero status is not an error.
struct CommandOutput {
  std::string stdoutText;
  std::string stderrText;
  int32_t exitStatus = 0;
};

class NodeCommunicator {
 public:
  virtual ~NodeCommunicator() = default;
  NodeCommunicator() = default;
  NodeCommunicator(const NodeCommunicator&) = delete;
  NodeCommunicator& operator=(const NodeCommunicator&) = delete;

  // Writes `content` to `destinationPath` on the node with the permission bits `permissions`
  // (ignored by Windows transports). Failures whose text contains "already exists" are treated
  // by callers as success.
  [[nodiscard]] virtual Result<void> UploadFile(const Context& ctx, std::string_view content,
                                                const std::string& destinationPath,
                                                uint32_t permissions) = 0;
  // Opens `sourcePath` on the node for reading.
  [[nodiscard]] virtual Result<std::unique_ptr<DownloadStream>> DownloadFile(
      const Context& ctx, const std::string& sourcePath) = 0;
  // Runs `program` with `args` (each passed as one word, quoted by the transport) in
  // `workingDirectory` (none when empty). A remote non-zero exit is returned as its status, not
  // as an error; an error means no exit status was obtained (kNoExitStatus).
  [[nodiscard]] virtual Result<int32_t> ExecuteCommand(const Context& ctx,
                                                       const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::string& workingDirectory) = 0;
  // As ExecuteCommand, with standard output and standard error captured. Transports without
  // captured output fail with "not implemented".
  [[nodiscard]] virtual Result<CommandOutput> ExecuteCommandWithOutput(
      const Context& ctx, const std::string& program, const std::vector<std::string>& args,
      const std::string& workingDirectory) = 0;
  // Removes `paths` (missing ones are not an error); an empty list runs nothing and gives 0.
  [[nodiscard]] virtual Result<int32_t> RemoveFiles(const Context& ctx,
                                                    const std::vector<std::string>& paths) = 0;
  // Whether `path` exists on the node as a file.
  [[nodiscard]] virtual Result<bool> CheckFileExists(const Context& ctx,
                                                     const std::string& path) = 0;
  // "guestops" or "ssh".
  virtual std::string_view GetProtocolName() const = 0;
  // Releases a long-lived connection if one is held; nothing to do otherwise.
  [[nodiscard]] virtual Result<void> Close() = 0;
};

}  // namespace brevik::bundle
