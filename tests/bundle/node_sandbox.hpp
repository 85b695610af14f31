// Test nodes: one real OpenSSH sshd per node on its own loopback address, port 22, each in its
// own mount and PID namespaces (node_sandbox.sh). The node sees a private /run, /tmp and /home,
// an overlay over /etc and /var/log, and copies of /etc/passwd, /etc/shadow and /etc/group that
// hold the node user with the given password; its host key is made for the run. Nothing outside
// the namespaces changes. All of it lives in memory mounts of the namespace, so when the node's
// process tree ends — stop(), the destructor, or the test process dying by any signal (the
// sandbox is bound to it with PR_SET_PDEATHSIG) — every process and folder is gone.
//
// Needs root, unshare, sshd, ssh-keygen and openssl; otherwise start() fails and
// NodeSandbox::unavailable() says why, for GTEST_SKIP:
//
//   if (auto why = sandbox::NodeSandbox::unavailable()) GTEST_SKIP() << *why;
//   auto node = sandbox::NodeSandbox::start({.password = "pw-1"});   // first free 127.0.0.N
//   ASSERT_TRUE(node) << node.error().message();
//   (*node)->writeFile("/tmp/big.log", data, 0644);                  // owned by the node user
//   LinuxSSHCommunicator::New({.host = (*node)->address(), ...});
//   (*node)->stopSshd();                                              // the port now refuses
//
// A node's files are reachable from the test through hostPath() (/proc/<pid>/root/...), which
// only root can follow. Header-only, so any test folder can use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/error.hpp"

#ifndef TESTS_SOURCE_DIR
#error "node_sandbox.hpp needs TESTS_SOURCE_DIR (the tests/ folder of the source tree)"
#endif

namespace brevik::sandbox {

class NodeSandbox {
 public:
  struct Options {
    // "" takes the first loopback address 127.0.0.N (N >= 2) whose port 22 is free.
    std::string address;
    std::string user = "orvane-system-user";
    std::string password;
  };

  // Why sandboxes cannot run here, or nullopt when they can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "node sandboxes need root (mount namespaces, sshd on port 22)";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/unshare", "/usr/bin/ssh-keygen"}) {
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    }
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) return "openssl is not installed";
    return std::nullopt;
  }

  // Starts the node and returns once its sshd accepts connections (at most 15 seconds).
  static Result<std::unique_ptr<NodeSandbox>> start(Options options) {
    if (auto why = unavailable()) return fail(*why);
    if (options.password.empty()) return fail("a node sandbox needs a password");
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string address = options.address;
      if (address.empty()) {
        auto free = firstFreeAddress();
        if (!free) return fail(free.error());
        address = *free;
      }
      auto node = std::unique_ptr<NodeSandbox>(new NodeSandbox(address, options.user));
      auto started = node->launch(options.password);
      if (started) return node;
      // Another sandbox may have taken the address between the check and sshd's bind.
      if (!options.address.empty() || attempt == 4) return fail(started.error());
    }
    return fail("no node sandbox started");
  }

  ~NodeSandbox() { stop(); }
  NodeSandbox(const NodeSandbox&) = delete;
  NodeSandbox& operator=(const NodeSandbox&) = delete;

  const std::string& address() const { return address_; }
  // The node's first process, as the host sees it (what a management server's guest operations
  // need to reach the node).
  pid_t pid() const { return pid_; }
  int port() const { return 22; }
  const std::string& user() const { return user_; }

  // The path under which the test reaches `nodePath` of this node.
  std::string hostPath(std::string_view nodePath) const {
    return "/proc/" + std::to_string(pid_) + "/root" + std::string(nodePath);
  }

  // Writes a file on the node, owned by the node user unless `ownedByRoot`; missing parent
  // folders are made, with the same owner.
  Result<void> writeFile(const std::string& nodePath, std::string_view content, mode_t mode,
                         bool ownedByRoot = false) {
    std::filesystem::path host = hostPath(nodePath);
    std::vector<std::filesystem::path> made;  // folders this call creates, innermost first
    for (auto dir = host.parent_path(); !std::filesystem::exists(dir); dir = dir.parent_path())
      made.push_back(dir);
    std::error_code ec;
    std::filesystem::create_directories(host.parent_path(), ec);
    if (ec) return fail("creating " + host.parent_path().string() + ": " + ec.message());
    if (!ownedByRoot) {
      auto id = userId();
      if (!id) return fail(id.error());
      for (const auto& dir : made)
        if (::chown(dir.c_str(), *id, *id) != 0) return fail("chown " + dir.string());
    }
    {
      std::ofstream out(host, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) return fail("writing " + host.string());
    }
    if (::chmod(host.c_str(), mode) != 0) return fail("chmod " + host.string());
    if (!ownedByRoot) {
      auto id = userId();
      if (!id) return fail(id.error());
      if (::chown(host.c_str(), *id, *id) != 0) return fail("chown " + host.string());
    }
    return {};
  }

  // Adds an OpenSSH public key line to the node user's authorized_keys.
  Result<void> authorizeKey(const std::string& publicKeyLine) {
    std::string dir = "/home/" + user_ + "/.ssh";
    auto id = userId();
    if (!id) return fail(id.error());
    auto written = writeFile(dir + "/authorized_keys", publicKeyLine + "\n", 0600);
    if (!written) return written;
    std::string hostDir = hostPath(dir);
    if (::chmod(hostDir.c_str(), 0700) != 0 || ::chown(hostDir.c_str(), *id, *id) != 0)
      return fail("preparing " + hostDir);
    return {};
  }

  // The node's host key fingerprint as OpenSSH prints it ("SHA256:...").
  Result<std::string> hostKeyFingerprint() const {
    std::string out =
        run("ssh-keygen -l -E sha256 -f " + hostPath("/run/node-sandbox/ssh_host_ed25519_key.pub"));
    auto start = out.find("SHA256:");
    if (start == std::string::npos) return fail("no fingerprint in: " + out);
    return out.substr(start, out.find(' ', start) - start);
  }

  // Stops the node's sshd; the node's files stay and its port refuses connections.
  void stopSshd() {
    if (pid_ <= 0) return;
    if (pid_t shell = childOf(pid_); shell > 0) ::kill(shell, SIGUSR1);
    for (int i = 0; i < 100 && portOpen(address_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Ends the node: every process of it and every file it had. Idempotent.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // The namespace's processes die after unshare itself: wait until its sshd has let go of the
    // address, so that a node started on it next is not mistaken for this one.
    for (int i = 0; i < 100 && portOpen(address_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // A fresh key pair made by ssh-keygen: the private key in OpenSSH's PEM-style text and the
  // public key line. The temporary folder is removed before returning.
  struct KeyPair {
    std::string privateKey;
    std::string publicKey;
  };
  static Result<KeyPair> generateKeyPair(const std::string& type = "ed25519") {
    char dir[] = "/tmp/node-key-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return fail("mkdtemp failed");
    std::string base = std::string(dir) + "/id";
    std::string out = run("ssh-keygen -q -t " + type + " -N '' -C test-key -f " + base + " 2>&1");
    KeyPair pair{slurp(base), slurp(base + ".pub")};
    std::filesystem::remove_all(dir);
    if (pair.privateKey.empty() || pair.publicKey.empty()) return fail("ssh-keygen: " + out);
    while (!pair.publicKey.empty() && pair.publicKey.back() == '\n') pair.publicKey.pop_back();
    return pair;
  }

  // Whether something accepts TCP connections on address:22.
  static bool portOpen(const std::string& address, int port = 22) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return open;
  }

 private:
  NodeSandbox(std::string address, std::string user)
      : address_(std::move(address)), user_(std::move(user)) {}

  static Result<std::string> firstFreeAddress() {
    for (int n = 2; n < 250; ++n) {
      std::string address = "127.0.0." + std::to_string(n);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail("socket failed");
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(22);
      ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
      bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (free) return address;
    }
    return fail("no free loopback address for a node sandbox");
  }

  Result<void> launch(const std::string& password) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
    std::string script = std::string(TESTS_SOURCE_DIR) + "/bundle/node_sandbox.sh";
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      // The node dies with the test process, whatever ends it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], STDIN_FILENO);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0 && std::getenv("NODE_SANDBOX_VERBOSE") == nullptr) {
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
      }
      ::execl("/usr/bin/unshare", "unshare", "--mount", "--pid", "--fork", "--kill-child",
              "--propagation", "private", script.c_str(), address_.c_str(), user_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    ::close(in[0]);
    std::string line = password + "\n";
    ssize_t written = ::write(in[1], line.data(), line.size());
    ::close(in[1]);
    if (written != static_cast<ssize_t>(line.size())) {
      stop();
      return fail("could not hand the password to the node sandbox");
    }
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return fail("node sandbox on " + address_ + " ended while starting (status " +
                    std::to_string(status) + "); NODE_SANDBOX_VERBOSE=1 shows its output");
      }
      // Ready once this node's sshd answers: its host key exists and the port accepts.
      if (std::filesystem::exists(hostPath("/run/node-sandbox/ssh_host_ed25519_key.pub")) &&
          portOpen(address_)) {
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    return fail("sshd of the node sandbox on " + address_ + " did not start within 15 seconds");
  }

  Result<uid_t> userId() const {
    std::ifstream in(hostPath("/etc/passwd"));
    std::string line;
    std::string prefix = user_ + ":x:";
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0)
        return static_cast<uid_t>(std::stoul(line.substr(prefix.size())));
    }
    return fail("the node user is missing from the node's /etc/passwd");
  }

  static pid_t childOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return -1;
  }

  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string address_;
  std::string user_;
  pid_t pid_ = -1;
};

}  // namespace brevik::sandbox
