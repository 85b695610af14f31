/*
 * Covers the text helpers: quoting, making text fit for a terminal, UTF-8 repair, splitting and
 * trimming, and display width. Inputs are mostly single bytes or short UTF-8 sequences, chosen
 * where bytes, characters and screen columns differ.
 */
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

TEST(Text, TerminalSafeAndValidUtf8) {
  // Escape sequences lose their effect because the ESC byte becomes visible text. Unlike quote, an
  // invalid byte turns into U+FFFD here, and quotation marks are not added.
  const struct {
    std::string in, safe;
  } cases[] = {
      {"plain text", "plain text"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"\x1b[2J", "\\x1b[2J"},
      {"line\rforged\nnext\tcell", "line\\rforged\\nnext\\tcell"},
      {"del\x7f c1\xc2\x9b", "del\\x7f c1\\u009b"},
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::terminalSafe(c.in), c.safe) << text::quote(c.in);
  // The flag lets newlines through, but a carriage return is still escaped, since it could
  // overwrite the line already shown.
  EXPECT_EQ(text::terminalSafe("one\ntwo\r\x1b[1m", true), "one\ntwo\\r\\x1b[1m");
  EXPECT_TRUE(text::isValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(text::isValidUtf8("\xc3"));
  EXPECT_FALSE(text::isValidUtf8("\xed\xa0\x80"));  // a surrogate
  // The literal is split because a hex escape would otherwise swallow the b as another digit. The
  // cut-off lead byte is replaced and the b after it survives.
  EXPECT_EQ(text::validUtf8("a\xc3" "b"), "a\xef\xbf\xbd" "b");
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
  // Splitting keeps empty parts, so even empty text yields one; fields drops them and can yield
  // none.
  EXPECT_EQ(split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(fields("  y   y \n"), (std::vector<std::string>{"y", "y"}));
  EXPECT_TRUE(fields(" \t").empty());
}

TEST(Text, DisplayWidth) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  // Counts columns, not bytes: colour sequences take none, the three-byte cross takes one, and the
  // Chinese character below takes two.
  EXPECT_EQ(displayWidth("\x1b[1mab\x1b[0m"), 2u);
  EXPECT_EQ(displayWidth("\xE2\x9C\x95 x"), 3u);
  EXPECT_EQ(displayWidth("\xE4\xB8\xAD"), 2u);
}

}  // namespace
}  // namespace brevik::text
