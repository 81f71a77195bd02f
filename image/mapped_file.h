// Owners of the file handle and of the mapping and view through which an image is read.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// Owns one open file handle. A failed open leaves Handle null, never INVALID_HANDLE_VALUE.
class CFileHandle {
public:
  CFileHandle() = default;
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;
  ~CFileHandle() { Close(); }

  // Closes the handle if one is open; a failing CloseHandle is ignored.
  void Close();

  HANDLE Handle = nullptr;
};

// Owns one read-only mapping object and one view of it, from offset 0.
class CFileMapping {
public:
  CFileMapping() = default;
  CFileMapping(const CFileMapping&) = delete;
  CFileMapping& operator=(const CFileMapping&) = delete;
  ~CFileMapping() { Unmap(); }

  // Maps the whole file read-only. Returns S_OK, or the HRESULT of the last error of the
  // failing call. A file of 4 GiB or more is refused with ERROR_FILE_TOO_LARGE before any
  // mapping object exists: every offset in an image is 32 bits wide, so such a file is no image
  // we could read, and a view of only the low 32 bits of its size would classify a fragment.
  // Throws std::bad_alloc when the mapping object cannot be made for lack of memory, which says
  // nothing of the file; a view that does not fit (the file's own demand on the address space)
  // is an ordinary failure.
  HRESULT Map(HANDLE file);

  // Unmaps the view, then closes the mapping handle; the second step runs even if the first
  // fails.
  void Unmap();

  const BYTE* View = nullptr;
  DWORD MappedSize = 0;
  HANDLE Handle = nullptr;
  std::uint64_t Offset = 0;
  DWORD Access = 0;
};
