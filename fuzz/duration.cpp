// Durations (util/duration): --timeout style flags and timeouts in files. Every duration that
// parses is written in a form that parses back to the same value.
#include "util/duration.hpp"

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = brevik::parseDuration(fuzz::text(data, size));
  if (!d) return 0;
  std::string written = brevik::formatDuration(*d);
  auto back = brevik::parseDuration(written);
  FUZZ_CHECK(back.has_value(), written);
  FUZZ_CHECK(*back == *d, written);
  return 0;
}
