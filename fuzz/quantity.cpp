// Resource quantities (capacity/quantity): VM class memory, volume sizes, node-pool files. A value
// that parses is written in binary units that parse back to the same value.
#include "capacity/quantity.hpp"

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = brevik::capacity::parseQuantity(fuzz::text(data, size));
  if (!v) return 0;
  std::string written = brevik::capacity::formatBinaryQuantity(*v);
  auto back = brevik::capacity::parseQuantity(written);
  FUZZ_CHECK(back.has_value(), written);
  FUZZ_CHECK(*back == *v, written);
  return 0;
}
