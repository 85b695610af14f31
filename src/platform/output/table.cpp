/*
 * Lays out a text table in two passes. The first turns each cell into a list of cleaned and, for
 * rows, wrapped lines; the second measures the columns and writes the lines side by side. Widths
 * are display columns throughout, so padding and wrapping agree.
 */
#include "output/table.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace brevik::output {
namespace {

std::string padRight(const std::string& s, size_t width) {
  size_t w = text::displayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// The lines of one cell: its own line breaks first, then row cells wrapped at the limit.
std::vector<std::string> cellLines(const std::string& cell, size_t limit, bool wrap) {
  std::vector<std::string> out;
  for (auto& raw : text::split(cell, "\n")) {
    // Cells hold text from servers: no control character of theirs reaches the terminal.
    std::string line = text::terminalSafe(raw);
    // A line that fits keeps its own spacing; wrapWords would join its words with single blanks.
    if (!wrap || text::displayWidth(line) <= limit) {
      out.push_back(line);
      continue;
    }
    for (auto& w : wrapWords(line, limit)) out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// With width 10, "alpha beta gamma" gives "alpha beta" (5 + 1 + 4 = 10 still fits) and then
// "gamma", as 10 + 1 + 5 is too wide.
std::vector<std::string> wrapWords(const std::string& cell, size_t width) {
  std::vector<std::string> lines;
  std::string cur;
  size_t curWidth = 0;
  for (auto& word : text::fields(cell)) {
    size_t w = text::displayWidth(word);
    if (cur.empty()) {
      cur = word;
      curWidth = w;
    } else if (curWidth + 1 + w <= width) {
      cur += " " + word;
      curWidth += 1 + w;
    } else {
      lines.push_back(std::move(cur));
      cur = word;
      curWidth = w;
    }
  }
  // A cell without words still gives one empty line, so the result is never empty.
  if (!cur.empty() || lines.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::string renderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const TableSettings& settings) {
  size_t cols = header.size();
  // Rows may differ in length. The longest row or the header sets the column count, and missing
  // cells are filled in as empty.
  for (const auto& r : rows) cols = std::max(cols, r.size());
  if (cols == 0) return "";

  // Every row as lines of cells.
  std::vector<std::vector<std::vector<std::string>>> table;
  auto addRow = [&](const std::vector<std::string>& row, bool wrap) {
    std::vector<std::vector<std::string>> cells(cols);
    for (size_t c = 0; c < cols; ++c) {
      cells[c] = cellLines(c < row.size() ? row[c] : std::string(), settings.maxCellWidth, wrap);
    }
    table.push_back(std::move(cells));
  };
  bool hasHeader = !header.empty();
  // Header cells are not wrapped, so a long heading can make its column wider than maxCellWidth.
  if (hasHeader) addRow(header, false);
  for (const auto& r : rows) addRow(r, true);

  // Widths are taken after wrapping, so a wrapped cell counts only its longest line.
  std::vector<size_t> widths(cols, 0);
  for (const auto& row : table) {
    for (size_t c = 0; c < cols; ++c) {
      for (const auto& line : row[c]) widths[c] = std::max(widths[c], text::displayWidth(line));
    }
  }

  std::string out;
  for (const auto& row : table) {
    size_t height = 0;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      out += ' ';  // left border
      for (size_t c = 0; c < cols; ++c) {
        const std::string& s = l < row[c].size() ? row[c][l] : std::string();
        out += ' ';
        out += padRight(s, widths[c]);
        out += ' ';
        out += ' ';  // column symbol, and after the last column the right border
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace brevik::output
