/*
 * Marks a key unreadable through the substitute's SetKeyAccess hook and keeps the returned status,
 * so the destructor restores full access only when the marking succeeded.
 */
#include <gtest/gtest.h>

#include "platform/testing.h"
#include "tests/handler/key_access.h"

namespace handlertest {

using platform::testing::KeyAccess;
using platform::testing::SetKeyAccess;

UnreadableKey::UnreadableKey(WString path)
    : Path(std::move(path)), Made(SetKeyAccess(HKEY_LOCAL_MACHINE, Path.c_str(), KeyAccess::Unreadable)) {}

UnreadableKey::~UnreadableKey() {
  if (Made == ERROR_SUCCESS) {
    EXPECT_EQ(SetKeyAccess(HKEY_LOCAL_MACHINE, Path.c_str(), KeyAccess::Full), ERROR_SUCCESS);
  }
}

}  // namespace handlertest
