/*
 * Checks shellQuote twice over: against exact expected words, and by letting a real shell read the
 * quoted text back.
 */
#include "util/shell.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brevik::text {
namespace {

TEST(ShellQuote, MakesOneWordOfAnyText) {
  struct Case {
    std::string in, want;
  };
  // Nothing can be escaped inside single quotes, so an apostrophe closes them, appears in double
  // quotes, and opens them again: it's becomes 'it', "'" and 's' joined.
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"$(rm -rf /) `x` \"q\" \\ *", "'$(rm -rf /) `x` \"q\" \\ *'"},
      {"two\nlines", "'two\nlines'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
}

// What a shell makes of the quoted word is the text itself.
TEST(ShellQuote, TheShellReadsBackTheText) {
  for (std::string text : {"it's", "a b", "$HOME", "'\"'", "\\n", "-n"}) {
    // printf %s adds no newline and does not treat "-n" or a backslash as special, so the output
    // is exactly the word the shell saw.
    std::string cmd = "printf %s " + shellQuote(text);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << text;
    EXPECT_EQ(got, text);
  }
}

}  // namespace
}  // namespace brevik::text
