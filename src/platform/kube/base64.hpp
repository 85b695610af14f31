// Standard base64 (RFC 4648, with padding), as kubeconfig "-data" fields and Secret data use it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brevik::kube {

std::string base64Encode(std::string_view bytes);
// Decodes standard base64; white space (line breaks in pasted PEM blocks) is skipped. Fails on
// any other character outside the alphabet or a wrong length.
[[nodiscard]] Result<std::string> base64Decode(std::string_view text);

}  // namespace brevik::kube
