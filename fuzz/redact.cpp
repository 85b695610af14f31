// Redaction of the support bundler's log (bundle/log): node output and error texts pass through
// it before any writer sees them. Besides never crashing, a value written right after a masked
// keyword ("PASSWORD=<value>") must not survive, whatever text surrounds it.
//
// Input: one byte choosing the keyword, then the text before it, a line break, the value, a line
// break and the text after it.
#include "bundle/log/log.hpp"
#include "input.hpp"
#include "util/text.hpp"

namespace bundle = brevik::bundle;

namespace {

bool plainValue(std::string_view v) {
  if (v.size() < 8) return false;
  for (char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  (void)bundle::redact(in);
  if (in.empty()) return 0;

  const auto& keywords = bundle::RedactionHook::keywords();
  const std::string& keyword = keywords[static_cast<unsigned char>(in[0]) % keywords.size()];
  (void)bundle::maskKeyword(in.substr(1), keyword);

  const auto parts = brevik::text::split(in.substr(1), "\n");
  if (parts.size() != 3 || !plainValue(parts[1])) return 0;
  const std::string &before = parts[0], &value = parts[1], &after = parts[2];
  if (before.find(value) != std::string::npos || after.find(value) != std::string::npos ||
      keyword.find(value) != std::string::npos)
    return 0;
  const std::string text = before + " " + keyword + value + " " + after;
  std::string masked = bundle::redact(text);
  FUZZ_CHECK(masked.find(value) == std::string::npos, text + "\n  -> " + masked);
  return 0;
}
