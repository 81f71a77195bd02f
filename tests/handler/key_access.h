// Makes a key unreadable for as long as the owner lives, to reach the paths where opening a key
// for reading is denied. On Windows a key's security descriptor does it (an empty access-control
// list, which Wine enforces too); on portable the substitute's test hook.
#pragma once

#include "platform/win32.h"

namespace handlertest {

class UnreadableKey {
public:
  // `path` is below HKEY_LOCAL_MACHINE; Result() is 0 when the key was made unreadable.
  explicit UnreadableKey(WString path);
  ~UnreadableKey();
  UnreadableKey(const UnreadableKey&) = delete;
  UnreadableKey& operator=(const UnreadableKey&) = delete;

  LSTATUS Result() const { return Made; }

private:
  WString Path;
  LSTATUS Made;
};

}  // namespace handlertest
