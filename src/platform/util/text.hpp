// Small text helpers shared by every subsystem: Go-style quoting (%q) and value printing (%v),
// trimming, splitting and joining.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevik::text {

// The text in double quotes with Go's escapes (%q): \" \\ \n \t ..., \xNN for invalid UTF-8 and
// control bytes, \uNNNN for other non-printable characters. Printable Unicode stays as is.
std::string quote(std::string_view s);

// Whether the bytes are valid UTF-8; validUtf8 gives a copy with every byte that is not
// replaced by U+FFFD.
bool isValidUtf8(std::string_view s);
std::string validUtf8(std::string_view s);

// The text made safe to print on a terminal: invalid UTF-8 becomes U+FFFD and control
// characters (C0, DEL, C1) are shown escaped as in quote() (ESC as \x1b, CR as \r), so that
// text from a server cannot move the cursor, set the window title or forge lines. With
// keepLineBreaks a message keeps its own lines.
std::string terminalSafe(std::string_view s, bool keepLineBreaks = false);

// A list in its natural text form (%v): "[a b c]".
std::string listv(const std::vector<std::string>& items);

// "true" / "false".
inline std::string_view boolv(bool b) { return b ? "true" : "false"; }

std::string_view trimSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

// Split on every occurrence of sep (as Go's strings.Split: "" gives [""]).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Split on runs of white space, dropping empty fields (Go's strings.Fields).
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& items, std::string_view sep);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// Number of terminal columns the UTF-8 text takes (wide East Asian characters count 2,
// combining marks 0, ANSI escape sequences 0).
size_t displayWidth(std::string_view s);

}  // namespace brevik::text
