// Build-time facts of the plug-in: its version, build SHA and runtime version.
#pragma once

#include <string_view>

namespace brevik::version {

std::string_view pluginVersion();   // e.g. "v3.8.0"
std::string_view buildSHA();        // e.g. "5300385c4-dirty"
std::string_view runtimeVersion();  // version of the plug-in runtime, e.g. "v1.1.4"
std::string_view binaryArch();      // "amd64", "arm64", ...

}  // namespace brevik::version
