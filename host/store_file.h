// The files the host reads and the store it writes back. A .reg store or a script is a regular
// file of bounded size: a FIFO, a device or a folder is refused at once, without blocking on it,
// and a file over the limit is refused by name of the limit, so a wrong path can neither hang a
// run nor exhaust its memory.
//
// Writing the Linux store: a run that will write takes an exclusive lock on FILE.lock beside the
// store (flock; the lock file stays, since removing it would let two runs lock two different
// files) before it reads, and keeps it until the new file is in place. The lock is on a file of its
// own because the store itself is replaced by rename, and a lock on the old inode would not stop a
// run that opens the new one. The new content goes to a uniquely named temporary file in the same
// folder, is flushed to disk, takes the old file's mode (and its owner and group where the process
// may set them), and is renamed over the store, whose folder is then flushed: readers see the old
// file or the new one, never a mixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The largest .reg file or script read. A command catalogue is a few kilobytes, a registration
// script less; 64 MiB leaves room for any registry an administrator keeps while bounding what a
// wrong path can make a run allocate.
inline constexpr std::uintmax_t kMaxInputBytes = std::uintmax_t{64} << 20;

struct FileBytes {
  std::optional<std::string> Bytes;  // the whole file, when it was read
  std::string Error;                 // why not (UTF-8), to follow the file's name: "is a FIFO, ..."
  bool Missing = false;              // the file does not exist (and Error says so)
};

// Reads a whole regular file of at most `limit` bytes; refuses anything else with a message that
// says what it is ("is a FIFO", "is a folder", "is larger than 64 MiB", ...). Never blocks on a
// FIFO or a device.
FileBytes ReadBoundedFile(const std::filesystem::path& path, std::uintmax_t limit = kMaxInputBytes);

// "-" in place of a file name names standard input, for every verb that reads a file.
inline constexpr std::string_view kStandardInputArgument = "-";

// What messages call the input an argument names: "standard input" for "-", else the argument.
inline std::string InputName(const std::string& argument) {
  return argument == kStandardInputArgument ? std::string("standard input") : argument;
}

// Reads standard input to its end, in binary, refusing more than `limit` bytes as
// ReadBoundedFile does.
FileBytes ReadStandardInput(std::uintmax_t limit = kMaxInputBytes);

// "64 MiB": a byte count for messages.
inline std::string SizeText(std::uintmax_t bytes) {
  if (bytes != 0 && bytes % (std::uintmax_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// A store opened for writing: locked, checked, read. Linux only; on Windows Open refuses, since the
// registry there is the real one.
class StoreWriter {
public:
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;
  ~StoreWriter();  // releases the lock

  // Follows `path` through symlinks to the file they name, creates its folder when it is missing,
  // takes the lock, and checks that the file could be replaced: the folder and an existing file
  // must be writable by this user, and the file must have one link only (a replacement would split
  // hard links apart, leaving the other names with the old content). Then reads the file under the
  // lock (bounded as ReadBoundedFile). Nothing, after setting `error`, when any step fails.
  static std::unique_ptr<StoreWriter> Open(const std::filesystem::path& path, std::string& error);

  // The store's bytes as read under the lock; nothing when the store does not exist yet.
  const std::optional<std::string>& Bytes() const { return Content; }
  // The file that is written: the symlinks' final target.
  const std::filesystem::path& Target() const { return File; }

  // Replaces the store with `bytes` as described above. On failure the store is as it was and the
  // temporary file is gone; the message says why.
  std::optional<std::string> Replace(const std::string& bytes);

private:
  StoreWriter() = default;

  std::filesystem::path File;
  std::optional<std::string> Content;
  unsigned Mode = 0;  // the store's permission bits, owner and group as read
  unsigned Owner = 0;
  unsigned Group = 0;
  int LockFd = -1;
};

}  // namespace host
