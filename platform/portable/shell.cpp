// Drop lists and storage media.
#include <algorithm>
#include <cstring>

#include "platform/portable/conversion.h"
#include "platform/portable/shell.h"

namespace platform::portable {
namespace {

constexpr UINT kCountFiles = 0xFFFFFFFFu;

// One name of a drop list: where its characters start and how many there are.
struct DropName {
  SIZE_T Start = 0;
  SIZE_T Length = 0;
  SIZE_T Next = 0;  // where the name after it starts
};

// The name at `at`. Windows trusts the block; here every read stays inside it: the list ends at
// an empty name, and with the block, so that a name left without its NUL at the block's end is
// not part of it. False at the end of the list.
bool NameAt(const unsigned char* block, SIZE_T size, bool wide, SIZE_T at, DropName& name) {
  if (wide) {
    SIZE_T end = at;
    for (;; end += sizeof(char16_t)) {
      if (end > size || size - end < sizeof(char16_t)) return false;
      char16_t unit;
      std::memcpy(&unit, block + end, sizeof(unit));
      if (unit == u'\0') break;
    }
    if (end == at) return false;
    name = {at, (end - at) / sizeof(char16_t), end + sizeof(char16_t)};
    return true;
  }
  if (at >= size) return false;
  const void* end = std::memchr(block + at, '\0', size - at);
  if (end == nullptr || end == block + at) return false;
  const auto length = static_cast<SIZE_T>(static_cast<const unsigned char*>(end) - (block + at));
  name = {at, length, at + length + 1};
  return true;
}

// One DragQueryFileW over a block. The reader walks from the cursor when the wanted name lies at
// or after it, so a caller that asks for every index in turn (as the shell's extensions do)
// reads each name once; the count and any earlier index walk from the list's start, as Windows
// does for every call.
class DropListReader final : public BlockReader {
public:
  DropListReader(UINT index, LPWSTR buffer, UINT capacity)
      : m_index(index), m_buffer(buffer), m_capacity(capacity) {}

  void Read(const unsigned char* block, SIZE_T size, BlockCursor& cursor) override {
    DROPFILES header;
    if (size < sizeof(header)) return;
    std::memcpy(&header, block, sizeof(header));
    const bool wide = header.fWide != FALSE;
    const SIZE_T unit = wide ? sizeof(char16_t) : 1;

    UINT index = 0;
    SIZE_T at = header.pFiles;
    // The cursor is trusted only under the header it was found with and when a NUL still ends
    // the name before it: a cheap check that it still points at the start of a name.
    if (m_index != kCountFiles && cursor.Valid && cursor.ListStart == header.pFiles &&
        cursor.Wide == header.fWide && cursor.Index <= m_index && cursor.Offset >= header.pFiles + unit &&
        cursor.Offset <= size && EndsName(block, cursor.Offset, unit)) {
      index = cursor.Index;
      at = cursor.Offset;
    }
    DropName name;
    for (;; ++index) {
      if (!NameAt(block, size, wide, at, name)) {
        if (m_index == kCountFiles) m_result = index;
        return;
      }
      if (index == m_index) break;
      at = name.Next;
    }
    cursor = {true, index, name.Start, header.pFiles, header.fWide};
    // Without room for even the NUL, Windows reports the length, as without a buffer.
    if (m_buffer == nullptr || m_capacity == 0) {
      m_result = static_cast<UINT>(name.Length);
      return;
    }
    const SIZE_T count = std::min<SIZE_T>(name.Length, m_capacity - 1);
    if (wide) {
      std::memcpy(m_buffer, block + name.Start, count * sizeof(WCHAR));
    } else if (count > 0 &&
               MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(block + name.Start),
                                   static_cast<int>(count), m_buffer, static_cast<int>(count)) == 0) {
      return;  // the conversion set the last error
    }
    m_buffer[count] = u'\0';
    m_result = static_cast<UINT>(count);
  }

  UINT Result() const { return m_result; }

private:
  static bool EndsName(const unsigned char* block, SIZE_T offset, SIZE_T unit) {
    for (SIZE_T i = 1; i <= unit; ++i) {
      if (block[offset - i] != 0) return false;
    }
    return true;
  }

  const UINT m_index;
  const LPWSTR m_buffer;
  const UINT m_capacity;
  UINT m_result = 0;
};

}  // namespace
}  // namespace platform::portable

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT capacity) {
  platform::portable::DropListReader reader(index, buffer, capacity);
  if (!platform::portable::ReadBlock(reinterpret_cast<HGLOBAL>(drop), reader)) return 0;
  return reader.Result();
}

// Windows frees the data only when no object was named to release it; the object is released
// whatever the medium.
void ReleaseStgMedium(LPSTGMEDIUM medium) {
  if (medium == nullptr) return;
  if (medium->pUnkForRelease != nullptr) {
    medium->pUnkForRelease->Release();
    return;
  }
  if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal != nullptr) GlobalFree(medium->hGlobal);
}
