// Drop lists (the CF_HDROP medium that the shell hands to an extension) and the release of a
// storage medium.
#pragma once

#include "platform/portable/com.h"
#include "platform/portable/memory.h"

struct POINT {
  LONG x;
  LONG y;
};

// Windows' layout: the file names follow at offset pFiles, each NUL-terminated, the list ended
// by an empty name; wide characters when fWide, else the ANSI code page.
struct DROPFILES {
  DWORD pFiles;
  POINT pt;
  BOOL fNC;
  BOOL fWide;
};
using LPDROPFILES = DROPFILES*;

// With index 0xFFFFFFFF: the number of files. With a buffer: copies the file's name, cut to
// `capacity` - 1 characters and terminated, and returns the characters copied; without one:
// the name's length. An index past the end gives 0.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT capacity);

// Frees the medium's data (or releases pUnkForRelease instead, when set).
void ReleaseStgMedium(LPSTGMEDIUM medium);
