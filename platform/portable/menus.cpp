// Menus in memory. A menu handle is a number from a table, so that a destroyed or made-up
// handle fails with ERROR_INVALID_MENU_HANDLE instead of being followed.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/portable/fault_injection.h"
#include "platform/portable/menus.h"
#include "platform/portable/win32_call.h"
#include "platform/text.h"

namespace platform::portable {
namespace {

// Flags are the MF_ bits from insertion, minus MF_BYPOSITION. A pop-up item has Popup set and Id
// 0; other items have only an Id.
struct MenuItem {
  UINT Flags = 0;
  UINT Id = 0;
  HMENU Popup = nullptr;
  WString Text;
};

// IsPopup records which create call made the menu; items are kept in display order.
struct Menu {
  bool IsPopup = false;
  std::vector<MenuItem> Items;
};

// Like Windows' menu handles: small, never null, a multiple of 4 apart.
constexpr std::uintptr_t kFirstMenuHandle = 0x20000;
// Handles go 0x20000, 0x20004, 0x20008 and so on, and are never reused.
constexpr std::uintptr_t kMenuHandleStep = 4;

struct MenuTable {
  std::recursive_mutex Lock;
  std::map<HMENU, Menu> Menus;
  std::uintptr_t Next = kFirstMenuHandle;
};

MenuTable& Table() {
  static MenuTable table;
  return table;
}

// Sets ERROR_INVALID_MENU_HANDLE on every miss, including misses during a search that goes on to
// succeed.
Menu* Find(MenuTable& table, HMENU handle) {
  const auto it = table.Menus.find(handle);
  if (it == table.Menus.end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }
  return &it->second;
}

// operator[] creates the menu's entry, with no items, under its new handle.
HMENU Create(bool popup) {
  return platform::portable::Win32Call<HMENU>(nullptr, [&]() -> HMENU {
    auto& table = Table();
    std::lock_guard guard(table.Lock);
    const auto handle = reinterpret_cast<HMENU>(table.Next);
    table.Next += kMenuHandleStep;
    table.Menus[handle].IsPopup = popup;
    return handle;
  });
}

// A null Owner means not found. Otherwise Index is into Owner->Items, and Owner may be a pop-up
// below the menu that was searched.
struct ItemPlace {
  Menu* Owner = nullptr;
  std::size_t Index = 0;
};

// The item with identifier `id` in `menu` or, depth first, in a pop-up below it. A pop-up item
// is found by its menu handle, as Windows does. `depth` stops a menu that holds itself.
ItemPlace FindByCommand(MenuTable& table, Menu& menu, UINT id, int depth = 0) {
  // Past 64 levels the search gives up with "not found".
  if (depth > 64) return {};
  for (std::size_t i = 0; i < menu.Items.size(); ++i) {
    MenuItem& item = menu.Items[i];
    if (item.Popup != nullptr) {
      if (Menu* below = Find(table, item.Popup)) {
        if (ItemPlace place = FindByCommand(table, *below, id, depth + 1); place.Owner != nullptr) return place;
      }
      // The pop-up's own handle is compared only after its contents, so an item inside with the
      // same identifier wins. A handle of 0x20004 matches id 0x20004.
      if (static_cast<UINT>(reinterpret_cast<std::uintptr_t>(item.Popup)) == id) return {&menu, i};
    } else if (item.Id == id) {
      return {&menu, i};
    }
  }
  return {};
}

// By position, only this menu's own items count. By command, pop-ups below are searched as well.
ItemPlace FindItem(MenuTable& table, Menu& menu, UINT item, UINT flags) {
  if ((flags & MF_BYPOSITION) != 0) {
    if (item >= menu.Items.size()) return {};
    return {&menu, item};
  }
  return FindByCommand(table, menu, item);
}

// The pop-up handles are copied out before erase, because erase invalidates `it`. A pop-up already
// destroyed, or reached twice, fails the find and is skipped.
void Destroy(MenuTable& table, HMENU handle, int depth = 0) {
  const auto it = table.Menus.find(handle);
  if (it == table.Menus.end() || depth > 64) return;
  std::vector<HMENU> popups;
  for (const MenuItem& item : it->second.Items) {
    if (item.Popup != nullptr) popups.push_back(item.Popup);
  }
  table.Menus.erase(it);
  for (HMENU popup : popups) Destroy(table, popup, depth + 1);
}

}  // namespace
}  // namespace platform::portable

HMENU CreateMenu() { return platform::portable::Create(false); }
HMENU CreatePopupMenu() { return platform::portable::Create(true); }

// Find sets ERROR_INVALID_MENU_HANDLE and the call returns FALSE for an unknown menu; otherwise it
// destroys the menu and its pop-ups.
BOOL DestroyMenu(HMENU menu) {
  return platform::portable::Win32Call<BOOL>(FALSE, [&]() -> BOOL {
    auto& table = platform::portable::Table();
    std::lock_guard guard(table.Lock);
    if (platform::portable::Find(table, menu) == nullptr) return FALSE;
    platform::portable::Destroy(table, menu);
    return TRUE;
  });
}

BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR text) {
  if (platform::portable::ShouldFail(platform::testing::Call::InsertMenuW)) return FALSE;
  return platform::portable::Win32Call<BOOL>(FALSE, [&]() -> BOOL {
    auto& table = platform::portable::Table();
    std::lock_guard guard(table.Lock);
    platform::portable::Menu* target = platform::portable::Find(table, menu);
    if (target == nullptr) return FALSE;
    platform::portable::MenuItem item;
    item.Flags = flags & ~MF_BYPOSITION;
    if ((flags & MF_POPUP) != 0) {
      item.Popup = reinterpret_cast<HMENU>(id);
      // The pop-up has to exist already; otherwise nothing is inserted and the last error is
      // ERROR_INVALID_MENU_HANDLE.
      if (platform::portable::Find(table, item.Popup) == nullptr) return FALSE;
    } else {
      item.Id = static_cast<UINT>(id);
    }
    // A string item without a string is a separator, as on Windows; separators are disabled.
    if ((flags & (MF_SEPARATOR | MF_POPUP)) == 0 && text == nullptr) item.Flags |= MF_SEPARATOR;
    if ((item.Flags & MF_SEPARATOR) != 0) {
      item.Flags |= MF_GRAYED | MF_DISABLED;
    } else if (text != nullptr) {
      item.Text = text;
    }
    std::size_t index = target->Items.size();
    if ((flags & MF_BYPOSITION) != 0) {
      // Past the end clamps to the end: position 5 in a menu of 2 items inserts at index 2.
      index = std::min<std::size_t>(position, target->Items.size());
    } else if (const auto place = platform::portable::FindByCommand(table, *target, position); place.Owner != nullptr) {
      target = place.Owner;
      index = place.Index;
    }  // an identifier that no item has appends, as on Windows
    target->Items.insert(target->Items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    return TRUE;
  });
}

int GetMenuItemCount(HMENU menu) {
  auto& table = platform::portable::Table();
  std::lock_guard guard(table.Lock);
  const platform::portable::Menu* found = platform::portable::Find(table, menu);
  return found == nullptr ? -1 : static_cast<int>(found->Items.size());
}

// 0xFFFFFFFF also comes back for an unknown menu or a negative position.
UINT GetMenuItemID(HMENU menu, int position) {
  auto& table = platform::portable::Table();
  std::lock_guard guard(table.Lock);
  const platform::portable::Menu* found = platform::portable::Find(table, menu);
  if (found == nullptr || position < 0 || static_cast<std::size_t>(position) >= found->Items.size()) {
    return 0xFFFFFFFFu;
  }
  const auto& item = found->Items[static_cast<std::size_t>(position)];
  return item.Popup != nullptr ? 0xFFFFFFFFu : item.Id;
}

// Returns 0 for an unknown menu or item, and also for an item with empty text.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int capacity, UINT flags) {
  auto& table = platform::portable::Table();
  std::lock_guard guard(table.Lock);
  platform::portable::Menu* found = platform::portable::Find(table, menu);
  if (found == nullptr) return 0;
  const auto place = platform::portable::FindItem(table, *found, item, flags);
  if (place.Owner == nullptr) return 0;
  const WString& text = place.Owner->Items[place.Index].Text;
  if (buffer == nullptr || capacity <= 0) return static_cast<int>(text.size());
  // One place is kept for the terminator: with capacity 4 and a 9-character text, 3 characters are
  // copied and 3 is returned.
  const std::size_t count = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity) - 1);
  std::memcpy(buffer, text.data(), count * sizeof(WCHAR));
  buffer[count] = u'\0';
  return static_cast<int>(count);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  auto& table = platform::portable::Table();
  std::lock_guard guard(table.Lock);
  platform::portable::Menu* found = platform::portable::Find(table, menu);
  if (found == nullptr) return 0xFFFFFFFFu;
  const auto place = platform::portable::FindItem(table, *found, item, flags);
  if (place.Owner == nullptr) return 0xFFFFFFFFu;
  const auto& entry = place.Owner->Items[place.Index];
  // A pop-up item keeps MF_POPUP in its flags from InsertMenuW, so that bit shows here.
  UINT state = entry.Flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_DEFAULT | MF_POPUP);
  // A pop-up's state carries its number of items in the high byte.
  if (entry.Popup != nullptr) {
    if (const platform::portable::Menu* below = platform::portable::Find(table, entry.Popup)) {
      // A pop-up with 3 items gives 0x0300 | MF_POPUP, which is 0x0310. The count stops at 255.
      state |= static_cast<UINT>(std::min<std::size_t>(below->Items.size(), 0xFF)) << 8;
    }
  }
  return state;
}

namespace platform::testing {

// Pop-up menus count as well, since each has its own entry in the table.
std::size_t OpenMenuCount() {
  auto& table = platform::portable::Table();
  std::lock_guard guard(table.Lock);
  return table.Menus.size();
}

}  // namespace platform::testing
