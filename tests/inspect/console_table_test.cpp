/*
 * Checks a borderless text table that aligns its columns by what a terminal shows rather than by
 * byte count. Width measurement comes first, then the rendering built on it, with and without
 * colour escapes, and finally the colour helpers whose output the cells carry.
 */
#include "inspect/console_table.hpp"

#include <gtest/gtest.h>

#include "output/style.hpp"

namespace brevik::inspect {
namespace {

class ConsoleTableTest : public ::testing::Test {
 protected:
  // Turns colours off for each test; those that need them open a nested ScopedColors, whose end
  // brings this setting back.
  output::ScopedColors noColors_{false};
};

TEST_F(ConsoleTableTest, VisibleWidthCountsCodePointsWithoutEscapes) {
  struct Case {
    std::string_view text;
    size_t want;
  };
  // "├─" takes six bytes but counts as two, and colour escapes around it add nothing.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"├─", 2},
      {"│ └─x", 5},
      {"\x1b[90m├─\x1b[0m", 2},
      {"\x1b[37;1mwc\x1b[0m", 2},
      {"é", 1},
      {"\xff\xfe", 2},  // invalid bytes count one each
      {"\xe2\x94", 2},  // a cut-short sequence
      {"\x1b[", 0},     // an unterminated escape
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visibleWidth(c.text), c.want) << testing::PrintToString(std::string(c.text));
  }
}

TEST_F(ConsoleTableTest, AlignsColumnsWithoutBordersOrTrailingBlanks) {
  ConsoleTable t({"NAME", "READY", "MESSAGE"});
  t.append({"Cluster/wc", "True", ""});
  t.append({"├─Machine/m-1", "False", "two  blanks kept"});
  t.append({"└─x"});
  // The widest first cell, "├─Machine/m-1", shows 13 characters, so the second column starts after
  // 15. A row may have fewer cells than the header, and no padding follows its last text.
  EXPECT_EQ(t.render(),
            "NAME           READY  MESSAGE\n"
            "Cluster/wc     True\n"
            "├─Machine/m-1  False  two  blanks kept\n"
            "└─x\n");
}

TEST_F(ConsoleTableTest, EmptyMiddleCellsArePaddedAndHeaderKeptAsGiven) {
  ConsoleTable t({"name", "a", "b"});
  t.append({"x", "", "z"});
  EXPECT_EQ(t.render(),
            "name  a  b\n"
            "x        z\n");
  ConsoleTable headerOnly({"NAME", "READY"});
  EXPECT_EQ(headerOnly.render(), "NAME  READY\n");
}

TEST_F(ConsoleTableTest, ColouredCellsAlignByVisibleText) {
  output::ScopedColors colors(true);
  ConsoleTable t({"NAME", "READY"});
  t.append({color::grey("├─") + color::bold("m"), color::green("True")});
  // "├─m" shows three characters under the four of "NAME", so one blank of padding and two of gap
  // follow it, after the reset code.
  EXPECT_EQ(t.render(),
            "NAME  READY\n"
            "\x1b[90m├─\x1b[0m\x1b[1mm\x1b[0m   \x1b[32mTrue\x1b[0m\n");
}

TEST_F(ConsoleTableTest, Colours) {
  {
  output::ScopedColors colors(true);
  EXPECT_EQ(color::grey("a"), "\x1b[90ma\x1b[0m");
  EXPECT_EQ(color::red("a"), "\x1b[31ma\x1b[0m");
  EXPECT_EQ(color::green("a"), "\x1b[32ma\x1b[0m");
  EXPECT_EQ(color::yellow("a"), "\x1b[33ma\x1b[0m");
  EXPECT_EQ(color::white("a"), "\x1b[37ma\x1b[0m");
  EXPECT_EQ(color::cyan("a"), "\x1b[36ma\x1b[0m");
  EXPECT_EQ(color::bold("a"), "\x1b[1ma\x1b[0m");
  EXPECT_EQ(color::paint("a", {color::Code::White, color::Code::Bold}), "\x1b[37;1ma\x1b[0m");
  // Empty text gets no escape codes at all.
  EXPECT_EQ(color::red(""), "");
  }
  // The inner scope has ended, so the fixture's setting applies again and the text stays plain.
  EXPECT_EQ(color::red("a"), "a");
}

}  // namespace
}  // namespace brevik::inspect
