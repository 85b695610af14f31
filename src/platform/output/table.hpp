// The text-table renderer behind the row writer: left-aligned cells with one blank of padding on
// each side, a blank as border and column symbol, no lines, and row cells wrapped at word
// boundaries past a maximum display width.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brevik::output {

struct TableSettings {
  size_t maxCellWidth = 82;  // row cells wider than this wrap at word boundaries
};

// The rendered table, each line ending with a line break.
std::string renderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const TableSettings& settings = {});

// Splits a cell into lines of at most `width` display columns at word boundaries; a word longer
// than the width stays whole on its own line.
std::vector<std::string> wrapWords(const std::string& cell, size_t width);

}  // namespace brevik::output
