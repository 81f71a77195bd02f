#include "platform/console.h"

#include <memory>

#include <windows.h>
#include <shellapi.h>

#include "platform/text.h"

namespace platform {
namespace {

struct LocalFreeDeleter {
  void operator()(LPWSTR* block) const { ::LocalFree(block); }
};

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<LPWSTR[], LocalFreeDeleter> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  // Only when the system cannot split its own command line (out of memory): the ANSI argv is
  // still better than nothing.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(ToUtf8(wide[i]));
  return arguments;
}

std::optional<unsigned> TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Fails when standard output is a file or a pipe rather than a console.
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<unsigned>(columns);
}

Utf8Console::Utf8Console() {
  // Without a console (output redirected, or a detached process) both calls fail harmlessly.
  const UINT previous = ::GetConsoleOutputCP();
  if (previous != 0 && previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) PreviousCodePage = previous;
}

Utf8Console::~Utf8Console() {
  if (PreviousCodePage != 0) ::SetConsoleOutputCP(PreviousCodePage);
}

}  // namespace platform
