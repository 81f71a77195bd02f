/*
 * Finds a file class's context-menu handlers in HKCR and plays Explorer's calls on one of them.
 * The constructor turns the files into shell item lists, gets their data object from the parent
 * folder, creates the handler through COM and initialises it. BuildMenu and Invoke then work on
 * the IContextMenu taken from that same object. Every failing step of construction throws Failure,
 * and Pidl and Key free what was already taken when that happens.
 */
#include "tests/e2e/shell_standin.h"

#include <cstdio>

namespace e2e {
namespace {

// A failed code becomes a Failure naming the step, e.g. E_INVALIDARG gives "what: 0x80070057".
void Check(HRESULT code, const std::string& what) {
  if (FAILED(code)) throw Failure{what + ": " + Hex(code), code};
}

// Reads a key's default value the way Explorer does; empty when there is none.
std::wstring DefaultValue(HKEY parent, const std::wstring& path) {
  wchar_t buffer[1024];
  // RegGetValueW counts in bytes, so this is 2048 bytes. A longer value, or one that is not
  // REG_SZ, fails and reads as empty.
  DWORD size = sizeof(buffer);
  const LONG error = RegGetValueW(parent, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (error != ERROR_SUCCESS) return {};
  return buffer;
}

// Owns one item list and frees it once; copying is deleted so that no list is freed twice.
class Pidl {
public:
  Pidl() = default;
  Pidl(const Pidl&) = delete;
  Pidl& operator=(const Pidl&) = delete;
  ~Pidl() { CoTaskMemFree(p_); }
  PIDLIST_ABSOLUTE* Out() { return &p_; }
  PIDLIST_ABSOLUTE Get() const { return p_; }

private:
  PIDLIST_ABSOLUTE p_ = nullptr;
};

// Closes the key only when it was opened, so a failed RegOpenKeyExW leaves nothing to close.
class Key {
public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (k_ != nullptr) RegCloseKey(k_);
  }
  HKEY* Out() { return &k_; }
  HKEY Get() const { return k_; }

private:
  HKEY k_ = nullptr;
};

}  // namespace

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  // Two passes: the first measures, the second fills. The explicit length means no terminator is
  // counted.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string Hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(code)));
  return text;
}

HandlerSet FindContextMenuHandlers(const std::wstring& extension) {
  HandlerSet set;
  set.ProgId = DefaultValue(HKEY_CLASSES_ROOT, extension);
  // An extension with no class has no handler list to read.
  if (set.ProgId.empty()) return set;
  const std::wstring path = set.ProgId + L"\\ShellEx\\ContextMenuHandlers";
  Key handlers;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, handlers.Out()) != ERROR_SUCCESS) return set;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    // Stops at the first error, which is normally the end of the list; a key name longer than 255
    // characters also ends it.
    if (RegEnumKeyExW(handlers.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // The handler key's default value holds the class; a key named as a class is taken as one.
    std::wstring classText = DefaultValue(handlers.Get(), name);
    if (classText.empty()) classText = name;
    CLSID id;
    // Entries whose text is not a class identifier are skipped.
    if (SUCCEEDED(CLSIDFromString(classText.c_str(), &id))) set.Handlers.emplace_back(name, id);
  }
  return set;
}

ShellHandler::ShellHandler(const CLSID& handlerClass, const std::vector<std::wstring>& paths) {
  if (paths.empty()) throw Failure{"no files selected", E_INVALIDARG};
  // Pidl cannot be copied or moved, so the vector is sized up front; lists made before a throw are
  // still freed.
  std::vector<Pidl> items(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Check(SHParseDisplayName(paths[i].c_str(), nullptr, items[i].Out(), 0, nullptr),
          "SHParseDisplayName " + Utf8(paths[i]));
  }
  Ref<IShellFolder> parent;
  PCUITEMID_CHILD first = nullptr;
  // Only the first file's parent is bound, so every path must lie in that folder. The children
  // point into the lists in items, which outlive their use here.
  Check(SHBindToParent(items[0].Get(), IID_IShellFolder, parent.Out(), &first), "SHBindToParent");
  std::vector<PCUITEMID_CHILD> children;
  for (const Pidl& item : items) children.push_back(ILFindLastID(item.Get()));

  Ref<IDataObject> data;
  Check(parent->GetUIObjectOf(nullptr, static_cast<UINT>(children.size()), children.data(), IID_IDataObject, nullptr,
                              data.Out()),
        "GetUIObjectOf(IDataObject)");

  // The folder's own item list: the first file's list without its last item.
  Pidl folder;
  // Cuts at the last backslash: "C:\a\b.exe" gives "C:\a".
  Check(SHParseDisplayName(paths[0].substr(0, paths[0].find_last_of(L'\\')).c_str(), nullptr, folder.Out(), 0,
                           nullptr),
        "SHParseDisplayName of the folder");

  Check(CoCreateInstance(handlerClass, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit, init_.Out()),
        "CoCreateInstance(IShellExtInit)");
  const std::wstring extension = paths[0].substr(paths[0].find_last_of(L'.'));
  Key classKey;
  const std::wstring progId = DefaultValue(HKEY_CLASSES_ROOT, extension);
  // The result is not checked; if the class key does not open, Initialize gets a null key.
  RegOpenKeyExW(HKEY_CLASSES_ROOT, progId.c_str(), 0, KEY_READ, classKey.Out());
  Check(init_->Initialize(folder.Get(), data.Get(), classKey.Get()), "IShellExtInit::Initialize");
  Check(init_->QueryInterface(IID_IContextMenu, menu_.Out()), "QueryInterface(IContextMenu)");
}

ShellHandler::~ShellHandler() = default;

HRESULT ShellHandler::BuildMenu(HMENU menu, UINT firstId, UINT lastId, std::vector<MenuItem>& items) {
  firstId_ = firstId;
  items.clear();
  // The success code carries the count of identifiers the handler claimed.
  const HRESULT result = menu_->QueryContextMenu(menu, 0, firstId, lastId, CMF_NORMAL);
  const int count = GetMenuItemCount(menu);
  for (int position = 0; position < count; ++position) {
    MenuItem item;
    item.Position = static_cast<UINT>(position);
    item.Id = GetMenuItemID(menu, position);
    wchar_t text[512] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 512;
    if (GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info)) item.Text = text;
    // Only identifiers from firstId up are the handler's; its offset is Id - firstId, e.g. 102 -
    // 100 = 2.
    if (item.Id >= firstId) {
      wchar_t help[512] = {};
      // The wide buffer is passed as CHAR*, but its size, 512, is counted in characters.
      if (SUCCEEDED(menu_->GetCommandString(item.Id - firstId, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help),
                                            512))) {
        item.HelpText = help;
      }
      char helpA[512] = {};
      if (SUCCEEDED(menu_->GetCommandString(item.Id - firstId, GCS_HELPTEXTA, nullptr, helpA, 512))) {
        item.HelpTextA = helpA;
      }
    }
    items.push_back(std::move(item));
  }
  return result;
}

HRESULT ShellHandler::Invoke(UINT offset, HWND owner) {
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof(info);
  info.hwnd = owner;
  // The offset goes in as an integer resource verb, not as a verb string.
  info.lpVerb = MAKEINTRESOURCEA(offset);
  info.nShow = SW_SHOWNORMAL;
  return menu_->InvokeCommand(&info);
}

}  // namespace e2e
