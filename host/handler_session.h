// Drives one handler object through its COM interfaces the way Explorer does: create it, hand it
// a drop list of the selected files, build a context menu in a real popup menu, read the items
// and their help texts back, invoke one. Shared by the menu and invoke verbs and their tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "handler/quillet.h"
#include "host/server_module.h"
#include "platform/win32.h"

namespace host {

// DisplayName loaded for as long as it lives, for tests that make handler objects without the
// module's start-up (which loads it for a ServerModule).
class ScopedDisplayName {
public:
  // Throws CComException when the string table has no display name.
  ScopedDisplayName();
  ~ScopedDisplayName();
  ScopedDisplayName(const ScopedDisplayName&) = delete;
  ScopedDisplayName& operator=(const ScopedDisplayName&) = delete;
};

// Owns one popup menu.
class PopupMenu {
public:
  PopupMenu() : Handle(CreatePopupMenu()) {}
  ~PopupMenu() {
    if (Handle != nullptr) DestroyMenu(Handle);
  }
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;
  const HMENU Handle;
};

struct MenuItem {
  int Position = 0;
  UINT Id = 0;
  UINT Offset = 0;  // Id - the first identifier: the command offset
  WString Text;
  WString HelpText;      // GCS_HELPTEXTW
  std::string HelpTextA; // GCS_HELPTEXTA, in the thread's ANSI code page
  HRESULT HelpResult = S_OK;
  HRESULT HelpResultA = S_OK;
};

// The identifier range Explorer offers: wide enough for any catalogue.
inline constexpr UINT kFirstId = 1;
inline constexpr UINT kLastId = 0x7FFF;

class HandlerSession {
public:
  HandlerSession() = default;
  ~HandlerSession();
  HandlerSession(const HandlerSession&) = delete;
  HandlerSession& operator=(const HandlerSession&) = delete;

  // Creates the handler object through the server's class factory, as a shell does, and takes
  // its two interfaces. The session must be gone before `server` is: its references keep the
  // module's lock, and on Windows its code lives in the DLL. Inline, so that the tests that use
  // the rest of this library need not link a server.
  HRESULT Create(const ServerModule& server) {
    HRESULT hr = server.CreateHandler(IID_IShellExtInit, reinterpret_cast<void**>(&Init));
    if (FAILED(hr)) return hr;
    return Init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&Menu));
  }
  // Initialize with a drop list of `paths`.
  HRESULT Initialize(const std::vector<WString>& paths);
  // QueryContextMenu into `menu` at position 0 with the range kFirstId..kLastId.
  HRESULT QueryContextMenu(HMENU menu, UINT flags = CMF_NORMAL);
  // The items of `menu` with their help texts in both widths.
  std::vector<MenuItem> ReadMenu(HMENU menu);
  // InvokeCommand with the command offset as the verb.
  HRESULT Invoke(UINT offset);

  IShellExtInit* Init = nullptr;
  IContextMenu* Menu = nullptr;
};

// The absolute, normalised path for one command-line argument, in the argument's own bytes
// (UTF-8, or whatever a Linux file name holds).
std::string SelectedPath(const std::string& argument);

// Absolute wide paths for UTF-8 command-line arguments, as the shell would list them.
std::vector<WString> SelectionFromArguments(const std::vector<std::string>& arguments);

// The system's text for `hr`, without its line end; empty when it has none.
std::string SystemText(HRESULT hr);

// "0x" and eight hexadecimal digits.
std::string HexCode(HRESULT hr);

}  // namespace host
