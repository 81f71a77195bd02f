/*
 * Carries out a shell's calls on one handler object in the order they must come. Create (inline in
 * the header) takes IShellExtInit and then IContextMenu, Initialize hands over the selection,
 * QueryContextMenu fills a popup menu, ReadMenu reads it back and Invoke runs one command. The
 * last three use Menu, so they need a Create that succeeded. The free functions turn arguments
 * into the selection and HRESULTs into message text.
 */
#include "host/handler_session.h"

#include <filesystem>

#include "host/drop_list_data_object.h"
#include "host/registry_selection.h"
#include "server/module_state.h"

namespace host {

ScopedDisplayName::ScopedDisplayName() { LoadDisplayName(); }
ScopedDisplayName::~ScopedDisplayName() { FreeDisplayName(); }

// Create may stop after taking Init alone, so each interface is released only if it was obtained.
HandlerSession::~HandlerSession() {
  if (Menu != nullptr) Menu->Release();
  if (Init != nullptr) Init->Release();
}

HRESULT HandlerSession::Initialize(const std::vector<WString>& paths) {
  DropListDataObject data(paths);
  return Init->Initialize(nullptr, &data, nullptr);
}

HRESULT HandlerSession::QueryContextMenu(HMENU menu, UINT flags) {
  return Menu->QueryContextMenu(menu, 0, kFirstId, kLastId, flags);
}

std::vector<MenuItem> HandlerSession::ReadMenu(HMENU menu) {
  std::vector<MenuItem> items;
  // GetMenuItemCount gives -1 for a menu it cannot read, which leaves the list empty.
  const int count = GetMenuItemCount(menu);
  for (int position = 0; position < count; ++position) {
    MenuItem item;
    item.Position = position;
    item.Id = GetMenuItemID(menu, position);
    // The menu was filled from kFirstId on, so identifier 3 is command offset 2.
    item.Offset = item.Id - kFirstId;
    // The first call, with no buffer, gives the length without the terminator; the second gets a
    // buffer one longer, and a negative count is taken as no text.
    const int length = GetMenuStringW(menu, static_cast<UINT>(position), nullptr, 0, MF_BYPOSITION);
    if (length > 0) {
      std::vector<WCHAR> text(static_cast<std::size_t>(length) + 1, WSTR('\0'));
      const int copied = GetMenuStringW(menu, static_cast<UINT>(position), text.data(), length + 1, MF_BYPOSITION);
      item.Text.assign(text.data(), static_cast<std::size_t>(std::max(copied, 0)));
    }
    // Explorer asks with a buffer of MAX_PATH characters; a longer help text shows cut.
    constexpr UINT kHelpLength = 1024;
    WCHAR wide[kHelpLength] = {};
    // The wide buffer goes through the CHAR* parameter as GCS_HELPTEXTW requires; both buffers
    // start zeroed, and a text is kept only on success.
    item.HelpResult = Menu->GetCommandString(item.Offset, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(wide),
                                             kHelpLength);
    if (SUCCEEDED(item.HelpResult)) item.HelpText = wide;
    CHAR narrow[kHelpLength] = {};
    item.HelpResultA = Menu->GetCommandString(item.Offset, GCS_HELPTEXTA, nullptr, narrow, kHelpLength);
    if (SUCCEEDED(item.HelpResultA)) item.HelpTextA = narrow;
    items.push_back(std::move(item));
  }
  return items;
}

HRESULT HandlerSession::Invoke(UINT offset) {
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof(info);
  // MAKEINTRESOURCEA: the offset in the low 16 bits, nothing above.
  info.lpVerb = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(offset)));
  return Menu->InvokeCommand(&info);
}

std::string SelectedPath(const std::string& argument) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(PathFromUtf8(argument), error);
  if (error) path = PathFromUtf8(argument);
  return Utf8(path.lexically_normal());
}

std::vector<WString> SelectionFromArguments(const std::vector<std::string>& arguments) {
  std::vector<WString> paths;
  for (const std::string& argument : arguments) paths.push_back(platform::FromUtf8(SelectedPath(argument)));
  return paths;
}

std::string SystemText(HRESULT hr) {
  WCHAR text[1024] = {};
  const DWORD written = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       static_cast<DWORD>(hr), 0, text, 1024, nullptr);
  WString result(text, written);
  while (!result.empty() && (result.back() == WSTR('\n') || result.back() == WSTR('\r') || result.back() == WSTR(' '))) {
    result.pop_back();
  }
  return platform::ToUtf8(result);
}

std::string HexCode(HRESULT hr) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto value = static_cast<DWORD>(hr);
  std::string text = "0x";
  // Shifts 28 down to 0 give the eight digits, most significant first: E_FAIL prints as
  // 0x80004005.
  for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0xF];
  return text;
}

}  // namespace host
