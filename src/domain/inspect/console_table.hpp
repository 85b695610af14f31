// The borderless console table of the inspection views, and the colours its cells use.
//
//   ConsoleTable t({"NAME", "READY"});
//   t.append({"Cluster/" + color::bold("wc-1"), color::green("True")});
//   out << t.render();
//
// Layout: the header row printed as given (no upper-casing), no borders, lines or separators,
// columns left-aligned and separated by two blanks, no wrapping, the cells' inner white space
// kept. Column widths count UTF-8 code points and ignore ANSI SGR escape sequences, so coloured
// cells and the tree glyphs ("├─") line up. The last column is never padded, and a row stops
// after its last non-empty cell, so no line ends in blanks added by the table.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brevik::inspect {

class ConsoleTable {
 public:
  explicit ConsoleTable(std::vector<std::string> header);

  // Adds a row; a row with fewer cells than the header reads as empty cells at its end, extra
  // cells are kept as extra columns.
  void append(std::vector<std::string> row);
  // Every row of the header and the body, each ending with a line break.
  [[nodiscard]] std::string render() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// The number of UTF-8 code points of the text, leaving out ANSI escape sequences (CSI, such as
// SGR "\x1b[1;37m"). Invalid bytes count one each.
size_t visibleWidth(std::string_view s);

// Colours of the inspection views (SGR codes). Each wraps the text in its escape sequence and a
// reset; an empty text stays empty, and without colours (the process-wide decision of
// output/style.hpp: standard output not a terminal, NO_COLOR non-empty, TERM "dumb") the text is
// returned unchanged.
namespace color {

enum class Code : int {
  Bold = 1,
  Red = 31,
  Green = 32,
  Yellow = 33,
  Cyan = 36,
  White = 37,
  Grey = 90,
};

// The text wrapped in the escape sequence of all the codes, in the order given ("\x1b[37;1m").
std::string paint(std::string_view s, std::initializer_list<Code> codes);

std::string grey(std::string_view s);
std::string red(std::string_view s);
std::string green(std::string_view s);
std::string yellow(std::string_view s);
std::string white(std::string_view s);
std::string cyan(std::string_view s);
std::string bold(std::string_view s);

}  // namespace color
}  // namespace brevik::inspect
