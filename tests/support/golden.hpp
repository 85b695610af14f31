// Golden texts of the tree views, kept in one data file (tests/inspect/testdata/trees.golden) so
// that a change of layout is reviewed as text, not as C++ string literals.
//
//   EXPECT_EQ(r.out, golden("cluster get wc1"));
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace brevik::test {

// The case `name` of the golden file: the text between its "=== name" line and the next "=== "
// line, without the one newline that closes it. A missing case fails the test.
inline std::string golden(std::string_view name) {
  std::ifstream in(std::string(TESTS_SOURCE_DIR) + "/inspect/testdata/trees.golden",
                   std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::string header = "=== " + std::string(name) + "\n";
  size_t start = text.starts_with(header) ? 0 : text.find("\n" + header);
  if (start == std::string::npos) {
    ADD_FAILURE() << "no golden text \"" << name << "\"";
    return {};
  }
  if (start != 0) ++start;
  start += header.size();
  size_t end = text.find("\n=== ", start - 1);
  if (end == std::string::npos || end < start) {
    end = text.size();
    if (end > start && text[end - 1] == '\n') --end;
  }
  return text.substr(start, end - start);
}

}  // namespace brevik::test
