/*
 * Creates a scratch folder with a unique random name under the system temp directory, writes test
 * files into it, and deletes the whole tree when the object is destroyed. WriteSized builds on
 * Write by extending the file to the requested size afterwards.
 */
#include "tests/support/temp_dir.h"

#include <fstream>
#include <random>

namespace testsupport {

TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // The loop tries a new random name until create_directory returns true, which it does only
    // when the folder did not already exist.
    Root = base / ("lumbrisk-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(Root)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload is used so the destructor never throws, even if removal fails.
  std::filesystem::remove_all(Root, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const auto path = Root / std::filesystem::u8path(name);
  // create_directories lets a name include subfolders, such as "a/b.bin".
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::optional<std::filesystem::path> TempDir::WriteSized(const std::string& name,
                                                         const std::vector<std::uint8_t>& bytes,
                                                         std::uint64_t size) const {
  const auto path = Write(name, bytes);
  if (size > bytes.size()) {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    // Writing one zero at size - 1 extends the file to exactly `size`. For example, 10 bytes with
    // a size of 4096 means a seek to 4095 and one put, giving 4096 bytes.
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put(0);
    out.close();
    if (!out) return std::nullopt;
  }
  std::error_code error;
  // A `size` smaller than `bytes` also ends here as nullopt, because the file keeps all of its
  // written bytes.
  if (std::filesystem::file_size(path, error) != size || error) return std::nullopt;
  return path;
}

WString Wide(const std::filesystem::path& path) {
  const std::u16string text = path.u16string();
  return WString(text.begin(), text.end());
}

}  // namespace testsupport
