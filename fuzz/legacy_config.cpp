// The older generation's configuration (config/legacy): three files, here the documents of one
// stream in the order config.yaml, config-ng.yaml, .config-metadata.yaml. They are merged and
// decoded as the facade loads them.
#include "config/legacy.hpp"
#include "config_queries.hpp"
#include "input.hpp"
#include "util/yamljson.hpp"

using brevik::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto docs = brevik::yaml::parseAll(fuzz::text(data, size));
  if (!docs) return 0;
  auto doc = [&](size_t i) { return i < docs->size() ? (*docs)[i] : Json::object(); };
  Json main = doc(0), nextGen = doc(1), metadata = doc(2);

  (void)brevik::config::GetLegacyMetadataSetting(metadata, "useUnifiedConfig");
  (void)brevik::config::GetLegacyMetadataSetting(metadata, "");
  for (const Json& d : {brevik::config::mergeLegacyDocuments(main, nextGen), nextGen, main}) {
    auto cfg = brevik::config::decodeLegacyClientConfig(d);
    if (cfg) fuzz::queryClientConfig(*cfg);
  }
  return 0;
}
