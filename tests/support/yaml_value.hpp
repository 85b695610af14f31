// A YAML text as a JSON value, for fixtures written inline in tests; a text that does not parse
// fails the test and gives null.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "util/yamljson.hpp"

namespace brevik::testing {

inline Json yamlValue(const std::string& text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v.value_or(Json());
}

}  // namespace brevik::testing
