#include "tests/handler/message_boxes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/text.h"

namespace handlertest {
namespace {

std::mutex g_lock;
std::vector<ShownBox> g_boxes;

std::string Trimmed(const wchar_t* text) {
  if (text == nullptr) return {};
  std::string out = platform::ToUtf8(WStringView(text));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

int WINAPI RecordBox(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  const std::lock_guard guard(g_lock);
  g_boxes.push_back({Trimmed(text), Trimmed(caption), type});
  return IDOK;
}

using BoxFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// Every import slot of this program that holds `from` gets `to`. The code under test is linked
// into the program, so its calls go through these slots.
int Redirect(BoxFunction from, BoxFunction to) {
  auto* const base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return 0;
  int changed = 0;
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    for (auto* slot = reinterpret_cast<ULONG_PTR*>(base + entry->FirstThunk); *slot != 0; ++slot) {
      if (*slot != reinterpret_cast<ULONG_PTR>(from)) continue;
      DWORD old = 0;
      if (!VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &old)) continue;
      *slot = reinterpret_cast<ULONG_PTR>(to);
      VirtualProtect(slot, sizeof(*slot), old, &old);
      ++changed;
    }
  }
  return changed;
}

BoxFunction RealBox() {
  return reinterpret_cast<BoxFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "MessageBoxW")));
}

}  // namespace

BoxRecorder::BoxRecorder() {
  // A recorder that is not in place would let every box test pass on no box at all.
  if (Redirect(RealBox(), &RecordBox) == 0) ADD_FAILURE() << "no import of MessageBoxW to record";
}

BoxRecorder::~BoxRecorder() {
  Redirect(&RecordBox, RealBox());
  const std::lock_guard guard(g_lock);
  g_boxes.clear();
}

std::vector<ShownBox> BoxRecorder::Take() {
  const std::lock_guard guard(g_lock);
  return std::exchange(g_boxes, {});
}

}  // namespace handlertest
