// Durations (util/duration): --timeout style flags and timeouts in files. Every duration that
// parses is written in a form that parses back to the same value; and a text written twice in a
// row ("1h5m" -> "1h5m1h5m") is twice the duration, or an error when that does not fit.
#include "util/duration.hpp"

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  auto d = brevik::parseDuration(in);
  if (!d) return 0;
  std::string written = brevik::formatDuration(*d);
  auto back = brevik::parseDuration(written);
  FUZZ_CHECK(back.has_value(), written);
  FUZZ_CHECK(*back == *d, written);

  // Negative, so that each half may reach 2^63 ns.
  std::string_view body = in;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == "0") return 0;
  auto once = brevik::parseDuration("-" + std::string(body));
  if (!once) return 0;
  const std::string twiceText = "-" + std::string(body) + std::string(body);
  auto twice = brevik::parseDuration(twiceText);
  const __int128 want = static_cast<__int128>(once->count()) * 2;
  if (want < INT64_MIN) {
    FUZZ_CHECK(!twice.has_value(), twiceText);
  } else {
    FUZZ_CHECK(twice.has_value() && twice->count() == static_cast<int64_t>(want), twiceText);
  }
  return 0;
}
