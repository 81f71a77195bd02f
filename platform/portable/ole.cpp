// OLE helpers: task memory, BSTRs, number text, GUID text and (missing) activation.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "platform/portable/fault_injection.h"
#include "platform/portable/ole.h"

namespace platform::portable {
namespace {

// Blocks handed out by one allocator. Freeing what it did not hand out (or freeing twice) is
// ignored, where Windows would corrupt its heap.
struct LiveBlocks {
  std::mutex Lock;
  std::set<void*> Blocks;

  void Add(void* block) {
    std::lock_guard guard(Lock);
    Blocks.insert(block);
  }
  bool Remove(void* block) {
    std::lock_guard guard(Lock);
    return Blocks.erase(block) != 0;
  }
  std::size_t Count() {
    std::lock_guard guard(Lock);
    return Blocks.size();
  }
};

LiveBlocks& TaskBlocks() {
  static LiveBlocks blocks;
  return blocks;
}

LiveBlocks& Strings() {
  static LiveBlocks blocks;
  return blocks;
}

// A BSTR's byte length is kept in the 4 bytes before its first character.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

}  // namespace
}  // namespace platform::portable

using platform::portable::kPrefix;

LPVOID CoTaskMemAlloc(SIZE_T bytes) {
  if (platform::portable::ShouldFail(platform::testing::Call::CoTaskMemAlloc)) return nullptr;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr) platform::portable::TaskBlocks().Add(block);
  return block;
}

void CoTaskMemFree(LPVOID memory) {
  if (memory != nullptr && platform::portable::TaskBlocks().Remove(memory)) std::free(memory);
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<OLECHAR>::length(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (platform::portable::ShouldFail(platform::testing::Call::SysAllocStringLen)) return nullptr;
  // The byte length must fit the 32-bit prefix.
  if (length > (std::numeric_limits<std::uint32_t>::max() - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  const std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::calloc(kPrefix + bytes + sizeof(OLECHAR), 1));
  if (block == nullptr) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  const auto byteLength = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &byteLength, kPrefix);
  auto* characters = reinterpret_cast<OLECHAR*>(block + kPrefix);
  if (text != nullptr) std::memcpy(characters, text, bytes);
  platform::portable::Strings().Add(characters);
  return characters;
}

void SysFreeString(BSTR text) {
  if (text == nullptr || !platform::portable::Strings().Remove(text)) return;
  std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t byteLength;
  std::memcpy(&byteLength, reinterpret_cast<unsigned char*>(text) - kPrefix, kPrefix);
  return byteLength / sizeof(OLECHAR);
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
  constexpr int kLength = 39;  // with the NUL
  if (buffer == nullptr || capacity < kLength) return 0;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  int at = 0;
  auto put = [&](char c) { buffer[at++] = static_cast<OLECHAR>(c); };
  auto hex = [&](std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put(kDigits[(value >> shift) & 0xF]);
  };
  put('{');
  hex(guid.Data1, 8);
  put('-');
  hex(guid.Data2, 4);
  put('-');
  hex(guid.Data3, 4);
  put('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) put('-');
    hex(guid.Data4[i], 2);
  }
  put('}');
  buffer[at] = u'\0';
  return kLength;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = nullptr;
  auto* buffer = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, buffer, 39);
  *text = buffer;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  return REGDB_E_CLASSNOTREG;
}

namespace platform::testing {

std::size_t LiveBStringCount() { return platform::portable::Strings().Count(); }
std::size_t TaskMemBlockCount() { return platform::portable::TaskBlocks().Count(); }

}  // namespace platform::testing

HRESULT VarUI4FromStr(OLECHAR*, LCID, ULONG, ULONG*) { return DISP_E_TYPEMISMATCH; }
