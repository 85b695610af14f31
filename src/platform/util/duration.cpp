/*
 * Converts between text and a signed 64-bit nanosecond count. parseDuration() reads
 * number-and-unit pairs and adds them up as an unsigned magnitude, applying the sign last;
 * formatDuration() takes the sign off first and builds the text from the smallest unit leftwards.
 * Working on magnitudes lets both handle the most negative value, whose positive counterpart
 * doesn't fit in int64.
 */
#include "util/duration.hpp"

#include <cstdint>
#include <limits>

#include "util/text.hpp"

namespace brevik {
namespace {

constexpr uint64_t kMaxAbs = uint64_t{1} << 63;  // magnitude of the most negative int64

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + text::quote(orig), ErrorKind::Invalid);
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalid(orig));
  // One number and unit per pass. "1.5h" gives v = 1, f = 5, scale = 10 and mult = 3600000000000,
  // so 3600000000000 + 1800000000000 = 5400000000000 ns join the total.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first test keeps v * 10 + 9 from wrapping in uint64, so the second can compare against
      // 2^63 reliably.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10 || v * 10 + (s[i] - '0') > kMaxAbs)
        overflow = true;
      else
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) return fail(invalid(orig));
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Past 18 digits the fraction is still consumed but no longer counted, so a very long
        // fraction loses precision and doesn't fail.
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          f = f * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(orig));
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return fail(Error("time: missing unit in duration " + text::quote(orig), ErrorKind::Invalid));
    }
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else
      return fail(Error("time: unknown unit " + text::quote(unit) + " in duration " + text::quote(orig),
                        ErrorKind::Invalid));
    // Dividing first avoids a wrapping product: for "h" the largest whole number accepted is
    // 2562047.
    if (v > kMaxAbs / mult) return fail(invalid(orig));
    v *= mult;
    if (f > 0) {
      // The cast truncates, so "1.5ns" becomes 1 ns.
      auto add = static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      v += add;
      if (v > kMaxAbs) return fail(invalid(orig));
    }
    // Both may be 2^63 (the magnitude of "-9223372036854775808ns"): their sum would wrap to 0.
    if (v > kMaxAbs - total) return fail(invalid(orig));
    total += v;
  }
  // A magnitude of exactly 2^63 is valid with a minus sign, but one too many without it.
  if (!neg && total > kMaxAbs - 1) return fail(invalid(orig));
  int64_t out = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return Duration(out);
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare dot) dropped.
std::string fmtFrac(uint64_t v, int prec, uint64_t& rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come lowest first, so zeros are skipped until the first nonzero one and kept after
    // it: 1050000000 with prec 9 gives ".05" and rest 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  rest = v;
  return print ? "." + digits : "";
}

}  // namespace

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned is defined for the most negative value as well, where -n would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000) { prec = 0; unit = "ns"; }
    else if (u < 1000000) { prec = 3; unit = "\xC2\xB5s"; }
    else { prec = 6; unit = "ms"; }
    uint64_t whole;
    std::string frac = fmtFrac(u, prec, whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t whole;
    std::string frac = fmtFrac(u, 9, whole);
    uint64_t secs = whole % 60;
    uint64_t mins = whole / 60;
    out = std::to_string(secs) + frac + "s";
    // 5400 whole seconds give secs = 0 and mins = 90, built up as "0s", "30m0s", "1h30m0s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace brevik
