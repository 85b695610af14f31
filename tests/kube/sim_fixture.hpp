// A supervisor-sim process in a temporary directory for the Kubernetes access tests; stopped
// with SIGTERM and reaped on destruction. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kubetest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// is set. The given perms replace the whole mode, and an existing file is overwritten.
inline void spit(const fs::path& p, const std::string& text,
                 fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// Owns one directory and removes it with its contents on destruction. The error_code overload
// keeps a failed removal from throwing out of the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kubetest-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
    path_ = ::mkdtemp(tmpl.data());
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

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // tells an unset variable from one set to an empty string, so the destructor restores either
    // state. The name is kept as a pointer and must outlive the object.
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

#ifdef SIM_BIN
class Sim {
 public:
  explicit Sim(std::vector<std::string> extra = {}) {
    dir_ = tmp_.path() / "sim";
    std::vector<std::string> argv = {SIM_BIN, "--dir", dir_.string(), "--namespace", "ns1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // These pointers refer to the strings in argv, which stay alive until execv replaces the
      // process.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Waits at most 1500 times 10 ms, about 15 seconds, and then returns even without the ready
    // file, so a test has to check ready() itself.
    for (int i = 0; i < 1500 && !fs::exists(dir_ / "ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Sim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // Allows about five seconds after SIGTERM before SIGKILL. The process is reaped here, before
      // tmp_ is destroyed and its directory removed.
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool ready() const { return fs::exists(dir_ / "ready"); }
  fs::path kubeconfig() const { return dir_ / "kubeconfig"; }
  fs::path tokenKubeconfig() const { return dir_ / "token.kubeconfig"; }
  fs::path requestsLog() const { return dir_ / "requests.log"; }
  const fs::path& dir() const { return dir_; }
  const fs::path& tmp() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  fs::path dir_;
  pid_t pid_ = -1;
};
#endif

}  // namespace kubetest
