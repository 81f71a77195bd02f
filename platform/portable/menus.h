// Menus of user32, kept in memory: enough to build a context menu and read it back.
#pragma once

#include "platform/portable/com.h"

inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_BYPOSITION = 0x0400;
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_ENABLED = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_DISABLED = 0x0002;
inline constexpr UINT MF_CHECKED = 0x0008;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_SEPARATOR = 0x0800;
inline constexpr UINT MF_DEFAULT = 0x1000;

inline constexpr DWORD ERROR_INVALID_MENU_HANDLE = 1401;

HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys the menu and the pop-up menus attached to it.
BOOL DestroyMenu(HMENU menu);
// MF_BYPOSITION: before the item at `position` (at the end when past it). MF_BYCOMMAND: before
// the item with that identifier, in this menu or a pop-up below it (at the end when no item has
// it). With MF_POPUP, `id` is the pop-up's HMENU. A string item without a string is a separator.
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR text);
int GetMenuItemCount(HMENU menu);
// The item's identifier; 0xFFFFFFFF for a pop-up or a position past the end.
UINT GetMenuItemID(HMENU menu, int position);
// Copies the item's text, cut to `capacity` - 1 characters; without a buffer returns the length.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int capacity, UINT flags);
// The item's MF_ flags; 0xFFFFFFFF when there is no such item.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
