/*
 * Checks when styling is switched on and what the text helpers return. The colour decision depends
 * on standard output being a terminal, so it runs in a forked child on a pseudo-terminal, which
 * reports through its exit status. The helper tests stay in the test process and force colours on
 * or off with ScopedColors.
 */
#include "output/style.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brevik::output {
namespace {

// Runs `check` in a child whose standard output is a pseudo-terminal; the child's exit status is
// the number of failed expectations.
int onTerminal(int (*check)()) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    // _exit skips the exit handlers and stdio buffers inherited from the test process. 100 cannot
    // be mistaken for a count, as colourDecisions returns at most 8: seven cases and the final
    // check.
    if (slave < 0 || ::dup2(slave, STDOUT_FILENO) < 0) ::_exit(100);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

int colourDecisions() {
  struct Case {
    const char* name;
    const char* value;
    bool want;
  };
  // An empty NO_COLOR counts as unset, and a dumb TERM is recognised in any mix of case.
  const Case cases[] = {
      {nullptr, nullptr, true}, {"NO_COLOR", "1", false},
      {"NO_COLOR", "", true},   {"NIMBRA_CLI_NO_COLOR", "x", false},
      {"TERM", "DUMB", false},  {"TERM", "Dumb", false},
      {"TERM", "xterm", true},
  };
  int failures = 0;
  for (const auto& c : cases) {
    ::unsetenv("NO_COLOR");
    ::unsetenv("NIMBRA_CLI_NO_COLOR");
    ::setenv("TERM", "xterm", 1);
    if (c.name) ::setenv(c.name, c.value, 1);
    if (IsTTYEnabled() != c.want) ++failures;
  }
  // The process-wide decision: NO_COLOR wins on a terminal too.
  ::setenv("NO_COLOR", "yes", 1);
  NewAurora();
  if (Bold("x") != "x" || Underline("u") != "u") ++failures;
  return failures;
}

TEST(Style, ColourDecisionOnATerminal) {
  int failures = onTerminal(&colourDecisions);
  // -1 means the terminal pair could not be set up, which says nothing about the colour code.
  if (failures < 0) GTEST_SKIP() << "no pseudo-terminal available";
  EXPECT_EQ(failures, 0);
}

TEST(Style, TextHelpers) {
  {
    ScopedColors colors(true);
    EXPECT_EQ(Bold("b"), "\x1b[1mb\x1b[0m");
    EXPECT_EQ(Underline("u"), "\x1b[4mu\x1b[0m");
  }
  ScopedColors colors(false);
  EXPECT_EQ(Bold("b"), "b");
  EXPECT_EQ(Rpad("ab", 4), "ab  ");
  EXPECT_EQ(Rpad("abcdef", 4), "abcdef");
  EXPECT_EQ(TrimRightSpace("x \t\u00a0\n"), "x");
  EXPECT_TRUE(BeginsWith("cluster", "clu"));
  EXPECT_FALSE(BeginsWith("cl", "clu"));
}

}  // namespace
}  // namespace brevik::output
