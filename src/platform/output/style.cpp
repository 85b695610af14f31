/*
 * Holds one colour decision for the process in gColor, which Bold and Underline consult through
 * ColorsEnabled. NewAurora settles it from the environment and standard output; until then Unset
 * counts as no colours. The padding and trimming helpers do not depend on it.
 */
#include "output/style.hpp"

#include <unistd.h>

#include <cstdlib>

#include "util/text.hpp"

namespace brevik::output {
namespace {

enum class ColorState { Unset, On, Off };
ColorState gColor = ColorState::Unset;

bool envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

bool IsTTYEnabled() {
  return IsTTYEnabledFor(STDOUT_FILENO);
}

bool IsTTYEnabledFor(int fd) {
  if (envNonEmpty("NIMBRA_CLI_NO_COLOR") || envNonEmpty("NO_COLOR")) return false;
  if (const char* term = std::getenv("TERM"); term && text::equalFold(term, "dumb")) return false;
  return isatty(fd) == 1;
}

void NewAurora() {
  if (gColor == ColorState::Unset) gColor = IsTTYEnabled() ? ColorState::On : ColorState::Off;
}

bool ColorsEnabled() {
  return gColor == ColorState::On;
}

// Unset is saved and restored like the other states, so NewAurora can still decide after the scope
// ends. Nested scopes must end in reverse order.
ScopedColors::ScopedColors(bool on) : previous_(static_cast<int>(gColor)) {
  gColor = on ? ColorState::On : ColorState::Off;
}

ScopedColors::~ScopedColors() {
  gColor = static_cast<ColorState>(previous_);
}

std::string Bold(std::string_view s) {
  if (!ColorsEnabled()) return std::string(s);
  return "\x1b[1m" + std::string(s) + "\x1b[0m";
}

std::string Underline(std::string_view s) {
  if (!ColorsEnabled()) return std::string(s);
  return "\x1b[4m" + std::string(s) + "\x1b[0m";
}

std::string Rpad(std::string_view s, size_t width) {
  std::string out(s);
  // Counts display columns, not bytes. Text already wide enough is returned uncut.
  size_t w = text::displayWidth(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string TrimRightSpace(std::string_view s) {
  return std::string(text::trimRightSpace(s));
}

bool BeginsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of a shorter text, which then compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace brevik::output
