// Test helpers: a supervisor-sim process in a temporary directory, and running commands
// (kubectl) with their output captured. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Base64 decoding for checking Secrets and automation answers (stops at padding).
inline std::string unbase64(const std::string& in) {
  static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto p = a.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "simtest-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CommandResult {
  int exitCode = -1;  // -1: killed after the timeout
  std::string out;
  std::string err;
};

// Runs argv with stdout/stderr captured; killed after `timeout`.
// `whileRunning`, when given, is called on a thread of its own with the child's process id as
// soon as the child exists (to signal it, or to watch what it does); it must end by itself, and
// is waited for before run returns.
inline CommandResult run(const std::vector<std::string>& argv, const fs::path& workDir,
                         const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::function<void(pid_t)>& whileRunning = {}) {
  static std::atomic<int> counter{0};
  int n = ++counter;
  fs::path outPath = workDir / ("cmd-" + std::to_string(n) + ".out");
  fs::path errPath = workDir / ("cmd-" + std::to_string(n) + ".err");
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& kv : env) putenv(strdup(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  std::thread watcher;
  if (whileRunning) watcher = std::thread(whileRunning, pid);
  CommandResult r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (watcher.joinable()) watcher.join();
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

enum class Controllers { Off, On };

// The reference Cluster API CustomResourceDefinitions: $CLUSTER_API_CRDS, by default the shared
// folder next to the repository. Empty when they are not there.
inline fs::path clusterApiCrds() {
  const char* env = std::getenv("CLUSTER_API_CRDS");
  fs::path p = env && *env ? fs::path(env)
                           : fs::path(TESTS_SOURCE_DIR) / ".." / ".." / "shared" / "crds" /
                                 "cluster-api";
  return fs::is_directory(p) || fs::is_regular_file(p) ? p.lexically_normal() : fs::path();
}

// The simulator's own definitions of the platform kinds.
inline fs::path platformCrds() {
  return (fs::path(TESTS_SOURCE_DIR) / ".." / "tools" / "supervisor-sim" / "crds").lexically_normal();
}

// --crds arguments for every simulator of the tests: the reference definitions when present
// (without them the simulator serves its built-in, schema-less ones) and the platform's.
inline std::vector<std::string> crdArgs() {
  std::vector<std::string> out;
  if (auto capi = clusterApiCrds(); !capi.empty()) out = {"--crds", capi.string()};
  if (fs::is_directory(platformCrds())) {
    out.push_back("--crds");
    out.push_back(platformCrds().string());
  }
  return out;
}

// A running supervisor-sim, by default without controllers (a bare API server); SIGTERM and
// reaped on destruction.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> extraArgs = {},
                      Controllers controllers = Controllers::Off) {
    dir_ = tmp_.path() / "sim";
    std::vector<std::string> argv = {SIM_BIN, "--dir", dir_.string()};
    if (controllers == Controllers::Off) argv.push_back("--no-controllers");
    for (auto& a : crdArgs()) argv.push_back(a);
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    start_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    // Loading the definitions takes a few seconds under the sanitizers on a busy machine.
    for (int i = 0; i < 6000 && !fs::exists(dir_ / "ready"); ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    startup_ = std::chrono::steady_clock::now() - start_;
  }
  ~SimProcess() { stop(); }

  // Exit status after SIGTERM (-1 when it had to be killed).
  int stop() {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitStatus_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = -1;
    return exitStatus_;
  }

  bool ready() const { return pid_ > 0 && fs::exists(dir_ / "ready"); }
  const fs::path& dir() const { return dir_; }
  const fs::path& work() const { return tmp_.path(); }
  std::chrono::steady_clock::duration startup() const { return startup_; }
  std::string url() const {
    std::string u = readFile(dir_ / "ready");
    while (!u.empty() && u.back() == '\n') u.pop_back();
    return u;
  }

  // kubectl with this simulator's kubeconfig, its own cache and HOME.
  CommandResult kubectl(std::vector<std::string> args,
                        const std::string& kubeconfig = "kubeconfig") {
    std::vector<std::string> argv = {"kubectl", "--kubeconfig", (dir_ / kubeconfig).string(),
                                     "--cache-dir", (tmp_.path() / "cache").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::create_directories(tmp_.path() / "home");
    return run(argv, tmp_.path(), {"HOME=" + (tmp_.path() / "home").string()});
  }

  // The request log's lines.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_ / "requests.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  TempDir tmp_;
  fs::path dir_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration startup_{};
};

}  // namespace simtest
