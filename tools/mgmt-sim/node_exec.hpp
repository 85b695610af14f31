// The node executor: every guest operation runs in a helper process (this executable started
// again with --node-helper) that joins the node's mount namespace, checks the guest credential
// against the node's own /etc/shadow, takes on the guest user's uid, gid and groups from the
// node's /etc/passwd and /etc/group, and only then touches files or starts the program. The
// simulator itself never opens a node's files.
//
// The request goes to the helper's standard input as one JSON line (the password travels there,
// never on a command line), followed by the file's bytes for an upload. The helper answers on
// its standard output with one JSON line, {"ok": true, ...} or {"fault": {"type", "message"}},
// followed by the file's bytes for a download; a started program's helper stays to write
// {"exit": N, "signal": S} when the program ends.
//
// Helpers die with the simulator (PR_SET_PDEATHSIG), and so do the programs they started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault.hpp"

namespace mgmtsim {

struct NodeRequest {
  std::string op;  // auth, check-upload, stat, write, read, move, delete, start
  pid_t nodePid = 0;
  std::string user;
  std::optional<std::string> password;  // checked against the node's shadow when present
  Json args = Json::object();
};

// One running helper process. Destroying it closes its pipes, kills it if it still runs and
// reaps it.
class NodeHelper {
 public:
  // Starts `exe --node-helper` and hands it the request.
  static Reply<std::unique_ptr<NodeHelper>> spawn(const std::string& exe,
                                                  const NodeRequest& request);
  ~NodeHelper();
  NodeHelper(const NodeHelper&) = delete;
  NodeHelper& operator=(const NodeHelper&) = delete;

  pid_t pid() const { return pid_; }
  int outputFd() const { return out_; }

  // Writes to the helper's input; false when the helper has stopped reading.
  bool write(const char* data, size_t size, std::chrono::milliseconds timeout);
  void closeInput();

  // The next answer line: {"ok": ...} as JSON, a fault line as its Fault. A helper that ends
  // without answering, or takes longer than `timeout`, is a SystemError.
  Reply<Json> answer(std::chrono::milliseconds timeout);
  // Up to `size` bytes of what follows the answer; 0 at the end, -1 on a timeout or error.
  ssize_t read(char* buffer, size_t size, std::chrono::milliseconds timeout);
  // Reads what the helper has written without waiting and returns the complete lines; `ended`
  // is set once the helper has closed its output.
  std::vector<std::string> pollLines(bool& ended);

  // Waits up to `timeout` for the helper to end, then kills it; its wait status.
  int reap(std::chrono::milliseconds timeout);
  // Signals the helper (which takes its started program with it).
  void kill(int signal);

 private:
  NodeHelper(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  std::string buffered_;  // read from the output but not taken yet
  bool reaped_ = false;
  int status_ = 0;
};

// The helper's side: runs the request read from standard input and exits. Called by main()
// when the first argument is --node-helper.
[[noreturn]] void nodeHelperMain();

}  // namespace mgmtsim
