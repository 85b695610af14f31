/*
 * Only the single quote needs care, since a POSIX shell takes everything else between single
 * quotes literally.
 */
#include "util/shell.hpp"

namespace brevik::text {

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace brevik::text
