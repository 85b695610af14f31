// JSON (util/yamljson): every answer of the Supervisor is read with json::parse. Values read from
// JSON are written as YAML (kubeconfigs, -o yaml) and must read back as the same value.
#include "input.hpp"
#include "util/yamljson.hpp"

using brevik::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = brevik::json::parse(fuzz::text(data, size));
  if (!value) return 0;
  (void)brevik::json::stringify(*value);
  Json sorted = brevik::json::sortedKeys(*value);
  FUZZ_CHECK(sorted.size() == value->size(), value->dump());

  std::string written = brevik::yaml::dump(*value);
  auto back = brevik::yaml::parse(written);
  FUZZ_CHECK(back.has_value(), written + "\n" + back.error().message());
  FUZZ_CHECK(*back == *value, written);
  return 0;
}
