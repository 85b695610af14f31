#include "util/signal_cleanup.hpp"

#include <signal.h>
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
struct sigaction gOldInt, gOldTerm;
std::once_flag gInstalled;

extern "C" void onSignal(int sig) {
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

}  // namespace brevik::signal_cleanup
