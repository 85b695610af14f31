#include "util/signal_cleanup.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace brevik::signal_cleanup {
namespace {

constexpr size_t kSlots = 16;
constexpr size_t kPathMax = 4096;

// Plain zero-initialised storage: nothing runs at start-up and no page is touched before use.
constinit std::atomic<bool> gClaimed[kSlots] = {};  // owned by a Tracked
constinit std::atomic<bool> gActive[kSlots] = {};   // path is complete and may be unlinked
constinit char gPaths[kSlots][kPathMax] = {};
// Children: the pid, negated when the child leads its own process group; 0 for a free slot.
constinit std::atomic<pid_t> gChildren[kSlots] = {};
// A status line is on standard error (setStatusLineShown).
constinit std::atomic<bool> gStatusLine = false;
struct sigaction gOldInt, gOldTerm;
std::once_flag gInstalled;

// Hands the signal to every tracked child and reaps them, killing those still running after two
// seconds and whatever is left in their process groups.
void stopChildren(int sig) {
  bool any = false;
  for (size_t i = 0; i < kSlots; ++i) {
    if (pid_t target = gChildren[i].load(std::memory_order_acquire); target != 0) {
      ::kill(target, sig);
      any = true;
    }
  }
  if (!any) return;
  const struct timespec tick { 0, 20 * 1000 * 1000 };
  for (int round = 0; round <= 100; ++round) {
    bool running = false;
    for (size_t i = 0; i < kSlots; ++i) {
      pid_t target = gChildren[i].load(std::memory_order_acquire);
      if (target == 0) continue;
      const pid_t pid = target < 0 ? -target : target;
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (round == 100) {
          ::kill(target, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        } else {
          running = true;
          continue;
        }
      }
      // The leader has ended; what it left behind in its group (a background job that ignores
      // the signal) goes too.
      if (target < 0) ::kill(target, SIGKILL);
      gChildren[i].store(0, std::memory_order_release);
    }
    if (!running) return;
    ::nanosleep(&tick, nullptr);
  }
}

extern "C" void onSignal(int sig) {
  if (gStatusLine.exchange(false)) {
    static constexpr char kErase[] = "\r\x1b[2K";
    (void)!::write(STDERR_FILENO, kErase, sizeof kErase - 1);
  }
  stopChildren(sig);
  for (size_t i = 0; i < kSlots; ++i) {
    if (gActive[i].load(std::memory_order_acquire)) ::unlink(gPaths[i]);
  }
  const struct sigaction& old = sig == SIGINT ? gOldInt : gOldTerm;
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && !(old.sa_flags & SA_SIGINFO)) {
    old.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, nullptr, &gOldInt);
  ::sigaction(SIGTERM, nullptr, &gOldTerm);
  // A signal the process ignores (a background job's SIGINT) stays ignored.
  if (gOldInt.sa_handler != SIG_IGN) ::sigaction(SIGINT, &sa, nullptr);
  if (gOldTerm.sa_handler != SIG_IGN) ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

Tracked::Tracked(const std::string& path) {
  if (path.empty() || path.size() >= kPathMax) return;
  std::call_once(gInstalled, install);
  for (size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!gClaimed[i].compare_exchange_strong(expected, true)) continue;
    std::memcpy(gPaths[i], path.c_str(), path.size() + 1);
    gActive[i].store(true, std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

Tracked::~Tracked() {
  release();
}

Tracked& Tracked::operator=(Tracked&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void Tracked::release() {
  if (slot_ < 0) return;
  gActive[size_t(slot_)].store(false, std::memory_order_release);
  gClaimed[size_t(slot_)].store(false, std::memory_order_release);
  slot_ = -1;
}

TrackedChild::TrackedChild(pid_t pid, bool ownGroup) {
  std::call_once(gInstalled, install);
  for (size_t i = 0; i < kSlots; ++i) {
    pid_t expected = 0;
    if (gChildren[i].compare_exchange_strong(expected, ownGroup ? -pid : pid)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

TrackedChild::~TrackedChild() {
  release();
}

void TrackedChild::release() {
  if (slot_ < 0) return;
  gChildren[size_t(slot_)].store(0, std::memory_order_release);
  slot_ = -1;
}

void setStatusLineShown(bool shown) {
  if (shown) std::call_once(gInstalled, install);
  gStatusLine.store(shown, std::memory_order_release);
}

}  // namespace brevik::signal_cleanup
