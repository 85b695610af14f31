/*
 * Converts between Kubernetes quantity text and whole 64-bit numbers. parseQuantity reads the text
 * into an integer mantissa, a power of ten and a power of two, then applies the powers in 128-bit
 * integer arithmetic, so no floating-point error enters. The dividing step comes last and is the
 * one that rounds. formatBinaryQuantity goes the other way and picks a unit only if it divides
 * exactly.
 */
#include "capacity/quantity.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "util/text.hpp"

namespace brevik::capacity {

namespace {

using Int = __int128;
// Held in 128 bits so that a value can pass the 64-bit limit and be compared with it before it is
// narrowed.
constexpr Int kMax = static_cast<Int>(INT64_MAX);

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// 10^n, or nothing once it would pass any value a quantity can hold.
bool pow10(int n, Int& out) {
  out = 1;
  for (int i = 0; i < n; ++i) {
    out *= 10;
    // 10^19 still passes, while 10^20 exceeds kMax * 10 (about 9.2e19). The loop thus stops long
    // before the 128-bit product could overflow.
    if (out > kMax * 10) return false;
  }
  return true;
}

}  // namespace

Result<int64_t> parseQuantity(std::string_view input) {
  auto bad = [&] {
    return fail(fmt::format("quantities must match the regular expression "
                            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$': {}",
                            text::quote(input)),
                ErrorKind::Invalid);
  };
  std::string_view s = text::trimSpace(input);
  if (s.empty()) return bad();
  size_t pos = 0;
  bool negative = false;
  if (s[pos] == '+' || s[pos] == '-') negative = s[pos++] == '-';

  // Mantissa: digits with at most one decimal point; kept as an integer and a power of ten.
  Int mantissa = 0;
  int scale = 0;  // value = mantissa * 10^scale * 2^binary
  bool seenDigit = false, seenPoint = false;
  for (; pos < s.size() && (isDigit(s[pos]) || s[pos] == '.'); ++pos) {
    if (s[pos] == '.') {
      if (seenPoint) return bad();
      seenPoint = true;
      continue;
    }
    seenDigit = true;
    // Caps the mantissa well inside 128 bits however long the input is. A skipped digit before the
    // point raises the scale instead, to keep the magnitude.
    if (mantissa > kMax * 1000) {
      // Digits this far down no longer change the whole value; keep only the magnitude.
      if (!seenPoint) ++scale;
      continue;
    }
    mantissa = mantissa * 10 + (s[pos] - '0');
    // A fraction digit is folded into the mantissa and paid for in the scale: "1.5" becomes 15
    // with scale -1.
    if (seenPoint) --scale;
  }
  if (!seenDigit) return bad();

  int binary = 0;
  std::string_view suffix = s.substr(pos);
  static constexpr std::array<std::pair<std::string_view, int>, 6> kBinary{
      {{"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}, {"Pi", 50}, {"Ei", 60}}};
  static constexpr std::array<std::pair<std::string_view, int>, 10> kDecimal{{{"n", -9},
                                                                              {"u", -6},
                                                                              {"m", -3},
                                                                              {"", 0},
                                                                              {"k", 3},
                                                                              {"M", 6},
                                                                              {"G", 9},
                                                                              {"T", 12},
                                                                              {"P", 15},
                                                                              {"E", 18}}};
  bool known = false;
  for (const auto& [name, shift] : kBinary) {
    if (suffix == name) binary = shift, known = true;
  }
  for (const auto& [name, exp] : kDecimal) {
    // A bare "E" matches here as 10^18, so the exponent branch sees an "E" only when more text
    // follows it. The empty name covers plain numbers.
    if (!known && suffix == name) scale += exp, known = true;
  }
  if (!known) {
    // Exponent form: e or E, an optional sign, digits.
    if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return bad();
    size_t i = 1;
    bool negExp = false;
    if (suffix[i] == '+' || suffix[i] == '-') negExp = suffix[i++] == '-';
    if (i >= suffix.size()) return bad();
    int exp = 0;
    for (; i < suffix.size(); ++i) {
      if (!isDigit(suffix[i])) return bad();
      // The cap keeps int from overflowing on long exponents; 1000 is already far beyond what
      // pow10 accepts.
      exp = std::min(exp * 10 + (suffix[i] - '0'), 1000);
    }
    // Added to the scale left by the fraction: "1.5e3" has mantissa 15 and scale -1 + 3 = 2,
    // giving 1500.
    scale += negExp ? -exp : exp;
  }

  auto tooLarge = [&] {
    return fail(fmt::format("quantity {} is too large", text::quote(input)), ErrorKind::Invalid);
  };
  Int value = mantissa;
  // Zero skips the scaling, so "0e999" is 0 and not too large, and "0e-30" is not rounded up to 1.
  if (value != 0) {
    if (scale > 0) {
      Int p;
      // Checked before multiplying, to keep the product within 128 bits. The division rounds down,
      // so the + 1 lets borderline values through to the final check.
      if (!pow10(scale, p) || value > kMax / p + 1) return tooLarge();
      value *= p;
    }
    if (binary > 0) {
      if (value > (kMax >> binary) + 1) return tooLarge();
      value <<= binary;
    }
    // Dividing after the binary shift keeps fractions exact: "0.5Ki" is 5 * 1024 / 10 = 512,
    // whereas dividing first would round 0.5 up to 1 and give 1024.
    if (scale < 0) {
      // Round up: away from zero for positive values, towards zero for negative ones.
      Int p;
      if (!pow10(-scale, p)) {
        value = negative ? 0 : 1;
      } else {
        // "1500m" gives (1500 + 999) / 1000 = 2, and "-1500m" gives 1500 / 1000 = 1, returned as
        // -1.
        value = negative ? value / p : (value + p - 1) / p;
      }
    }
  }
  // The guards above admit values slightly over the limit, so this check is what makes the
  // narrowing cast fit.
  if (value > kMax) return tooLarge();
  return static_cast<int64_t>(negative ? -value : value);
}

std::string formatBinaryQuantity(int64_t value) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> kUnits{
      {{"Ei", 60}, {"Pi", 50}, {"Ti", 40}, {"Gi", 30}, {"Mi", 20}, {"Ki", 10}}};
  // Zero is divisible by any unit and would otherwise print as "0Ei".
  if (value != 0) {
    for (const auto& [name, shift] : kUnits) {
      int64_t unit = int64_t{1} << shift;
      // Units run from largest to smallest, so the first exact divisor is the answer: 1610612736
      // is not a multiple of 2^30 but is 1536 * 2^20, hence "1536Mi".
      if (value % unit == 0) return fmt::format("{}{}", value / unit, name);
    }
  }
  return fmt::format("{}", value);
}

}  // namespace brevik::capacity
