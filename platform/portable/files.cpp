// Files and file mapping over POSIX descriptors and mmap.
//
// Windows semantics kept here: a file handle and a mapping object are independent kernel
// objects (closing the file leaves the mapping usable), a mapping's size is fixed when it is
// created, a view outlives both handles until it is unmapped, and an empty file cannot be
// mapped. One difference remains: Windows refuses to truncate a file below a mapped view,
// POSIX does not, and touching a page past a shrunken file's end raises SIGBUS here. Only
// regular files and folders are known: a FIFO, device or socket is refused with
// ERROR_NOT_SUPPORTED, never opened for reading.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/portable/fault_injection.h"
#include "platform/portable/files.h"
#include "platform/portable/file_errors.h"
#include "platform/portable/kernel_objects.h"
#include "platform/portable/win32_call.h"
#include "platform/text.h"

namespace platform::portable {
namespace {

using platform::testing::Call;

class FileObject final : public KernelObject {
public:
  explicit FileObject(int fd) : Fd(fd) {}
  ~FileObject() override { ::close(Fd); }
  const char* KindName() const override { return "file"; }
  const int Fd;
};

class MappingObject final : public KernelObject {
public:
  MappingObject(std::shared_ptr<const FileObject> file, std::uint64_t size) : File(std::move(file)), Size(size) {}
  const char* KindName() const override { return "mapping"; }
  // Holds the file open, as a mapping object does: it outlives the file's handle. Shared rather
  // than a descriptor of its own, which would cost two more system calls a file.
  const std::shared_ptr<const FileObject> File;
  const std::uint64_t Size;
};

struct ViewTable {
  std::mutex Lock;
  // A vector, searched in full: few views live at once, and an erased slot keeps its room, so a
  // view is recorded without allocating once as many were alive before. A failure to record one
  // therefore means memory ran out for the process, not that this file's view could not be made.
  std::vector<std::pair<const void*, std::size_t>> Views;
};

ViewTable& Views() {
  static ViewTable table;
  return table;
}

DWORD Win32ErrorFromErrno(int error, const std::string& path) {
  switch (error) {
    case ENOENT: {
      // CreateFileW tells a missing file (2) from a missing folder on the way to it (3).
      const auto slash = path.find_last_of('/');
      const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
      struct stat info {};
      if (::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
      return ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    default: return Win32ErrorForPath(error);
  }
}

// Adds a handle for a new T that owns `fd`; the descriptor is closed when that fails.
template <typename T, typename... Arguments>
HANDLE AddDescriptorHandle(int fd, Arguments... arguments) {
  std::shared_ptr<T> object;
  try {
    object = std::make_shared<T>(fd, arguments...);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return AddHandle(std::move(object));  // destroying the object closes the descriptor
}

constexpr DWORD kWriteAccess = 0x40000000u /* GENERIC_WRITE */ | 0x0002 /* FILE_WRITE_DATA */ |
                               0x0004 /* FILE_APPEND_DATA */;

}  // namespace
}  // namespace platform::portable

using namespace platform::portable;

// A Win32 call never throws: running out of memory fails it with ERROR_NOT_ENOUGH_MEMORY.
static HANDLE OpenFileHandle(LPCWSTR fileName, DWORD desiredAccess, DWORD creationDisposition,
                              HANDLE templateFile) {
  if (fileName == nullptr || templateFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = platform::ToUtf8(fileName);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Sharing modes have no POSIX counterpart: every open shares everything, which is what the
  // system asks for anyway.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang the open
  flags |= (desiredAccess & kWriteAccess) ? O_RDWR : O_RDONLY;
  switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // A FIFO, device or socket is refused before it is opened: opening some devices acts on them,
  // and nothing here may wait for a writer or read an endless device.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    SetLastError(Win32ErrorFromErrno(errno, path));
    return INVALID_HANDLE_VALUE;
  }
  // Checked again on what was opened: the name may have been replaced since the stat.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    // Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS and says "access denied".
    SetLastError(S_ISDIR(info.st_mode) ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  // O_NONBLOCK stays: it changes nothing for a regular file, the only kind let through.
  SetLastError(NO_ERROR);
  return AddDescriptorHandle<FileObject>(fd);
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  if (ShouldFail(Call::GetFileSize)) return INVALID_FILE_SIZE;
  auto object = LookupHandleAs<FileObject>(file);
  struct stat info {};
  if (!object || ::fstat(object->Fd, &info) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  // A size whose low half is 0xFFFFFFFF is told from a failure by the last error.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(size);
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                   LPSECURITY_ATTRIBUTES /*securityAttributes*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE templateFile) {
  if (ShouldFail(Call::CreateFileW)) return INVALID_HANDLE_VALUE;
  return Win32Call<HANDLE>(INVALID_HANDLE_VALUE,
                   [&] { return OpenFileHandle(fileName, desiredAccess, creationDisposition, templateFile); });
}

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES /*attributes*/, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name) {
  if (ShouldFail(Call::CreateFileMappingW)) return nullptr;
  // Only what the system uses: unnamed, read-only mappings of a file.
  if (protect != PAGE_READONLY || name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = LookupHandleAs<FileObject>(file);
  struct stat info {};
  if (!object || ::fstat(object->Fd, &info) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t size = (std::uint64_t{maximumSizeHigh} << 32) | maximumSizeLow;
  if (size == 0) size = fileSize;
  if (size == 0) {
    SetLastError(ERROR_FILE_INVALID);  // an empty file cannot be mapped
    return nullptr;
  }
  if (size > fileSize) {
    // A read-only mapping cannot grow the file.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(NO_ERROR);
  return Win32Call<HANDLE>(nullptr, [&] { return AddHandle(std::make_shared<MappingObject>(object, size)); });
}

LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh,
                       DWORD fileOffsetLow, SIZE_T numberOfBytesToMap, LPVOID baseAddress) {
  if (ShouldFail(Call::MapViewOfFileEx)) return nullptr;
  auto object = LookupHandleAs<MappingObject>(mapping);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (desiredAccess != FILE_MAP_READ) {
    SetLastError(ERROR_ACCESS_DENIED);  // the mapping is read-only
    return nullptr;
  }
  if (baseAddress != nullptr) {
    SetLastError(ERROR_INVALID_ADDRESS);  // placement is not offered
    return nullptr;
  }
  const std::uint64_t offset = (std::uint64_t{fileOffsetHigh} << 32) | fileOffsetLow;
  if (offset % 65536 != 0) {
    SetLastError(1132);  // ERROR_MAPPED_ALIGNMENT: views start on the allocation granularity
    return nullptr;
  }
  if (offset >= object->Size || numberOfBytesToMap > object->Size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::size_t length = numberOfBytesToMap != 0 ? numberOfBytesToMap
                                                     : static_cast<std::size_t>(object->Size - offset);
  void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, object->File->Fd, static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  try {
    ViewTable& views = Views();
    std::lock_guard guard(views.Lock);
    views.Views.emplace_back(view, length);
  } catch (const std::bad_alloc&) {
    ::munmap(view, length);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(NO_ERROR);
  return view;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  if (ShouldFail(Call::UnmapViewOfFile)) {
    LogRelease("UnmapViewOfFile", nullptr, true);
    return FALSE;
  }
  ViewTable& views = Views();
  std::unique_lock guard(views.Lock);
  // As on Windows, any address inside a view names the whole view, not only its base.
  const auto address = reinterpret_cast<std::uintptr_t>(baseAddress);
  const auto it = std::find_if(views.Views.begin(), views.Views.end(), [address](const auto& entry) {
    const auto base = reinterpret_cast<std::uintptr_t>(entry.first);
    return address >= base && address - base < entry.second;
  });
  if (it == views.Views.end()) {
    guard.unlock();
    LogRelease("UnmapViewOfFile", nullptr, true);
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  ::munmap(const_cast<void*>(it->first), it->second);
  *it = views.Views.back();
  views.Views.pop_back();
  guard.unlock();
  LogRelease("UnmapViewOfFile");
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  const auto known = LookupHandle(object);
  // Closing allocates nothing, so it cannot fail for lack of memory.
  const char* kind = known ? known->KindName() : "invalid";
  if (ShouldFail(Call::CloseHandle)) {
    LogRelease("CloseHandle", kind, true);
    return FALSE;
  }
  // The pseudo handles of the current process (-1, also INVALID_HANDLE_VALUE) and thread (-2)
  // need no closing: Windows accepts the call and does nothing.
  const auto value = reinterpret_cast<std::intptr_t>(object);
  if (value == -1 || value == -2) {
    LogRelease("CloseHandle", kind);
    return TRUE;
  }
  if (!RemoveHandle(object)) {
    LogRelease("CloseHandle", kind, true);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  LogRelease("CloseHandle", kind);
  return TRUE;
}

namespace platform::testing {

std::size_t OpenHandleCount() { return HandleCount(); }

std::size_t MappedViewCount() {
  ViewTable& views = Views();
  std::lock_guard guard(views.Lock);
  return views.Views.size();
}

void ReleaseEverything() {
  {
    ViewTable& views = Views();
    std::lock_guard guard(views.Lock);
    for (const auto& [address, length] : views.Views) ::munmap(const_cast<void*>(address), length);
    views.Views.clear();
  }
  RemoveAllHandles();
}

}  // namespace platform::testing
