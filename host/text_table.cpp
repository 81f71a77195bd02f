/*
 * Measures UTF-8 text in code points, lays rows out as padded columns, and escapes control and
 * bidirectional characters so registry text prints on one line. PrintColumns uses DisplayWidth
 * both to size each column and to pad each cell. Printable copies runs of plain characters in one
 * conversion, breaking a run only at a character it escapes.
 */
#include "host/text_table.h"

#include <algorithm>

namespace host {

std::size_t DisplayWidth(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é", bytes C3 A9, counts
  // as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void PrintColumns(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], DisplayWidth(row[column]));
    }
  }
  for (const auto& row : rows) {
    if (row.empty()) {
      out << '\n';
      continue;
    }
    // Pads to the column's width plus two: with cells "ab" and "abcd" in column 0 the width is 4,
    // so "ab" gets 4 spaces after it. A row shorter than the widest simply ends early.
    for (std::size_t column = 0; column + 1 < row.size(); ++column) {
      out << row[column] << std::string(widths[column] - DisplayWidth(row[column]) + 2, ' ');
    }
    out << row.back() << '\n';
  }
}

namespace {

// The bidirectional controls: they reorder what follows them on screen.
bool IsBidiControl(WCHAR c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string Printable(WStringView text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  std::size_t plainFrom = 0;
  const auto flush = [&](std::size_t upTo) { shown += platform::ToUtf8(text.substr(plainFrom, upTo - plainFrom)); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const WCHAR c = text[i];
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!control && !IsBidiControl(c)) continue;
    // Each escaped character ends the plain run before it; plainFrom then skips past it, so the
    // closing flush copies only the tail.
    flush(i);
    plainFrom = i + 1;
    switch (c) {
      case 0: shown += "\\0"; break;
      case WSTR('\t'): shown += "\\t"; break;
      case WSTR('\n'): shown += "\\n"; break;
      case WSTR('\r'): shown += "\\r"; break;
      default:
        shown += control ? "\\x" : "\\u";
        for (int shift = control ? 4 : 12; shift >= 0; shift -= 4) shown += kHex[(c >> shift) & 0xF];
    }
  }
  flush(text.size());
  return shown;
}

std::string QuotedCell(WStringView text) { return "\"" + Printable(text) + "\""; }

}  // namespace host
