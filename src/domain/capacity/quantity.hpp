// Kubernetes resource quantities ("4Gi", "8G", "1536Mi", "500m", "1e3", "12345") read as whole
// units and written in power-of-two units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brevik::capacity {

// The quantity's value rounded up to a whole number (as byte counts are read: "500m" is 1).
// Accepts an optional sign, digits with an optional fraction, and one suffix: a binary one
// (Ki Mi Gi Ti Pi Ei), a decimal one (n u m k M G T P E) or an exponent (e3, E-2). Fails with
// "quantities must match the regular expression ..." style messages naming the input, and when
// the value does not fit a signed 64-bit integer.
[[nodiscard]] Result<int64_t> parseQuantity(std::string_view input);

// The value in the largest power-of-two unit that divides it exactly ("2Gi", "1536Mi"), or the
// plain number when none does ("1000", "0").
std::string formatBinaryQuantity(int64_t value);

}  // namespace brevik::capacity
