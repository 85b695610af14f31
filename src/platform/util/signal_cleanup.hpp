// Files that must not outlive the process when SIGINT or SIGTERM ends it: temporary kubeconfigs,
// the half-written copy of an atomic write, applied YAML. A tracked path is unlinked by the signal
// handler, which then lets the signal end the process as it would have (or hands it to the handler
// that was installed before).
//
//   signal_cleanup::Tracked guard(path);   // unlinked on SIGINT/SIGTERM while `guard` lives
//
// Async-signal-safe: the handler only reads fixed slots and calls unlink.
#pragma once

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

}  // namespace brevik::signal_cleanup
