/*
 * Handles UTF-8 text for output and parsing: escaping, repairing, trimming, splitting, changing
 * ASCII case and measuring terminal columns. The functions that care about characters walk the
 * text with decodeRune, which reports a code point and how many bytes to step over. A failed
 * decode steps over one byte, so the loops keep moving, and leaves the treatment of that byte to
 * the caller, such as an escape, U+FFFD or one column. No changing state is shared between calls.
 * The trimming functions return views into the caller's text, which must outlive them.
 */
#include "util/text.hpp"

#include <cstdint>

namespace brevik::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or -1 (len 1) when
// the bytes are not valid UTF-8.
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  // Where char is signed, a byte such as C3 would be negative and pass the ASCII test below
  // without this cast.
  auto b0 = static_cast<unsigned char>(s[i]);
  // Stays 1 on the failure returns, so callers can step past a bad byte; the full length is set
  // only once the whole sequence has passed. For E2 82 AC, cp goes 2, 0x82, 0x20AC and the length
  // becomes 3.
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  int32_t cp;
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; }
  else return -1;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Reject overlong forms, surrogates and out-of-range values.
  static const int32_t minFor[] = {0, 0x80, 0x800, 0x10000};
  // C0 80, for example, decodes to 0, below the 0x80 that a two-byte form must reach.
  if (cp < minFor[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return cp;
}

// Decides what quote() leaves as it is. The gap from 0x2010 to 0x2027 keeps dashes and curly
// quotes readable, while the zero-width and direction marks on either side of it are escaped.
bool isPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Takes code points, not bytes: 0x85 is NEL, encoded as C2 85, while a lone byte 85 fails to
// decode and counts as text. The zero width space U+200B lies just past the last range and is not
// a space here.
bool isSpaceRune(int32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Writes the lowest `digits` hex digits, highest first and zero-padded: 0x1b with 2 digits gives
// (0x1b >> 4) & 0xF = 1, then b.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeRune(s, i, len);
    if (r < 0) {
      out += "\\x";
      // The byte is read from the text again, since r is -1 here and says nothing about it.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (decodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// Each bad byte gets its own mark: a cut-off E2 82 becomes two U+FFFD, six bytes from two, so the
// result can be longer than the input.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (decodeRune(s, i, len) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string terminalSafe(std::string_view s, bool keepLineBreaks) {
  // Most text is clean: hand it back unchanged without a rune-by-rune copy.
  bool clean = true;
  for (unsigned char c : s) {
    // Bytes from 0x7F up also take the slow path: C1 controls are encoded in two bytes (U+009B is
    // C2 9B) and only decoding tells them from other characters.
    if ((c < 0x20 && !(keepLineBreaks && c == '\n')) || c >= 0x7F) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeRune(s, i, len);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else if (r == '\n' && keepLineBreaks) {
      out += '\n';
    } else if (r < 0x20 || r == 0x7F) {
      switch (r) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(r), 2);
      }
    } else if (r >= 0x80 && r < 0xA0) {
      out += "\\u";
      appendHex(out, static_cast<uint32_t>(r), 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string listv(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    int32_t r = decodeRune(s, b, len);
    if (r < 0 || !isSpaceRune(r)) break;
    b += len;
  }
  return trimRightSpace(s.substr(b));
}

std::string_view trimRightSpace(std::string_view s) {
  size_t e = s.size();
  while (e > 0) {
    // Walk back to the start of the last rune.
    size_t start = e - 1;
    // Continuation bytes have the form 10xxxxxx; at most three are stepped over, as a sequence has
    // no more than four bytes.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
      --start;
    size_t len;
    int32_t r = decodeRune(s, start, len);
    // The rune must end exactly at e. With a space followed by a stray byte 80, the walk lands on
    // the space, whose length 1 falls short of e, so trimming stops and both stay.
    if (r < 0 || start + len != e || !isSpaceRune(r)) break;
    e = start;
  }
  return s.substr(0, e);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Folds ASCII letters only; the bytes of other characters are compared as they are, so É and é
// differ.
bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    // The search resumes right after the last separator, so adjacent ones give empty pieces:
    // "a,,b" split at "," gives "a", "" and "b".
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string cur;
  while (i < s.size()) {
    size_t len;
    int32_t r = decodeRune(s, i, len);
    if (r >= 0 && isSpaceRune(r)) {
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // gathered.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, and the loop below would not end.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement containing `from` is not replaced again:
    // "aa" with "a" turned into "aa" ends as four letters.
    pos += to.size();
  }
  return s;
}

size_t displayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Looks for the sequence's final byte, 0x40 to 0x7E: the m in "\x1b[31m". An unfinished
      // sequence runs to the end of the text and adds no width.
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
      i = j + 1;
      continue;
    }
    size_t len;
    int32_t r = decodeRune(s, i, len);
    i += len;
    // An invalid byte counts as the one column that its U+FFFD takes after terminalSafe().
    if (r < 0) { ++width; continue; }
    if ((r >= 0x300 && r <= 0x36F) || r == 0x200B || (r >= 0xFE00 && r <= 0xFE0F)) continue;
    bool wide = (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) ||
                (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
                (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
                (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
                (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}

}  // namespace brevik::text
