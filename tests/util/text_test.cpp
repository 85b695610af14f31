#include "util/text.hpp"

#include <gtest/gtest.h>

namespace brevik::text {
namespace {

TEST(Text, QuoteLikeGo) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},             // printable UTF-8 stays
      {"\xff", "\"\\xff\""},                            // invalid byte
      {"\xE2\x80\xA8", "\"\\u2028\""},                  // line separator
      {"\xC2\xA0", "\"\\u00a0\""},                      // no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input: " << c.in;
}

TEST(Text, ListAndBool) {
  EXPECT_EQ(listv({}), "[]");
  EXPECT_EQ(listv({"a", "b"}), "[a b]");
  EXPECT_EQ(boolv(true), "true");
}

TEST(Text, TrimSplitFields) {
  EXPECT_EQ(trimRightSpace("abc \t\n"), "abc");
  EXPECT_EQ(trimRightSpace("abc\xC2\xA0"), "abc");  // Unicode space
  EXPECT_EQ(trimSpace("  x y  "), "x y");
  EXPECT_EQ(split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(fields("  y   y \n"), (std::vector<std::string>{"y", "y"}));
  EXPECT_TRUE(fields(" \t").empty());
}

TEST(Text, DisplayWidth) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("\x1b[1mab\x1b[0m"), 2u);
  EXPECT_EQ(displayWidth("\xE2\x9C\x95 x"), 3u);
  EXPECT_EQ(displayWidth("\xE4\xB8\xAD"), 2u);
}

}  // namespace
}  // namespace brevik::text
