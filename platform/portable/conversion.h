// Code-page conversion of kernel32: UTF-8 and the ANSI code page, which is Windows-1252 here
// (the code page of an English Windows).
#pragma once

#include "platform/portable/types.h"

using LPBOOL = BOOL*;

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x0001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x0008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x0080;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x0400;

inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

UINT GetACP();

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceCount, LPWSTR destination,
                        int destinationCount);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceCount, LPSTR destination,
                        int destinationCount, LPCSTR defaultChar, LPBOOL usedDefaultChar);
