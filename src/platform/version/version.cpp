/*
 * Reports facts fixed when the plug-in is compiled: three come from build macros, the architecture
 * name from the compiler's predefined target macros.
 */
#include "version/version.hpp"

namespace brevik::version {

std::string_view pluginVersion() { return BREVIK_VERSION; }
std::string_view buildSHA() { return BREVIK_BUILD_SHA; }
std::string_view runtimeVersion() { return BREVIK_RUNTIME_VERSION; }
std::string_view binaryArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace brevik::version
