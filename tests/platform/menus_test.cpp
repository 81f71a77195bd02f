// Menus built with InsertMenuW and read back, with Windows' results. The same tests run over the
// portable substitute and, cross-built, under Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

// Owns one pop-up menu for the length of a test. The destructor destroys it, and destroying a menu
// also destroys the pop-ups inserted into it, so a pop-up attached with MF_POPUP needs no cleanup
// of its own.
class Menu {
public:
  Menu() : Handle(::CreatePopupMenu()) {}
  ~Menu() { ::DestroyMenu(Handle); }
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;
  HMENU Get() const { return Handle; }

private:
  HMENU Handle;
};

// One menu entry as an identifier and UTF-8 text, so a whole menu can be compared with a single
// EXPECT_EQ against narrow literals.
struct Item {
  UINT Id;
  std::string Text;
  bool operator==(const Item&) const = default;
};

// Lets gtest print an Item as "identifier:text" when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Item& item) { return out << item.Id << ":" << item.Text; }

// The items as identifiers and texts, read through GetMenuItemID and GetMenuStringW.
std::vector<Item> Items(HMENU menu) {
  std::vector<Item> items;
  const int count = ::GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    WCHAR text[64] = {};
    // The copy goes into 64 characters, and the next line checks that the length asked for with no
    // buffer is the same. A text of 64 or more characters would be cut here and fail that check.
    const int length = ::GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
    EXPECT_EQ(::GetMenuStringW(menu, static_cast<UINT>(i), nullptr, 0, MF_BYPOSITION), length);
    // The view is bounded by the returned length, not by the NUL. A pop-up entry has no identifier
    // and reads back as 0xFFFFFFFF.
    items.push_back({::GetMenuItemID(menu, i), platform::ToUtf8(WStringView(text, static_cast<std::size_t>(length)))});
  }
  return items;
}

TEST(InsertMenuW, PlacesItemsByPositionOrBeforeAnIdentifier) {
  Menu menu;
  struct Step {
    UINT Position;
    UINT Flags;
    UINT Id;
    const WCHAR* Text;
  };
  // Traced in order, the menu goes [10], then [11 10], then [11 10 12], then [11 13 10 12].
  // Fourteen goes before 12, giving [11 13 10 14 12], fifteen is appended, and sixteen goes in
  // front. Items inserted without MF_STRING in their flags still come out as string items.
  const Step steps[] = {
      {5, MF_BYPOSITION | MF_STRING, 10, WSTR("ten")},  // past the end of an empty menu: appended
      {0, MF_BYPOSITION, 11, WSTR("eleven")},
      {0xFFFFFFFF, MF_BYPOSITION, 12, WSTR("twelve")},
      {1, MF_BYPOSITION, 13, WSTR("thirteen")},
      {12, MF_BYCOMMAND, 14, WSTR("fourteen")},   // before the item with identifier 12
      {99, MF_BYCOMMAND, 15, WSTR("fifteen")},    // no item 99: appended
      {0, MF_BYPOSITION, 16, WSTR("\u00E5ngstr\u00F6m \u2713")},
  };
  for (const Step& step : steps) {
    ASSERT_NE(::InsertMenuW(menu.Get(), step.Position, step.Flags, step.Id, step.Text), FALSE);
  }
  const std::vector<Item> expected = {{16, "ångström ✓"}, {11, "eleven"}, {13, "thirteen"}, {10, "ten"},
                                      {14, "fourteen"},   {12, "twelve"}, {15, "fifteen"}};
  EXPECT_EQ(Items(menu.Get()), expected);

  WCHAR text[8] = {};
  // A capacity of 5 leaves room for four characters and the NUL, and the result counts only the
  // characters.
  EXPECT_EQ(::GetMenuStringW(menu.Get(), 13, text, 5, MF_BYCOMMAND), 4) << "cut to the capacity less one";
  EXPECT_EQ(WString(text), WSTR("thir"));
  EXPECT_EQ(::GetMenuStringW(menu.Get(), 50, text, 8, MF_BYPOSITION), 0);
  // Position 7 is one past the last of the seven items.
  EXPECT_EQ(::GetMenuItemID(menu.Get(), 7), 0xFFFFFFFFu);
  EXPECT_EQ(::GetMenuState(menu.Get(), 77, MF_BYCOMMAND), 0xFFFFFFFFu);
}

TEST(InsertMenuW, SeparatorsAndPopupsReadBackAsOnWindows) {
  Menu menu;
  // After these inserts the menu holds [more, one, separator, separator 7] and the pop-up holds
  // [20 before inner, 21 inner], which the counts below confirm.
  ASSERT_NE(::InsertMenuW(menu.Get(), 0, MF_BYPOSITION, 1, WSTR("one")), FALSE);
  ASSERT_NE(::InsertMenuW(menu.Get(), 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr), FALSE);
  // A string item without its string is a separator.
  ASSERT_NE(::InsertMenuW(menu.Get(), 2, MF_BYPOSITION | MF_STRING, 7, nullptr), FALSE);
  HMENU popup = ::CreatePopupMenu();
  ASSERT_NE(::InsertMenuW(popup, 0, MF_BYPOSITION, 21, WSTR("inner")), FALSE);
  ASSERT_NE(::InsertMenuW(menu.Get(), 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(popup), WSTR("more")),
            FALSE);
  // By identifier, an item in the pop-up is found too.
  ASSERT_NE(::InsertMenuW(menu.Get(), 21, MF_BYCOMMAND, 20, WSTR("before inner")), FALSE);
  EXPECT_EQ(::GetMenuItemCount(popup), 2);
  EXPECT_EQ(::GetMenuItemCount(menu.Get()), 4);

  struct Case {
    UINT Position;
    UINT Id;
    UINT State;
    int Length;
  };
  // For the pop-up entry, the state carries MF_POPUP with its item count, 2, in the high byte.
  // Both separators read as grayed and disabled with no text, and the one inserted with identifier
  // 7 keeps that identifier.
  const Case cases[] = {
      {0, 0xFFFFFFFF, MF_POPUP | (2u << 8), 4},
      {1, 1, 0, 3},
      {2, 0, MF_SEPARATOR | MF_GRAYED | MF_DISABLED, 0},
      {3, 7, MF_SEPARATOR | MF_GRAYED | MF_DISABLED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.Position);
    EXPECT_EQ(::GetMenuItemID(menu.Get(), static_cast<int>(c.Position)), c.Id);
    EXPECT_EQ(::GetMenuState(menu.Get(), c.Position, MF_BYPOSITION), c.State);
    EXPECT_EQ(::GetMenuStringW(menu.Get(), c.Position, nullptr, 0, MF_BYPOSITION), c.Length);
  }
  EXPECT_EQ(Items(popup), (std::vector<Item>{{20, "before inner"}, {21, "inner"}}));
}

TEST(DestroyMenu, TakesItsPopupsWithIt) {
  HMENU outer = ::CreatePopupMenu();
  HMENU inner = ::CreatePopupMenu();
  ASSERT_NE(::InsertMenuW(outer, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(inner), WSTR("more")), FALSE);
  ASSERT_NE(::DestroyMenu(outer), FALSE);
  // Once the outer menu is destroyed, neither handle is a menu any more. Both counts give -1, and
  // inserting into the menu or destroying it again fails.
  EXPECT_EQ(::GetMenuItemCount(inner), -1);
  EXPECT_EQ(::GetMenuItemCount(outer), -1);
  EXPECT_EQ(::InsertMenuW(outer, 0, MF_BYPOSITION, 1, WSTR("late")), FALSE);
  EXPECT_EQ(::DestroyMenu(outer), FALSE);
}

}  // namespace
