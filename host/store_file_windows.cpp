#include "host/store_file.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <io.h>
#include <system_error>

namespace host {
namespace {

std::string Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

// Windows has no FIFO in the file system; a folder or a device name (NUL, CON) is what a wrong
// path can name, and neither is a regular file.
FileBytes ReadBoundedFile(const std::filesystem::path& path, std::uintmax_t limit) {
  FileBytes result;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    result.Missing = true;
    result.Error = "no such file";
    return result;
  }
  if (std::filesystem::is_directory(status)) {
    result.Error = "is a folder, not a regular file";
    return result;
  }
  if (!std::filesystem::is_regular_file(status)) {
    result.Error = "is not a regular file";
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.Error = "cannot open the file";
    return result;
  }
  std::string bytes;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) {
      result.Error = "is larger than the limit of " + SizeText(limit) + " for such files";
      return result;
    }
  }
  if (in.bad()) {
    result.Error = "cannot read the file";
    return result;
  }
  result.Bytes = std::move(bytes);
  return result;
}

FileBytes ReadStandardInput(std::uintmax_t limit) {
  FileBytes result;
  // Text mode would turn CR LF into LF and stop at a Ctrl+Z: a UTF-16 script would not survive.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    bytes.append(buffer, got);
    if (bytes.size() > limit) {
      result.Error = "is larger than the limit of " + SizeText(limit) + " for such input";
      return result;
    }
    if (got < sizeof buffer) break;
  }
  if (std::ferror(stdin)) {
    result.Error = "cannot read";
    return result;
  }
  result.Bytes = std::move(bytes);
  return result;
}

StoreWriter::~StoreWriter() = default;

// The registry on Windows is the real one; no verb keeps a store file there.
std::unique_ptr<StoreWriter> StoreWriter::Open(const std::filesystem::path& path, std::string& error) {
  error = Text(path) + ": on Windows the real registry is used, not a .reg store";
  return nullptr;
}

std::optional<std::string> StoreWriter::Replace(const std::string&) {
  return "on Windows the real registry is used, not a .reg store";
}

}  // namespace host
