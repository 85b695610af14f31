/*
 * Turns what the waits report into a live status line or occasional change lines, plus failure
 * warnings that are not repeated. A report takes the mutex, merges its objects into the shared
 * facts, lets update() draw or queue lines in a local Pending, and passes that to emit() once the
 * mutex is free. Terminal writes happen under the mutex, printed lines outside it. ActiveDisplay
 * publishes a display to the process and, in live mode, runs the thread that keeps calling tick().
 * After end(), reports return without effect.
 */
#include "wait/progress_display.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "output/style.hpp"
#include "util/signal_cleanup.hpp"
#include "util/timestamp.hpp"

namespace brevik::wait {
namespace {

// Back to the start of the line and clear it.
constexpr std::string_view kClearLine = "\r\x1b[2K";

std::atomic<ProgressDisplay*> gActive{nullptr};

}  // namespace

void StderrTerminal::write(std::string_view bytes) {
  std::cerr << bytes << std::flush;
}

void StderrTerminal::lineShown(bool shown) {
  signal_cleanup::setStatusLineShown(shown);
}

size_t StderrTerminal::width() const {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long n = std::strtol(columns, &end, 10);
    // The whole value must be a number from 1 to 9999: "120" gives 120 columns, while "120x"
    // leaves text after the digits and falls through to 80.
    if (end != columns && *end == '\0' && n > 0 && n < 10000) return static_cast<size_t>(n);
  }
  return 80;
}

Display displayForStderr() {
  return output::IsTTYEnabledFor(STDERR_FILENO) ? Display::Live : Display::Lines;
}

ProgressDisplay::ProgressDisplay(Display display, Terminal& terminal, Clock& clock, PrintLine print)
    : display_(display),
      terminal_(terminal),
      clock_(clock),
      print_(std::move(print)),
      start_(clock.now()),
      phaseStart_(start_) {}

ProgressDisplay::~ProgressDisplay() {
  end();
}

void ProgressDisplay::phase(std::string name, std::optional<Duration> limit) {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    phase_ = std::move(name);
    limit_ = limit;
    phaseStart_ = clock_.now();
    update(out);
  }
  emit(out);
}

void ProgressDisplay::observe(const ClusterStatusInfo& snapshot) {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    readSnapshot(facts_, snapshot);
    if (snapshot.ClusterObject) noteFailures(*snapshot.ClusterObject, out);
    if (snapshot.KCPObject) noteFailures(*snapshot.KCPObject, out);
    for (const auto& md : snapshot.MDObjects) noteFailures(md, out);
    for (const auto& [key, m] : snapshot.CPMachineObjects) noteFailures(m, out);
    for (const auto& [key, m] : snapshot.WorkerMachineObjects) noteFailures(m, out);
    update(out);
  }
  emit(out);
}

void ProgressDisplay::observeCluster(const Json& cluster) {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    readCluster(facts_, cluster);
    noteFailures(cluster, out);
    update(out);
  }
  emit(out);
}

void ProgressDisplay::observeControlPlanes(const std::vector<Json>& controlPlanes) {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    readControlPlanes(facts_, controlPlanes);
    for (const auto& o : controlPlanes) noteFailures(o, out);
    update(out);
  }
  emit(out);
}

void ProgressDisplay::observeMachineDeployments(const std::vector<Json>& deployments) {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    readMachineDeployments(facts_, deployments);
    for (const auto& o : deployments) noteFailures(o, out);
    update(out);
  }
  emit(out);
}

void ProgressDisplay::observeObjects(const std::vector<Json>& objects) {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (const auto& o : objects) noteFailures(o, out);
    update(out);
  }
  emit(out);
}

void ProgressDisplay::packagesFollowed(int64_t total) {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    facts_.packages = Counts{.ready = 0, .desired = total, .updated = 0};
    update(out);
  }
  emit(out);
}

void ProgressDisplay::packageReconciled() {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_ || !facts_.packages) return;
    ++facts_.packages->ready;
    update(out);
  }
  emit(out);
}

void ProgressDisplay::tick() {
  Pending out;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    update(out);
  }
  emit(out);
}

// The mutex stays held while print runs, so a tick cannot draw in the middle of its output. For
// the same reason print must not call back into this display: the mutex is not recursive.
void ProgressDisplay::aside(const std::function<void()>& print) {
  std::lock_guard lock(mu_);
  const bool wasDrawn = drawn_;
  if (wasDrawn) eraseLocked();
  print();
  if (wasDrawn && !ended_) {
    // The saved text goes out with no clear sequence before it, so print must leave the cursor at
    // the start of an empty line.
    terminal_.write(onScreen_);
    drawn_ = true;
    terminal_.lineShown(true);
  }
}

void ProgressDisplay::end() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  if (drawn_) eraseLocked();
  ended_ = true;
}

void ProgressDisplay::noteFailures(const Json& object, Pending& out) {
  for (const auto& note : conditionNotes(object)) {
    if (!note.failure) continue;
    std::string key =
        note.kind + "/" + note.ns + "/" + note.name + "/" + note.type + "/" + note.reason;
    // The key leaves out the message, so a failure whose wording changes is not warned about
    // again, nor is one that clears and returns. A new reason does give a new warning.
    if (warned_.emplace(std::move(key), true).second) {
      out.lines.emplace_back(LineKind::Warning, failureWarning(note));
    }
  }
}

// Builds the text that decides whether a change line is due. Elapsed time and the condition's
// message are left out, so they cannot trigger one. Phase "init" with control plane 1 of 3, 0
// updated, and nothing else known gives "init|1/3/0|-|-"; the dashes keep a worker count from
// passing for a package count.
std::string ProgressDisplay::changeKey() const {
  std::string key = phase_;
  auto counts = [&](const std::optional<Counts>& c) {
    key += c ? fmt::format("|{}/{}/{}", c->ready, c->desired, c->updated) : "|-";
  };
  counts(facts_.controlPlane);
  counts(facts_.workers);
  counts(facts_.packages);
  if (facts_.newestFalse) key += "|" + facts_.newestFalse->type + "/" + facts_.newestFalse->reason;
  return key;
}

void ProgressDisplay::update(Pending& out) {
  const TimePoint now = clock_.now();
  if (display_ == Display::Live) {
    if (lastDraw_ && now - *lastDraw_ < kRedrawInterval) return;
    LineHeader header{.elapsed = now - start_, .phase = phase_, .left = std::nullopt};
    // Counted from the start of the phase, not of the operation: with a 10-minute limit and 3
    // minutes gone, 7 minutes are left.
    if (limit_) header.left = *limit_ - (now - phaseStart_);
    std::string line = statusLine(header, facts_, terminal_.width());
    if (drawn_ && line == onScreen_) return;
    terminal_.write(std::string(kClearLine) + line);
    onScreen_ = std::move(line);
    drawn_ = true;
    terminal_.lineShown(true);
    lastDraw_ = now;
    return;
  }
  std::string key = changeKey();
  if (key == printedKey_) return;
  // printedKey_ is left alone here, so a change held back still differs at the next report and is
  // printed then if the interval has passed.
  if (lastChangeLine_ && now - *lastChangeLine_ < kChangeLineInterval) return;
  LineHeader header{.elapsed = now - start_, .phase = phase_, .left = std::nullopt};
  out.lines.emplace_back(LineKind::Change, localRFC3339(now) + " " + statusLine(header, facts_, 0));
  printedKey_ = std::move(key);
  lastChangeLine_ = now;
}

// Callers hold mu_. onScreen_ keeps its text so that aside() can put the line back.
void ProgressDisplay::eraseLocked() {
  terminal_.write(kClearLine);
  drawn_ = false;
  terminal_.lineShown(false);
}

// Call with mu_ released: print_ may lead back to aside(), which would otherwise wait for a mutex
// its own thread holds.
void ProgressDisplay::emit(Pending& out) {
  if (!print_) return;
  for (const auto& [kind, line] : out.lines) print_(kind, line);
}

ProgressDisplay* activeDisplay() {
  return gActive.load();
}

// The display must outlive this object, and nested ones must end in reverse order, since each puts
// back the pointer it replaced.
ActiveDisplay::ActiveDisplay(ProgressDisplay& display)
    : display_(display), previous_(gActive.exchange(&display)) {
  if (display.display() != Display::Live) return;
  ticker_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
      // mu_ is free while drawing, so the destructor can set stop_ without waiting for the
      // terminal.
      lock.unlock();
      display_.tick();
      lock.lock();
    }
  });
}

ActiveDisplay::~ActiveDisplay() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  gActive.store(previous_);
}

}  // namespace brevik::wait
