// System message texts and message boxes for the portable target. FormatMessageW knows Windows'
// English texts for the errors that starting a program can give; MessageBoxW never blocks: it
// records the box for tests and hands "caption: text" to a sink (standard error by default).
#pragma once

#include <cstdarg>
#include <functional>
#include <string_view>

#include "platform/portable/com.h"
#include "platform/portable/types.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;  // refused here
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_ICONERROR = 0x00000010;
inline constexpr UINT MB_ICONHAND = MB_ICONERROR;
inline constexpr UINT MB_ICONWARNING = 0x00000030;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Only FORMAT_MESSAGE_FROM_SYSTEM (with or without IGNORE_INSERTS) into the caller's buffer, for
// language 0. The message id may be a Win32 code or its HRESULT of FACILITY_WIN32, as on Windows.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                     LPWSTR buffer, DWORD size, va_list* arguments);

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

namespace platform {

// Receives every message box's caption and text (UTF-8); an empty function restores the
// default, which writes "caption: text" and a line end to standard error.
void SetMessageBoxSink(std::function<void(std::string_view caption, std::string_view text)> sink);

}  // namespace platform
