/*
 * Collects rows of text cells, lays them out as aligned columns, and wraps cell texts in colour
 * codes. Rendering passes over the rows twice: first to find the widest visible cell of each
 * column, then to write the lines padded to those widths. Both passes measure with the same
 * function, which skips escape sequences, so cells can be painted before they are added.
 */
#include "inspect/console_table.hpp"

#include <algorithm>

#include "output/style.hpp"

namespace brevik::inspect {

namespace {

constexpr std::string_view kColumnGap = "  ";

}  // namespace

size_t visibleWidth(std::string_view s) {
  size_t width = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      // CSI: parameter and intermediate bytes up to one final byte in 0x40..0x7e.
      size_t j = i + 2;
      while (j < s.size() &&
             (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7e)) {
        ++j;
      }
      // A sequence without a final byte takes up the rest of the text; the min keeps i from
      // passing its end.
      i = std::min(j + 1, s.size());
      continue;
    }
    size_t len = 1;
    if (c >= 0xf0 && c < 0xf8) {
      len = 4;
    } else if (c >= 0xe0) {
      len = 3;
    } else if (c >= 0xc0) {
      len = 2;
    }
    // Bytes from 0xf8 up start no UTF-8 sequence but took the three-byte branch above, so their
    // length goes back to 1.
    if (c >= 0xf8) len = 1;
    // A sequence cut short or with a byte that is not a continuation counts byte by byte.
    bool valid = i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    i += valid ? len : 1;
    ++width;
  }
  return width;
}

ConsoleTable::ConsoleTable(std::vector<std::string> header) : header_(std::move(header)) {}

void ConsoleTable::append(std::vector<std::string> row) {
  rows_.push_back(std::move(row));
}

std::string ConsoleTable::render() const {
  size_t columns = header_.size();
  // A row may be longer than the header, and measure needs a slot in widths for each extra cell.
  for (const auto& r : rows_) columns = std::max(columns, r.size());
  std::vector<size_t> widths(columns, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], visibleWidth(row[i]));
  };
  measure(header_);
  for (const auto& r : rows_) measure(r);

  std::string out;
  auto line = [&](const std::vector<std::string>& row) {
    size_t last = row.size();
    while (last > 0 && row[last - 1].empty()) --last;
    for (size_t i = 0; i < last; ++i) {
      out += row[i];
      if (i + 1 < last) {
        // Every row was measured, so the column is at least as wide as this cell and the unsigned
        // subtraction cannot wrap.
        out.append(widths[i] - visibleWidth(row[i]), ' ');
        out += kColumnGap;
      }
    }
    out += '\n';
  };
  line(header_);
  for (const auto& r : rows_) line(r);
  return out;
}

namespace color {

std::string paint(std::string_view s, std::initializer_list<Code> codes) {
  if (s.empty() || !output::ColorsEnabled() || codes.size() == 0) return std::string(s);
  std::string out = "\x1b[";
  bool first = true;
  for (Code c : codes) {
    if (!first) out += ';';
    out += std::to_string(static_cast<int>(c));
    first = false;
  }
  out += 'm';
  out += s;
  // The reset ends all attributes, not just those set here, so styles are combined by passing
  // several codes in one call, not by nesting.
  out += "\x1b[0m";
  return out;
}

std::string grey(std::string_view s) {
  return paint(s, {Code::Grey});
}
std::string red(std::string_view s) {
  return paint(s, {Code::Red});
}
std::string green(std::string_view s) {
  return paint(s, {Code::Green});
}
std::string yellow(std::string_view s) {
  return paint(s, {Code::Yellow});
}
std::string white(std::string_view s) {
  return paint(s, {Code::White});
}
std::string cyan(std::string_view s) {
  return paint(s, {Code::Cyan});
}
std::string bold(std::string_view s) {
  return paint(s, {Code::Bold});
}

}  // namespace color
}  // namespace brevik::inspect
