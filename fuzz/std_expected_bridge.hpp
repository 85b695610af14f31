// Forced into the few product sources that still write std::unexpected (see CMakeLists.txt), so
// that they build where the standard library has no std::expected: the names are then the
// project's own (util/expected.hpp).
#pragma once

#include "util/error.hpp"

#ifndef __cpp_lib_expected
namespace std {
using ::brevik::detail::bad_expected_access;
using ::brevik::detail::expected;
using ::brevik::detail::unexpect;
using ::brevik::detail::unexpect_t;
using ::brevik::detail::unexpected;
}  // namespace std
#endif
