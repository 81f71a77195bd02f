// Plain-text tables for the verbs' human-readable output.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Columns are padded by code points, so that accented names line up too.
std::size_t DisplayWidth(std::string_view text);

// Writes `rows` (UTF-8 cells, the first row the headings) as columns two spaces apart; the last
// column is not padded.
void PrintColumns(const std::vector<std::vector<std::string>>& rows, std::ostream& out);

}  // namespace host
