#include <windows.h>

#include <gtest/gtest.h>

#include "tests/handler/key_access.h"

namespace handlertest {
namespace {

// An empty list grants nothing to anyone; a null list (no list at all) grants everything. The
// key's owner may always change the list, so the key can be opened again to restore it.
LSTATUS SetDacl(const WString& path, bool empty) {
  HKEY key = nullptr;
  LSTATUS result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC, &key);
  if (result != ERROR_SUCCESS) return result;
  SECURITY_DESCRIPTOR descriptor;
  ACL list;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::InitializeAcl(&list, sizeof list, ACL_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, empty ? &list : nullptr, FALSE);
  result = ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor);
  ::RegCloseKey(key);
  return result;
}

}  // namespace

UnreadableKey::UnreadableKey(WString path) : Path(std::move(path)), Made(SetDacl(Path, true)) {}

UnreadableKey::~UnreadableKey() {
  if (Made == ERROR_SUCCESS) {
    EXPECT_EQ(SetDacl(Path, false), ERROR_SUCCESS) << "cannot make the key readable again";
  }
}

}  // namespace handlertest
