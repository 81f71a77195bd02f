#include "host/text_table.h"

#include <algorithm>

namespace host {

std::size_t DisplayWidth(std::string_view text) {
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
    for (std::size_t column = 0; column + 1 < row.size(); ++column) {
      out << row[column] << std::string(widths[column] - DisplayWidth(row[column]) + 2, ' ');
    }
    out << row.back() << '\n';
  }
}

}  // namespace host
