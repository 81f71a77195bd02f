// Global memory blocks of kernel32, as drop lists and storage media carry them. A fixed block's
// handle is its address; a moveable block has a handle of its own and a lock count.
#pragma once

#include "platform/portable/types.h"

using HGLOBAL = HANDLE;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

inline constexpr DWORD ERROR_DISCARDED = 157;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
// Null when freed; the handle itself, with ERROR_INVALID_HANDLE, when it names no block.
HGLOBAL GlobalFree(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);

namespace platform::portable {

// Where a reader of a block's contents stopped: the drop list's reader keeps the index and
// offset of the last name it found, so reading a list of n names by index costs n, not n².
struct BlockCursor {
  bool Valid = false;
  UINT Index = 0;
  SIZE_T Offset = 0;
  // What the position was found under; a reader starts over when it no longer matches.
  DWORD ListStart = 0;
  BOOL Wide = FALSE;
};

class BlockReader {
public:
  // Called with the table locked: must not call back into the global memory functions.
  virtual void Read(const unsigned char* data, SIZE_T size, BlockCursor& cursor) = 0;

protected:
  ~BlockReader() = default;
};

// Lets `reader` read the block without a caller's lock. A moveable block keeps the cursor
// beside it until a caller locks the block (which hands out a pointer to write through) or
// frees it; a fixed block is its own handle and may be written without any call, so its reader
// always gets a fresh cursor. False, with the last error set, for an unknown or discarded block.
// Never throws.
bool ReadBlock(HGLOBAL memory, BlockReader& reader);

}  // namespace platform::portable
