// Applying YAML through the external kubectl program.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "access/client.hpp"
#include "kube/klog.hpp"
#include "kube/process.hpp"
#include "util/signal_cleanup.hpp"

namespace brevik::access {
namespace {

// These two values govern Apply, ApplyFile and ApplyFileRecursively alike, through applyUnderPoll.
constexpr Duration kApplyInterval = 5s;
constexpr Duration kApplyTimeout = 30s;

// The temporary file of Apply: removed on every way out unless BREVIK_KEEP_APPLIED_YAML is set.
class AppliedYamlFile {
 public:
  AppliedYamlFile() = default;
  // Copying is disabled because each copy's destructor would try to remove the same path.
  AppliedYamlFile(const AppliedYamlFile&) = delete;
  AppliedYamlFile& operator=(const AppliedYamlFile&) = delete;
  // An empty path means that create() made no file. A file that is already gone (ENOENT) is
  // accepted silently; other removal errors are just logged, since a destructor has no result to
  // return.
  ~AppliedYamlFile() {
    if (path_.empty()) return;
    const char* keep = std::getenv("BREVIK_KEEP_APPLIED_YAML");
    if (keep != nullptr && *keep != '\0') {
      kube::logAt(0, fmt::format("Applied yaml saved at {}", path_));
      return;
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      kube::logAt(0,
                  fmt::format("Unable to remove file {}, Error: {}", path_, std::strerror(errno)));
    }
  }

  // Creates the file and writes the whole content. After a failure the object may still own a
  // partial file, which the destructor handles like a complete one.
  Result<void> create(std::string_view content) {
    std::filesystem::path dir;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
      dir = tmp;
    } else {
      dir = "/tmp";
    }
    std::string tmpl = (dir / "kubeapply-XXXXXX").string();
    // mkstemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    // tmpl stays unchanged for the error text.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());  // 0600
    if (fd < 0) {
      return fail(Error(fmt::format("open {}: {}", tmpl, std::strerror(errno)), ErrorKind::Io)
                      .wrap("unable to create temp file"));
    }
    // Set before the first write, so that a failed write or close still leaves the destructor a
    // path to remove.
    path_ = name.data();
    // Unless the user asked to keep it, an interrupt removes it too.
    const char* keep = std::getenv("BREVIK_KEEP_APPLIED_YAML");
    if (keep == nullptr || *keep == '\0') tracked_ = signal_cleanup::Tracked(path_);
    size_t off = 0;
    // write() may take fewer bytes than asked. With 10000 bytes of content and 4096 taken, off
    // becomes 4096 and the next call asks for the remaining 5904. EINTR repeats the call with off
    // unchanged.
    while (off < content.size()) {
      ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(Error(fmt::format("write {}: {}", path_, std::strerror(err)), ErrorKind::Io)
                        .wrap("unable to write temp file"));
      }
      off += size_t(n);
    }
    // close() can report a delayed write error, so its result is checked before kubectl is given
    // the file.
    if (::close(fd) != 0) {
      return fail(Error(fmt::format("close {}: {}", path_, std::strerror(errno)), ErrorKind::Io)
                      .wrap("unable to write temp file"));
    }
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  signal_cleanup::Tracked tracked_;
};

}  // namespace

// Runs kubectl once and waits for its exit status. Options are added just when they have a value,
// so an empty context or namespace leaves the choice to kubectl.
Result<void> Client::kubectlApply(const std::string& file, std::string_view ns, bool recursive) {
  std::vector<std::string> argv{kubectlProgram_, "apply"};
  // With the default loading rules and several $KUBECONFIG files, kubectl reads the same merged
  // list itself; naming only the first file would hide contexts defined in the others.
  bool mergedList = configLoadingRules_ && kube::kubeconfigEnvPaths().size() > 1;
  if (!kubeConfigPath_.empty() && !mergedList) {
    argv.insert(argv.end(), {"--kubeconfig", kubeConfigPath_});
  }
  if (!currentContext_.empty()) argv.insert(argv.end(), {"--context", currentContext_});
  if (recursive) argv.push_back("--recursive");
  if (!ns.empty()) argv.insert(argv.end(), {"--namespace", std::string(ns)});
  argv.insert(argv.end(), {"-f", file});
  // Standard error is merged into the output so that kubectl's own diagnostics appear in the
  // failure message below.
  auto run = kube::runProcess(argv, {.stderrMode = kube::StderrMode::Merge});
  // This is the case where the process could not be run; a kubectl that ran and refused the input
  // is handled by the exit code check.
  if (!run) return fail(run.error().wrap("kubectl apply failed, output: "));
  if (run->exitCode != 0) {
    return fail(Error(fmt::format("exit status {}", run->exitCode))
                    .wrap(fmt::format("kubectl apply failed, output: {}", run->output)));
  }
  return {};
}

// Each attempt starts kubectl again on the same path, so the file must exist until polling ends.
// The lambda's references are good for that long because the poll runs inside this call.
Result<void> Client::applyUnderPoll(const std::string& file, std::string_view ns, bool recursive) {
  std::function<Result<void>()> once = [&] { return kubectlApply(file, ns, recursive); };
  return pollWithGetter<void>(*poller_, kApplyInterval, kApplyTimeout, once);
}

Result<void> Client::Apply(std::string_view yaml) {
  // Declared before the poll and destroyed after it, which keeps the file in place for repeated
  // attempts.
  AppliedYamlFile tmp;
  BREVIK_CHECK(tmp.create(yaml));
  return applyUnderPoll(tmp.path(), "", false);
}

// The text goes to kubectl's -f unopened, which is why a URL works as well as a path.
Result<void> Client::ApplyFile(const std::string& fileOrUrl) {
  return applyUnderPoll(fileOrUrl, "", false);
}

Result<void> Client::ApplyFileRecursively(const std::string& dir, std::string_view ns) {
  return applyUnderPoll(dir, ns, true);
}

}  // namespace brevik::access
