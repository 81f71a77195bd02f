// Files and file mapping for the portable target: POSIX files and mmap behind the Win32 calls
// that the image inspection uses, with the results and error codes that Windows gives.
#pragma once

#include "platform/portable/types.h"

// Win32 access-right bits, with Windows' values, so they can be OR-ed together into a
// desiredAccess mask.
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD STANDARD_RIGHTS_READ = 0x00020000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
// Works out to 0x00120089: read data, attributes and extended attributes, plus standard read
// rights and synchronize.
inline constexpr DWORD FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
// The generic read right is the top bit, apart from the specific bits above.
inline constexpr DWORD GENERIC_READ = 0x80000000u;

// Share modes are bits and combine: 1 | 4 lets others read and delete while the file is open.
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
inline constexpr DWORD FILE_SHARE_DELETE = 4;

// Creation dispositions are plain values from 1 to 5, not bits, so exactly one of them is passed.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// GetFileSize returns this as the low word on failure; a real size can have the same low word, so
// the last error tells the two apart.
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// PAGE_READONLY goes to CreateFileMappingW's protect, and FILE_MAP_READ to MapViewOfFileEx's
// desiredAccess.
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD FILE_MAP_READ = 0x0004;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Returns the low 32 bits of the size and stores the high 32 bits through fileSizeHigh when it is
// given.
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh,
                       DWORD fileOffsetLow, SIZE_T numberOfBytesToMap, LPVOID baseAddress);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
// Each handle from CreateFileW or CreateFileMappingW is given back here.
BOOL CloseHandle(HANDLE object);
