// Files that must not outlive the process when SIGINT or SIGTERM ends it: temporary kubeconfigs,
// the half-written copy of an atomic write, applied YAML. A tracked path is unlinked by the signal
// handler, which then lets the signal end the process as it would have (or hands it to the handler
// that was installed before).
//
//   signal_cleanup::Tracked guard(path);   // unlinked on SIGINT/SIGTERM while `guard` lives
//
// Child processes must not outlive it either: a tracked child (kubectl applying a cluster) is
// handed the same signal, its process group too when it leads one, and waited for (killed when it
// has not ended within two seconds) before the files go and the signal ends the process.
//
//   signal_cleanup::TrackedChild child(pid, ownGroup);
//
// Async-signal-safe: the handler only reads fixed slots and calls kill, waitpid, nanosleep and
// unlink.
#pragma once

#include <sys/types.h>

#include <string>

namespace brevik::signal_cleanup {

// Tracks `path` for its lifetime (it does not remove the file itself). At most 16 paths are
// tracked at once; beyond that a path is simply not tracked.
class Tracked {
 public:
  Tracked() = default;
  explicit Tracked(const std::string& path);
  ~Tracked();
  Tracked(Tracked&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  Tracked& operator=(Tracked&& other) noexcept;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  // Stops tracking (after the file was renamed or removed).
  void release();

 private:
  int slot_ = -1;
};

// Tracks a running child for its lifetime; release it once the child has been waited for.
class TrackedChild {
 public:
  TrackedChild(pid_t pid, bool ownGroup);
  ~TrackedChild();
  TrackedChild(const TrackedChild&) = delete;
  TrackedChild& operator=(const TrackedChild&) = delete;

  void release();

 private:
  int slot_ = -1;
};

// Whether a status line is drawn on standard error (a terminal) right now. While one is, the
// handler erases it ("\r", then clear the line) before the signal ends the process, so the shell's
// prompt does not land after a half-redrawn line.
void setStatusLineShown(bool shown);

}  // namespace brevik::signal_cleanup
