// Helpers of the Kubernetes access tests: files, environment and the supervisor-sim process.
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

#include "support/sim_process.hpp"

namespace kubetest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders and replaces old content. The temporary stream closes at the end
// of its statement, so the text is written before the mode changes; the mode is then exactly
// perms, 0600 by default, whatever the umask.
inline void spit(const fs::path& p, const std::string& text,
                 fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

using simtest::TempDir;

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
  // tells a variable that was unset from one that was set but empty.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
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
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

#ifdef SIM_BIN
// The simulator with its controllers, in namespace ns1.
class Sim {
 public:
  explicit Sim(std::vector<std::string> extra = {})
      : sim_(withNamespace(std::move(extra)), simtest::Controllers::On) {}

  bool ready() const { return sim_.ready(); }
  fs::path kubeconfig() const { return dir() / "kubeconfig"; }
  fs::path tokenKubeconfig() const { return dir() / "token.kubeconfig"; }
  fs::path requestsLog() const { return dir() / "requests.log"; }
  const fs::path& dir() const { return sim_.dir(); }
  const fs::path& tmp() const { return sim_.work(); }

 private:
  // Static because it runs while sim_ is still being constructed. The namespace goes in front of
  // the caller's arguments.
  static std::vector<std::string> withNamespace(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--namespace", "ns1"});
    return extra;
  }
  simtest::SimProcess sim_;
};
#endif

}  // namespace kubetest
