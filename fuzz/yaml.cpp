// YAML to JSON (util/yamljson): every configuration file, kubeconfig and -f file goes through
// yaml::parseAll. What is parsed and written back as YAML must read back as the same value.
#include <cmath>

#include "input.hpp"
#include "util/yamljson.hpp"

namespace {

using brevik::Json;

// Equality that takes NaN for equal to itself (".nan" reads back as NaN).
bool same(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) &&
      std::isnan(b.get<double>()))
    return true;
  if (a.type() != b.type() && !(a.is_number() && b.is_number())) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto docs = brevik::yaml::parseAll(fuzz::text(data, size));
  if (!docs) {
    FUZZ_CHECK(!docs.error().message().empty(), "an error without a message");
    return 0;
  }
  for (const Json& doc : *docs) {
    std::string written = brevik::yaml::dump(doc);
    auto back = brevik::yaml::parse(written);
    FUZZ_CHECK(back.has_value(), written + "\n" + back.error().message());
    FUZZ_CHECK(same(*back, doc), written);
  }
  // Null documents are dropped ("null", "~", "!!null", empty), so each one read is written.
  auto all = brevik::yaml::parseAll(brevik::yaml::dumpAll(*docs));
  FUZZ_CHECK(all.has_value() && all->size() == docs->size(), brevik::yaml::dumpAll(*docs));
  return 0;
}
