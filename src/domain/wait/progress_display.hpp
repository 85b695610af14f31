// What an operator sees while a long operation waits: on a terminal, one status line under the
// operation's own lines, redrawn in place at most twice a second and erased when the operation
// ends; elsewhere (a pipe, a file, colours or cursor movement turned off), one time-stamped line
// whenever the phase, a count or the reason of a False condition changes, at most one every 10
// seconds. In both, a condition that reports a failure is printed once, as a warning, as soon as
// it is seen. The display only reads what the waits fetched anyway: it sends no request.
//
//   wait::StderrTerminal terminal;
//   wait::ProgressDisplay display(wait::displayForStderr(), terminal, clock, printLine);
//   wait::ActiveDisplay active(display);       // the waits of this process report to it
//   ... run the operation ...
//   display.end();                              // the status line is erased
//
// The waits report through activeDisplay(), which is null while no operation is watched.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/duration.hpp"
#include "util/yamljson.hpp"
#include "wait/clock.hpp"
#include "wait/status_info.hpp"
#include "wait/status_line.hpp"

namespace brevik::wait {

// Where the live status line is drawn.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual void write(std::string_view bytes) = 0;
  // The number of columns (80 when unknown).
  virtual size_t width() const = 0;
  // Told when a status line is left on the screen or taken off it.
  virtual void lineShown(bool) {}
};

// Standard error (file descriptor 2); its width from the terminal, else COLUMNS, else 80.
class StderrTerminal final : public Terminal {
 public:
  void write(std::string_view bytes) override;
  size_t width() const override;
  // A line left on standard error is erased by the signal clean-up if SIGINT or SIGTERM ends the
  // process before the display does.
  void lineShown(bool shown) override;
};

// How progress is shown.
enum class Display {
  Live,   // a status line redrawn in place
  Lines,  // time-stamped lines when something changes
};

// Live when standard error is a terminal and colours are allowed (neither NIMBRA_CLI_NO_COLOR nor
// NO_COLOR set, TERM not "dumb"); Lines otherwise.
Display displayForStderr();

// The kinds of line the display prints above the status line.
enum class LineKind { Change, Warning };
// Prints one line (without its line break) above the status line, through the console.
using PrintLine = std::function<void(LineKind, const std::string&)>;

inline constexpr Duration kRedrawInterval = std::chrono::milliseconds(500);
inline constexpr Duration kChangeLineInterval = std::chrono::seconds(10);

// The display of one operation. Safe to use from several threads (the add-on waits report
// concurrently). Lines are printed through `print` with no lock held, so `print` may come back
// through aside().
class ProgressDisplay {
 public:
  ProgressDisplay(Display display, Terminal& terminal, Clock& clock, PrintLine print);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  Display display() const { return display_; }

  // A new phase of the wait, with the time it may take when it has a limit.
  void phase(std::string name, std::optional<Duration> limit = std::nullopt);
  // Objects the waits fetched.
  void observe(const ClusterStatusInfo& snapshot);
  void observeCluster(const Json& cluster);
  void observeControlPlanes(const std::vector<Json>& controlPlanes);
  void observeMachineDeployments(const std::vector<Json>& deployments);
  // Only failures are read from machines and package installs.
  void observeObjects(const std::vector<Json>& objects);
  // Add-on packages: how many are followed, and one more reconciled.
  void packagesFollowed(int64_t total);
  void packageReconciled();

  // Redraws the status line when it is due (elapsed time moves on while a wait sleeps).
  void tick();
  // Runs `print` (console output) with the status line taken away and draws it again after.
  void aside(const std::function<void()>& print);
  // Erases the status line; nothing is drawn or printed afterwards.
  void end();

 private:
  struct Pending {
    std::vector<std::pair<LineKind, std::string>> lines;
  };
  void noteFailures(const Json& object, Pending& out);
  void update(Pending& out);
  void drawLocked(bool force);
  void eraseLocked();
  void emit(Pending& out);
  std::string changeKey() const;

  const Display display_;
  Terminal& terminal_;
  Clock& clock_;
  PrintLine print_;
  const TimePoint start_;

  std::mutex mu_;
  bool ended_ = false;
  std::string phase_;
  std::optional<Duration> limit_;
  TimePoint phaseStart_;
  ProgressFacts facts_;
  std::map<std::string, bool> warned_;  // kind/ns/name/type/reason of printed failures
  // Live: what is on the screen and when it was drawn.
  bool drawn_ = false;
  std::string onScreen_;
  std::optional<TimePoint> lastDraw_;
  // Lines: the change last printed and when.
  std::string printedKey_;
  std::optional<TimePoint> lastChangeLine_;
};

// The display the waits of this process report to, or null.
ProgressDisplay* activeDisplay();

// Makes the display the active one while it lives. With a live display, a thread redraws the
// status line every 100 ms of real time (the display itself keeps the twice-a-second rule).
class ActiveDisplay {
 public:
  explicit ActiveDisplay(ProgressDisplay& display);
  ~ActiveDisplay();
  ActiveDisplay(const ActiveDisplay&) = delete;
  ActiveDisplay& operator=(const ActiveDisplay&) = delete;

 private:
  ProgressDisplay& display_;
  ProgressDisplay* previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread ticker_;
};

}  // namespace brevik::wait
