// Drop lists and storage media.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/portable/conversion.h"
#include "platform/portable/shell.h"

namespace platform::portable {
namespace {

// The names of a drop list. Windows trusts the block; here every read stays inside it: a list
// whose names start outside the block is empty, and it ends with the block, so that a name left
// without its NUL at the block's end is not part of it.
std::vector<std::u16string> ReadDropList(const unsigned char* block, SIZE_T size) {
  std::vector<std::u16string> names;
  DROPFILES header;
  if (size < sizeof(header)) return names;
  std::memcpy(&header, block, sizeof(header));
  SIZE_T at = header.pFiles;
  if (header.fWide) {
    std::u16string name;
    while (at + sizeof(char16_t) <= size) {
      char16_t unit;
      std::memcpy(&unit, block + at, sizeof(unit));
      at += sizeof(unit);
      if (unit != u'\0') {
        name.push_back(unit);
        continue;
      }
      if (name.empty()) break;
      names.push_back(std::move(name));
      name.clear();
    }
    return names;
  }
  while (at < size) {
    const auto* start = reinterpret_cast<const char*>(block + at);
    const void* end = std::memchr(start, '\0', size - at);
    if (end == nullptr || end == start) break;
    const auto length = static_cast<int>(static_cast<const char*>(end) - start);
    std::u16string name(static_cast<std::size_t>(length), u'\0');
    MultiByteToWideChar(CP_ACP, 0, start, length, name.data(), length);
    names.push_back(std::move(name));
    at += static_cast<SIZE_T>(length) + 1;
  }
  return names;
}

}  // namespace
}  // namespace platform::portable

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT capacity) {
  const auto memory = reinterpret_cast<HGLOBAL>(drop);
  const auto* block = static_cast<const unsigned char*>(GlobalLock(memory));
  if (block == nullptr) return 0;
  const std::vector<std::u16string> names = platform::portable::ReadDropList(block, GlobalSize(memory));
  GlobalUnlock(memory);
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(names.size());
  if (index >= names.size()) return 0;
  const std::u16string& name = names[index];
  // Without room for even the NUL, Windows reports the length, as without a buffer.
  if (buffer == nullptr || capacity == 0) return static_cast<UINT>(name.size());
  const std::size_t count = std::min<std::size_t>(name.size(), capacity - 1);
  std::memcpy(buffer, name.data(), count * sizeof(WCHAR));
  buffer[count] = u'\0';
  return static_cast<UINT>(count);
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
