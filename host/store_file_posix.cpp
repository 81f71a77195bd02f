#include "host/store_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

// The longest chain of symlinks followed, as the kernel's own limit for one path.
constexpr int kMaxSymlinks = 40;

std::string Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Owns one file descriptor.
class Descriptor {
public:
  explicit Descriptor(int fd = -1) : Fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  int Get() const { return Fd; }
  void Reset(int fd) {
    Close();
    Fd = fd;
  }
  // The result of close(2): an error there can be a write that never reached the disk.
  int Close() {
    const int result = Fd >= 0 ? ::close(Fd) : 0;
    Fd = -1;
    return result;
  }

private:
  int Fd;
};

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Opens without blocking (a FIFO without a writer would wait forever otherwise), then refuses
// anything but a regular file before reading a byte.
FileBytes ReadOpen(const std::filesystem::path& path, std::uintmax_t limit, struct stat* status) {
  FileBytes result;
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    const int error = errno;
    result.Missing = error == ENOENT;
    result.Error = result.Missing ? "no such file" : "cannot open: " + ErrnoText(error);
    return result;
  }
  struct stat own {};
  struct stat& info = status != nullptr ? *status : own;
  if (::fstat(file.Get(), &info) != 0) {
    result.Error = "cannot read: " + ErrnoText(errno);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.Error = std::string("is ") + KindOf(info.st_mode) + ", not a regular file";
    return result;
  }
  const auto tooLarge = [&] { return "is larger than the limit of " + SizeText(limit) + " for such files"; };
  if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    result.Error = tooLarge();
    return result;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  // Read to the end, which a growing file may put past the size seen: one byte over the limit
  // is enough to refuse it.
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > limit) {
        result.Error = tooLarge();
        return result;
      }
      bytes.resize(std::min<std::uintmax_t>(limit + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    const ssize_t got = ::read(file.Get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.Error = "cannot read: " + ErrnoText(errno);
      return result;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  result.Bytes = std::move(bytes);
  return result;
}

// The file a path names at the end of its symlinks; the path itself when it names no symlink
// (missing files included).
std::optional<std::filesystem::path> FollowLinks(std::filesystem::path path, std::string& error) {
  for (int followed = 0;; ++followed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      error = Text(path) + ": " + ErrnoText(errno);
      return std::nullopt;
    }
    if (!S_ISLNK(info.st_mode)) return path;
    if (followed == kMaxSymlinks) {
      error = Text(path) + ": more than " + std::to_string(kMaxSymlinks) + " symlinks in a row";
      return std::nullopt;
    }
    std::error_code readError;
    const std::filesystem::path target = std::filesystem::read_symlink(path, readError);
    if (readError) {
      error = Text(path) + ": cannot read the symlink: " + readError.message();
      return std::nullopt;
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

// Removes a temporary file unless it was renamed into place.
class TemporaryFile {
public:
  TemporaryFile(int folder, std::string name) : Folder(folder), Name(std::move(name)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!Kept) ::unlinkat(Folder, Name.c_str(), 0);
  }
  void Keep() { Kept = true; }

private:
  int Folder;
  std::string Name;
  bool Kept = false;
};

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

FileBytes ReadBoundedFile(const std::filesystem::path& path, std::uintmax_t limit) {
  return ReadOpen(path, limit, nullptr);
}

FileBytes ReadStandardInput(std::uintmax_t limit) {
  FileBytes result;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.Error = "cannot read: " + ErrnoText(errno);
      return result;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // One chunk past the limit is enough to refuse: the rest is never held.
    if (bytes.size() > limit) {
      result.Error = "is larger than the limit of " + SizeText(limit) + " for such input";
      return result;
    }
  }
  result.Bytes = std::move(bytes);
  return result;
}

StoreWriter::~StoreWriter() {
  // Closing the descriptor releases the lock.
  if (LockFd >= 0) ::close(LockFd);
}

std::unique_ptr<StoreWriter> StoreWriter::Open(const std::filesystem::path& path, std::string& error) {
  std::unique_ptr<StoreWriter> store(new StoreWriter());
  const std::optional<std::filesystem::path> file = FollowLinks(path, error);
  if (!file) return nullptr;
  store->File = *file;
  // Not a regular file: refused before a lock file is made beside it (in /dev, say).
  if (struct stat info {}; ::stat(file->c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = Text(*file) + ": is " + KindOf(info.st_mode) + ", not a regular file";
    return nullptr;
  }
  const std::filesystem::path folder = file->has_parent_path() ? file->parent_path() : std::filesystem::path(".");
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    error = "cannot create the folder " + Text(folder) + ": " + made.message();
    return nullptr;
  }
  // The rename needs the folder writable; the user's own access is what counts (root may write
  // a read-only file, as it may with an editor).
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    error = "the folder " + Text(folder) + " is not writable by this user (" + ErrnoText(errno) +
            "), so the store cannot be replaced there; nothing was changed";
    return nullptr;
  }
  if (::faccessat(AT_FDCWD, file->c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    error = Text(*file) + " is not writable by this user (" + ErrnoText(errno) + "); nothing was changed";
    return nullptr;
  }

  std::filesystem::path lockName = *file;
  lockName += ".lock";
  // A lock file made by another user may be read-only to this one: flock works on any descriptor.
  int lock = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (lock < 0 && errno == EACCES) lock = ::open(lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0) {
    error = "cannot open the lock file " + Text(lockName) + ": " + ErrnoText(errno);
    return nullptr;
  }
  store->LockFd = lock;
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = "cannot lock " + Text(lockName) + ": " + ErrnoText(errno);
      return nullptr;
    }
  }

  // Read under the lock: what the last writer left.
  struct stat info {};
  FileBytes read = ReadOpen(*file, kMaxInputBytes, &info);
  if (read.Missing) return store;
  if (!read.Bytes) {
    error = Text(*file) + ": " + read.Error;
    return nullptr;
  }
  if (info.st_nlink > 1) {
    error = Text(*file) + " has " + std::to_string(info.st_nlink) +
            " hard links, and replacing it would leave the other names with the old content; nothing was "
            "changed (keep one name, and make the others symlinks)";
    return nullptr;
  }
  store->Content = std::move(read.Bytes);
  store->Mode = info.st_mode & 07777;
  store->Owner = info.st_uid;
  store->Group = info.st_gid;
  return store;
}

std::optional<std::string> StoreWriter::Replace(const std::string& bytes) {
  const std::filesystem::path folder = File.has_parent_path() ? File.parent_path() : std::filesystem::path(".");
  const std::string name = Text(File.filename());
  const Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.Get() < 0) return "cannot open the folder " + Text(folder) + ": " + ErrnoText(errno);

  // A name of this run's own: two runs never share a temporary file, locked or not.
  std::random_device random;
  Descriptor out;
  std::string temporaryName;
  for (int attempt = 0; out.Get() < 0; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%ld.%08x.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned>(random()));
    temporaryName = "." + name + suffix;
    // A new store gets the usual mode less the umask; an existing one its own mode below.
    out.Reset(::openat(folderFd.Get(), temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                       Content ? 0600 : 0666));
    if (out.Get() < 0 && (errno != EEXIST || attempt == 100)) {
      return "cannot create a temporary file in " + Text(folder) + ": " + ErrnoText(errno);
    }
  }
  TemporaryFile temporary(folderFd.Get(), temporaryName);
  if (Content) {
    // Owner and group as they were, as far as this process may set them: root may give the file
    // back to its owner; another user may at most keep a group it belongs to.
    const auto owner = static_cast<uid_t>(Owner);
    const auto group = static_cast<gid_t>(Group);
    // When neither is allowed, the file is this user's, as a file the user made would be.
    const bool given = ::fchown(out.Get(), owner, group) == 0 || ::fchown(out.Get(), static_cast<uid_t>(-1), group) == 0;
    static_cast<void>(given);
    if (::fchmod(out.Get(), static_cast<mode_t>(Mode)) != 0) return "cannot set the mode of the new " + Text(File) + ": " + ErrnoText(errno);
  }
  if (!WriteAll(out.Get(), bytes) || ::fsync(out.Get()) != 0 || out.Close() != 0) {
    return "cannot write the new " + Text(File) + ": " + ErrnoText(errno) + "; the store is as it was";
  }
  if (::renameat(folderFd.Get(), temporaryName.c_str(), folderFd.Get(), name.c_str()) != 0) {
    return "cannot replace " + Text(File) + ": " + ErrnoText(errno) + "; the store is as it was";
  }
  temporary.Keep();
  // The rename is durable once the folder is on disk.
  if (::fsync(folderFd.Get()) != 0) return "replaced " + Text(File) + ", but could not flush its folder: " + ErrnoText(errno);
  Content = bytes;
  return std::nullopt;
}

}  // namespace host
