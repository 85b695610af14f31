// Terminal styling shared by help output, tables and trees. The decision whether colours are used
// is made once per process (initStyle at start) and never changes.
#pragma once

#include <string>
#include <string_view>

namespace brevik::output {

// False when NIMBRA_CLI_NO_COLOR or NO_COLOR is non-empty, or TERM is "dumb" (any case);
// otherwise whether standard output is a terminal.
bool IsTTYEnabled();
// The same rule for another stream: false under the variables above, otherwise whether the file
// descriptor is a terminal (a live status line on standard error asks this of descriptor 2).
bool IsTTYEnabledFor(int fd);

// Creates the process-wide styler (colours on exactly when IsTTYEnabled holds). Called once at
// start; later calls do nothing.
void NewAurora();
// Whether the process-wide styler emits colours (false until NewAurora ran).
bool ColorsEnabled();
// Renders with colours on or off while it lives, then restores the earlier decision: for output
// that goes to another terminal than standard output (a captured stream, a file).
class ScopedColors {
 public:
  explicit ScopedColors(bool on);
  ~ScopedColors();
  ScopedColors(const ScopedColors&) = delete;
  ScopedColors& operator=(const ScopedColors&) = delete;

 private:
  int previous_;
};

// The text wrapped in SGR 1 (bold) / 4 (underline) and reset, or unchanged without colours.
std::string Bold(std::string_view s);
std::string Underline(std::string_view s);
// The text left-aligned and filled with blanks on the right to at least `width` characters.
std::string Rpad(std::string_view s, size_t width);
// The text without trailing white space (any Unicode white space).
std::string TrimRightSpace(std::string_view s);
bool BeginsWith(std::string_view s, std::string_view prefix);

}  // namespace brevik::output
