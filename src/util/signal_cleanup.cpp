/*
 * Unlinks tracked files when SIGINT or SIGTERM arrives, then passes the signal to the plain
 * handler found at installation or, without one, to the default action. A Tracked claims a slot in
 * a fixed table, copies its path in and marks it active. The handler scans that table without a
 * lock, so it relies on the order of the atomic stores.
 */
#include "util/signal_cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace brevik::signal_cleanup {
namespace {

constexpr size_t kSlots = 16;
constexpr size_t kPathMax = 4096;

struct Slot {
  std::atomic<bool> claimed{false};  // owned by a Tracked
  std::atomic<bool> active{false};   // path is complete and may be unlinked
  char path[kPathMax];
};

std::array<Slot, kSlots> gSlots;
struct sigaction gOldInt, gOldTerm;
std::once_flag gInstalled;

extern "C" void onSignal(int sig) {
  for (auto& s : gSlots) {
    if (s.active.load(std::memory_order_acquire)) ::unlink(s.path);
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
  // A path of 4096 bytes or more is not tracked, since its terminating null must fit too.
  if (path.empty() || path.size() >= kPathMax) return;
  std::call_once(gInstalled, install);
  for (size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!gSlots[i].claimed.compare_exchange_strong(expected, true)) continue;
    std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
    gSlots[i].active.store(true, std::memory_order_release);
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
  // Cleared before claimed, so the slot is already inactive when a new owner starts copying its
  // path.
  gSlots[size_t(slot_)].active.store(false, std::memory_order_release);
  gSlots[size_t(slot_)].claimed.store(false, std::memory_order_release);
  slot_ = -1;
}

}  // namespace brevik::signal_cleanup
