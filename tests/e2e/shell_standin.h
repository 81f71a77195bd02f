// Explorer's part in a context menu, played through the shell's own calls: the handler classes
// found from a file's extension, real COM activation, the shell's CF_HDROP data object, a real
// popup menu. Wine's own shell does not load registered context-menu handlers, so the end-to-end
// tests drive our handler the way Explorer does. Windows only.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

// An owned interface pointer.
template <class T>
class Ref {
public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Reset(); }

  void Reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out-parameter: releases what is held first.
  void** Out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }

private:
  T* p_ = nullptr;
};

// A Windows failure with the step that produced it ("SHParseDisplayName C:\x: 0x80070002").
struct Failure {
  std::string What;
  HRESULT Code = S_OK;
};

// The file class of an extension (".exe" -> "exefile") and the class identifiers of its
// ShellEx\ContextMenuHandlers, as Explorer reads them from HKCR.
struct HandlerSet {
  std::wstring ProgId;
  std::vector<std::pair<std::wstring, CLSID>> Handlers;  // handler key name, class
};
HandlerSet FindContextMenuHandlers(const std::wstring& extension);

struct MenuItem {
  UINT Position = 0;
  UINT Id = 0;
  std::wstring Text;
  std::wstring HelpText;   // GetCommandString, GCS_HELPTEXTW
  std::string HelpTextA;   // GetCommandString, GCS_HELPTEXTA
};

// One handler object initialised with a selection of files that share a folder, as Explorer
// does for a right-click. Throws Failure.
class ShellHandler {
public:
  // The files' folder and their data object come from the shell (SHParseDisplayName,
  // SHBindToParent, GetUIObjectOf); the class is created with CoCreateInstance and initialised
  // with the key of the first file's class.
  ShellHandler(const CLSID& handlerClass, const std::vector<std::wstring>& paths);
  ShellHandler(const ShellHandler&) = delete;
  ShellHandler& operator=(const ShellHandler&) = delete;
  ~ShellHandler();

  // QueryContextMenu into `menu` at position 0 with the identifiers from `firstId` up to
  // `lastId`; returns the result and the items read back from the menu.
  HRESULT BuildMenu(HMENU menu, UINT firstId, UINT lastId, std::vector<MenuItem>& items);

  // InvokeCommand with MAKEINTRESOURCE(offset), as Explorer passes a picked item.
  HRESULT Invoke(UINT offset, HWND owner);

private:
  Ref<IShellExtInit> init_;
  Ref<IContextMenu> menu_;
  UINT firstId_ = 0;
};

std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);
std::string Hex(HRESULT code);  // "0x80070002"

}  // namespace e2e
