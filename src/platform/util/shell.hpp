// Quoting for a POSIX shell, for command texts run by a shell on this or another machine.
#pragma once

#include <string>
#include <string_view>

namespace brevik::text {

// The text as one word for a POSIX shell: in single quotes, each inner ' written as '"'"'
// (it's -> 'it'"'"'s'). The empty text gives ''.
std::string shellQuote(std::string_view s);

}  // namespace brevik::text
