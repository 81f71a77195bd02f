// A command's "Command" value, parsed once into the program to run and the argument text, and
// expanded into a full command line for the selected paths.
#pragma once

#include <span>

#include "platform/win32.h"

class CommandTemplate {
public:
  // The expanded program must fit a buffer of this many characters, its terminating NUL included.
  static constexpr DWORD kProgramBufferLength = 260;

  // Fills the template from the value's text, terminating NUL included when the value was read.
  // The program is cut off at the closing quote (quoted form) or the first space, and its
  // environment references are expanded now; the rest is kept as written. Never fails: a program
  // that cannot be expanded into the buffer leaves both fields empty.
  void Parse(WStringView text);

  // The command line for `paths`: the program in quotes and a space, then the arguments with %*
  // and %1..%9 replaced by quoted paths, each followed by a space.
  WString Expand(std::span<const WString> paths) const;

  WString Program;
  WString Arguments;
};
