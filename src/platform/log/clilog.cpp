/*
 * Turns short notices into optionally coloured lines and writes each one to a standard stream, a
 * log file or nowhere. Configure picks the level and both sinks and keeps them in one shared
 * state, which debug, info and Fatal read when they are called. Until Configure runs, notices go
 * to the standard streams in colour at level 1. The state has no lock, so configuring must not
 * overlap with logging on another thread.
 */
#include "log/clilog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace brevik::clilog {
namespace {

constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBullet = "• ";
constexpr std::string_view kCross = "✕ ";

// Where notices go: a standard stream, an appended file (fd) or nowhere.
struct Sink {
  enum class Kind { Out, Err, File, Discard } kind = Kind::Out;
  int fd = -1;
};

struct State {
  int level = 1;
  Sink out{Sink::Kind::Out};
  Sink err{Sink::Kind::Err};
  int fileFd = -1;  // owned when a log file is configured
  bool colour = true;
  std::ostream* testOut = nullptr;
  std::ostream* testErr = nullptr;
};

// Built on first use, so a notice logged during another file's static initialisation still finds a
// constructed state.
State& state() {
  static State s;
  return s;
}

void write(const Sink& sink, std::string_view text) {
  State& s = state();
  switch (sink.kind) {
    case Sink::Kind::Discard:
      return;
    case Sink::Kind::Out:
      (s.testOut ? *s.testOut : std::cout) << text << std::flush;
      return;
    case Sink::Kind::Err:
      (s.testErr ? *s.testErr : std::cerr) << text << std::flush;
      return;
    case Sink::Kind::File: {
      size_t off = 0;
      while (off < text.size()) {
        // The kernel may accept only part of the text, so the loop goes on from the offset
        // reached: 10 bytes with 4 accepted leave 6 for the next call.
        ssize_t n = ::write(sink.fd, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
      return;
    }
  }
}

}  // namespace

std::string formatNotice(std::string_view colour, std::string_view indicator,
                         std::string_view message, bool withColour) {
  std::string line;
  if (withColour) {
    line += colour;
    line += indicator;
    line += kReset;
  } else {
    line += indicator;
  }
  line += message;
  line += '\n';
  return line;
}

void Configure(int verbosity, std::string logFile, Quiet quiet) {
  State& s = state();
  if (verbosity >= 5) {
    s.level = 0;
  } else if (verbosity >= 0) {
    s.level = 1;
  } else if (verbosity == -1) {
    s.level = 2;
  } else {
    s.level = 3;
  }
  // Each path below replaces both sinks, so neither keeps the descriptor closed here, and repeated
  // calls do not leak one.
  if (s.fileFd >= 0) {
    ::close(s.fileFd);
    s.fileFd = -1;
  }
  // Quiet wins over a log file, which is then not even opened. Fatal's text is discarded too, but
  // it still exits with status 1.
  if (quiet == Quiet::Yes) {
    s.out = s.err = Sink{Sink::Kind::Discard};
    s.colour = false;
    return;
  }
  if (!logFile.empty()) {
    int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      s.fileFd = fd;
      s.out = s.err = Sink{Sink::Kind::File, fd};
      s.colour = false;
      return;
    }
  }
  s.out = Sink{Sink::Kind::Out};
  s.err = Sink{Sink::Kind::Err};
  s.colour = true;
}

void debug(std::string message) {
  if (state().level == 0)
    write(state().out, formatNotice(kMagenta, kBullet, message, state().colour));
}

void info(std::string message) {
  if (state().level <= 1) write(state().out, formatNotice(kCyan, kBullet, message, state().colour));
}

void Fatal(std::string_view message) {
  write(state().err, formatNotice(kRed, kCross, message, state().colour));
  std::cout.flush();
  std::exit(1);
}

void SetStreamsForTest(std::ostream* out, std::ostream* err) {
  state().testOut = out;
  state().testErr = err;
}

}  // namespace brevik::clilog
