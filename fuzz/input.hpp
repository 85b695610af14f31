// Helpers shared by the fuzz targets.
//
// A target's entry point turns the fuzzer's bytes into the text its parser reads, calls it, and
// checks what must hold for every input: parsers return errors as values and never throw, crash or
// hang, and results that can be written back read back the same. A broken property aborts through
// FUZZ_CHECK, which libFuzzer records as a crash together with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void failed(const char* what, const char* file, int line,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %.*s\n", file, line, what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace fuzz

// Aborts with the condition's text and `detail` (e.g. the value involved) when `cond` is false.
#define FUZZ_CHECK(cond, detail) \
  ((cond) ? (void)0 : ::fuzz::failed(#cond, __FILE__, __LINE__, (detail)))
