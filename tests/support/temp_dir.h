// A scratch folder per test, removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
  // Writes `bytes` at the start of a file of `size` bytes whose rest is zero. The rest is made
  // by writing the last byte only, so the file is sparse where the file system allows it and a
  // file of several GiB costs no disk space. Nothing when the file system refuses the size.
  std::optional<std::filesystem::path> WriteSized(const std::string& name, const std::vector<std::uint8_t>& bytes,
                                                  std::uint64_t size) const;

private:
  std::filesystem::path Root;
};

// A path as the system takes it: UTF-16 on both targets.
WString Wide(const std::filesystem::path& path);

}  // namespace testsupport
