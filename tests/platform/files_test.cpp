#include <gtest/gtest.h>

#include "common/hresult.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Files, MissingFileIsFileNotFound) {
  testsupport::TempDir dir;
  const WString path = testsupport::Wide(dir.Path() / "absent.dll");
  HANDLE file = ::CreateFileW(path.c_str(), FILE_GENERIC_READ, 7, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
