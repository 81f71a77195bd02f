// Plain-text tables for the verbs' human-readable output, and text made safe to print in them.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/win32.h"

namespace host {

// Columns are padded by code points, so that accented names line up too.
std::size_t DisplayWidth(std::string_view text);

// Writes `rows` (UTF-8 cells, the first row the headings) as columns two spaces apart; the last
// column is not padded.
void PrintColumns(const std::vector<std::vector<std::string>>& rows, std::ostream& out);

// Text made printable on one line, in UTF-8: NUL shown as \0, tab, line feed and carriage return
// as \t, \n, \r, every other control character (C0, DEL, C1) as \xNN, and the bidirectional
// controls, which reorder what follows them on screen, as \uNNNN. A name or a registry text can
// hold any of them, and a raw one would break the table's lines or drive the terminal.
std::string Printable(WStringView text);
// The same in double quotes, for a cell whose leading or trailing spaces matter.
std::string QuotedCell(WStringView text);

}  // namespace host
