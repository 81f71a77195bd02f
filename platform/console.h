// The command line and the console of a program, in UTF-8 on both targets.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The program's arguments in UTF-8, its own name first. On Windows they come from the wide
// command line: the narrow argv there is in the ANSI code page and loses every letter outside it.
// Elsewhere argv already holds the bytes that were passed.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// The width in columns of the terminal that standard output shows in; nothing when standard output
// is no terminal (a file, a pipe) or the width cannot be learnt.
std::optional<unsigned> TerminalColumns();

// While it lives, a console shows the UTF-8 that the program writes to its standard streams; the
// console's previous output code page comes back when it ends. Output into a file or a pipe is
// written byte for byte in any case.
class Utf8Console {
public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

private:
  [[maybe_unused]] unsigned PreviousCodePage = 0;  // 0: nothing to restore; Windows only
};

}  // namespace platform
