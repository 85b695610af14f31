// Guest operations: the registered VMs (each a node sandbox, named by the host PID of a process
// in the node's namespaces), the file manager with its single-use transfer URLs, and the process
// manager with the table of started programs. The work inside a node is the node executor's
// (node_exec.hpp); session and privilege checks are the caller's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault.hpp"
#include "node_exec.hpp"

namespace mgmtsim {

struct GuestAuth {
  std::string username;
  std::string password;  // secret: handed to the node's helper only
};

struct ProgramSpec {
  std::string programPath;
  std::string arguments;
  std::string workingDirectory;
  std::vector<std::string> envVariables;
};

// One announced transfer: the id in its URL names it.
struct Transfer {
  std::string id;
  std::string vm;
  pid_t nodePid = 0;
  std::string owner;      // the session user that asked for it
  std::string guestUser;  // whose rights the transfer has in the guest
  std::string path;
  bool upload = false;
  unsigned mode = 0644;
  int64_t size = 0;
  bool overwrite = false;
  std::chrono::steady_clock::time_point expires;
};

class GuestService {
 public:
  // `helperExe`: the executable started as the node helper (this program).
  explicit GuestService(std::string helperExe,
                        std::chrono::seconds transferLifetime = std::chrono::minutes(5));
  ~GuestService();

  // Registers (or moves) a VM; the PID must be a live process.
  Reply<void> addVm(const std::string& id, pid_t pid);
  bool vmExists(const std::string& id) const;

  Reply<std::string> initiateUpload(const std::string& owner, const std::string& vm,
                                    const GuestAuth& auth, const std::string& path,
                                    std::optional<unsigned> mode, int64_t size, bool overwrite);
  Reply<Json> initiateDownload(const std::string& owner, const std::string& vm,
                               const GuestAuth& auth, const std::string& path);
  Reply<void> moveFile(const std::string& vm, const GuestAuth& auth, const std::string& src,
                       const std::string& dst, bool overwrite);
  Reply<void> deleteFile(const std::string& vm, const GuestAuth& auth, const std::string& path);
  Reply<int64_t> startProgram(const std::string& vm, const GuestAuth& auth,
                              const ProgramSpec& spec);
  Reply<Json> listProcesses(const std::string& vm, const GuestAuth& auth,
                            const std::vector<int64_t>& pids);

  // The transfer `id` if it is live and `user` asked for it; NotFound otherwise.
  Reply<Transfer> findTransfer(const std::string& id, const std::string& user);
  // Takes the transfer out (a URL is good for one transfer).
  void consumeTransfer(const std::string& id);
  // Starts the helper that writes an upload: the caller feeds it exactly `t.size` bytes.
  Reply<std::unique_ptr<NodeHelper>> beginUpload(const Transfer& t);
  // Starts the helper that reads a download; the file's size comes with it.
  Reply<std::pair<std::unique_ptr<NodeHelper>, int64_t>> beginDownload(const Transfer& t);

  // Kills every started program and reaps its helper; stops the watcher. Idempotent.
  void shutdown();

  // VMs, live transfers and started programs (no credentials).
  Json describe() const;

 private:
  struct Process {
    int64_t pid = 0;                      // the number clients see
    pid_t hostPid = 0;                    // the program's process (and session) as the host sees it
    std::unique_ptr<NodeHelper> monitor;  // reports its end; reset once it has
    std::string owner;                    // the guest user
    std::chrono::system_clock::time_point start;
    std::optional<std::chrono::system_clock::time_point> end;
    int exitCode = 0;
  };
  struct Vm {
    pid_t pid = 0;
    int64_t nextPid = 1000;
    std::vector<Process> processes;
  };

  Reply<pid_t> nodeOf(const std::string& vm) const;
  // Runs one helper request to its single answer.
  Reply<Json> run(NodeRequest request);
  std::string newTransfer(Transfer t);
  void watch();  // the watcher thread: ends of started programs
  void wake();

  const std::string helperExe_;
  const std::chrono::seconds transferLifetime_;
  mutable std::mutex mu_;
  std::map<std::string, Vm> vms_;
  std::map<std::string, Transfer> transfers_;
  std::atomic<bool> stopping_{false};
  int wakeFds_[2] = {-1, -1};
  std::thread watcher_;
};

// RFC 3339 in UTC, to the second ("2026-01-02T03:04:05Z").
std::string utcRFC3339(std::chrono::system_clock::time_point when);

}  // namespace mgmtsim
