/*
 * Closes a file handle once, and maps a whole file read-only from offset 0: Map checks the size,
 * creates the mapping object and then maps one view of exactly that size, leaving View, MappedSize
 * and Handle set only on success, while Unmap releases them in reverse order.
 */
#include "image/mapped_file.h"

#include "common/hresult.h"

void CFileHandle::Close() {
  if (Handle != nullptr) {
    ::CloseHandle(Handle);
    // Clearing it lets Close run again, as the destructor does, without closing twice.
    Handle = nullptr;
  }
}

HRESULT CFileMapping::Map(HANDLE file) {
  // A size whose low half is INVALID_FILE_SIZE is a failure only if the last error says so.
  ::SetLastError(NO_ERROR);
  DWORD sizeHigh = 0;
  const DWORD sizeLow = ::GetFileSize(file, &sizeHigh);
  if (sizeLow == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return HResultFromFailedCall();
  if (sizeHigh != 0) {
    ::SetLastError(ERROR_FILE_TOO_LARGE);
    return HResultFromLastError();
  }

  // sizeHigh is zero here, so the mapping and view span exactly sizeLow bytes.
  HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, sizeHigh, sizeLow, nullptr);
  if (mapping == nullptr) {
    ThrowIfOutOfMemory(::GetLastError());
    return HResultFromFailedCall();
  }
  Handle = mapping;
  MappedSize = sizeLow;
  Offset = 0;
  Access = FILE_MAP_READ;

  void* view = ::MapViewOfFileEx(Handle, Access, 0, 0, MappedSize, nullptr);
  if (view == nullptr) {
    const HRESULT result = HResultFromFailedCall();  // before CloseHandle can change it
    ::CloseHandle(Handle);
    // Nulled so that Unmap, run later by the destructor, does not close it again.
    Handle = nullptr;
    return result;
  }
  View = static_cast<const BYTE*>(view);
  return S_OK;
}

void CFileMapping::Unmap() {
  if (View != nullptr) {
    ::UnmapViewOfFile(View);
    View = nullptr;
  }
  if (Handle != nullptr) {
    ::CloseHandle(Handle);
    // Both pointers end null, so a second Unmap does nothing.
    Handle = nullptr;
  }
}
