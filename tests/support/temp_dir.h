// A scratch folder per test, removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace testsupport {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return Root; }
  // Writes a file below the folder and returns its full path.
  std::filesystem::path Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

private:
  std::filesystem::path Root;
};

// A path as the system takes it: UTF-16 on both targets.
WString Wide(const std::filesystem::path& path);

}  // namespace testsupport
