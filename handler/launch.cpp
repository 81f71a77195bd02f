#include "handler/launch.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "image/mapped_file.h"
#include "server/module_state.h"

namespace {

// Capacity of the buffer for the system's text of an error, in characters.
constexpr DWORD kErrorTextLength = 1024;

// The command line with one NUL after it, as a private writable copy: CreateProcessW may write
// into it. The platform reads it up to its first NUL, which a template's line already carries.
// Throws std::bad_alloc.
std::vector<WCHAR> LaunchBuffer(WStringView commandLine) {
  std::vector<WCHAR> buffer;
  buffer.reserve(commandLine.size() + 1);
  buffer.assign(commandLine.begin(), commandLine.end());
  buffer.push_back(WSTR('\0'));
  return buffer;
}

// "Error 0x" and the code in eight hexadecimal digits, into a buffer of kErrorTextLength.
void WriteCodeText(HRESULT hr, WCHAR* out) {
  constexpr char kPrefix[] = "Error 0x";
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::size_t at = 0;
  for (const char c : std::string_view(kPrefix)) out[at++] = static_cast<WCHAR>(c);
  const auto code = static_cast<std::uint32_t>(hr);
  for (int shift = 28; shift >= 0; shift -= 4) out[at++] = static_cast<WCHAR>(kDigits[(code >> shift) & 0xF]);
  out[at] = WSTR('\0');
}

HRESULT Start(std::vector<WCHAR>& buffer) {
  // The record's own size, which differs between 32 and 64 bits (68 and 104 bytes).
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return HResultFromFailedCall();
  }
  // Nothing watches the started program: both handles go at once, the process's first.
  CFileHandle processHandle;
  processHandle.Handle = process.hProcess;
  CFileHandle threadHandle;
  threadHandle.Handle = process.hThread;
  processHandle.Close();
  threadHandle.Close();
  return S_OK;
}

}  // namespace

HRESULT LaunchCommand(const Command& command, std::span<const SelectedFile> files) {
  std::vector<WCHAR> buffer;
  HRESULT hr = S_OK;
  try {
    // Placeholders count among the matching files only.
    std::vector<WString> paths;
    for (const SelectedFile& file : files) {
      if (command.AppliesTo(file)) paths.push_back(file.Path);
    }
    if (paths.empty()) return S_FALSE;
    if (std::optional<WString> line = command.Template.Expand(paths)) {
      buffer = LaunchBuffer(*line);
    } else {
      // CreateProcessW would refuse the line with this error; the expansion stopped at the limit
      // instead of building all of it first.
      hr = HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);
    }
  } catch (const std::bad_alloc&) {
    // Memory ran out before anything was started: E_OUTOFMEMORY, and no box, which would need
    // memory as well.
    return E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) hr = Start(buffer);
  if (FAILED(hr)) ShowLaunchError(hr);
  return hr;
}

HRESULT StartProcess(WStringView commandLine) {
  try {
    std::vector<WCHAR> buffer = LaunchBuffer(commandLine);
    return Start(buffer);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void ShowLaunchError(HRESULT hr) {
  WCHAR text[kErrorTextLength] = {};
  // Some system texts hold inserts (ERROR_BAD_EXE_FORMAT's "%1 is not a valid Win32
  // application."); without IGNORE_INSERTS FormatMessageW would read arguments that were never
  // passed. The inserts then stay in the text as written.
  const DWORD written =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(hr), 0, text, kErrorTextLength, nullptr);
  if (written == 0) {
    // No text for the code (a code of no system message, or FormatMessageW itself failing): the
    // user still learns that the start failed, and with which code, rather than nothing at all.
    WriteCodeText(hr, text);
  }
  MessageBoxW(nullptr, text, DisplayName, MB_ICONERROR);
}
