// A command's "Command" value, parsed once into the program to run and the argument text, and
// expanded into a full command line for the selected paths.
#pragma once

#include <optional>
#include <span>

#include "platform/win32.h"

class CommandTemplate {
public:
  // The expanded program must fit a buffer of this many characters, its terminating NUL included.
  static constexpr DWORD kProgramBufferLength = 260;

  // Fills the template from the value's text, terminating NUL included when the value was read.
  // The program is cut off at the closing quote (quoted form) or the first space, and its
  // environment references are expanded now; the rest is kept as written. A program that cannot be
  // expanded into the buffer leaves both fields empty. Throws std::bad_alloc, also when the
  // expansion itself ran out of memory.
  void Parse(WStringView text);

  // The longest command line that CreateProcessW takes, in characters with its terminating NUL.
  static constexpr std::size_t kMaxCommandLine = 32767;

  // The command line for `paths`: the program in quotes and a space, then the arguments with %*
  // and %1..%9 replaced by quoted paths, each followed by a space. The platform reads a command
  // line up to its first NUL, so the line ends with the first NUL written (the value's
  // terminating NUL, normally the last character anyway).
  // nullopt as soon as the line with a NUL after it would need more than `limit` characters:
  // the platform refuses such a line, and many %* over a large selection would otherwise build
  // megabytes of text first. Throws std::bad_alloc.
  std::optional<WString> Expand(std::span<const WString> paths,
                                std::size_t limit = kMaxCommandLine) const;

  WString Program;
  WString Arguments;
};
