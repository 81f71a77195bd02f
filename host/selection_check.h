// The files given to menu and invoke, checked before the handler sees them. The handler takes
// paths as Windows names files: UTF-16, at most 259 characters, and never holding a double quote
// or a control character, since it writes each path between double quotes into a command line
// with no escaping. A Linux file name may break each of these rules; such a file would reach the
// handler as another path, or split into several arguments of a started program, so the verbs
// refuse it instead.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace host {

// The longest path the handler takes whole: its drop-list buffer holds MAX_PATH characters with
// the NUL.
inline constexpr std::size_t kLongestSelectedPath = 259;

// Why the handler cannot take `path` (absolute, in the file name's own bytes) as it is, in words
// that follow the path in a message; nothing when it can. On Windows, whose file names obey
// these rules already, only the length is checked.
std::optional<std::string> SelectionProblem(std::string_view path);

// The wide paths for a verb's FILE arguments, as SelectionFromArguments gives them; or nothing,
// after a line on `err` for every file that SelectionProblem refuses.
std::optional<std::vector<WString>> CheckedSelection(std::string_view verbName,
                                                     const std::vector<std::string>& arguments, std::ostream& err);

// `text` in double quotes, safe to show on a terminal on one line: bytes that are no UTF-8 as
// \xHH; quote and backslash escaped; tab, line feed and carriage return as \t, \n, \r; other
// control characters (C0, DEL, C1) and the bidirectional controls, which reorder what follows
// them on screen, as \uXXXX.
std::string Quoted(std::string_view text);

}  // namespace host
