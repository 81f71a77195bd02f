// The Win32 file and mapping calls that the image inspection makes, with the results Windows
// gives. The same tests run over the portable substitute and, cross-built, over Wine, so a case
// that passes on both shows the substitute answers like Windows.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/testing.h"
#endif

#include "common/hresult.h"
#include "image/pe_image.h"
#include "tests/support/temp_dir.h"
#include "tools/pe_writer/pe_writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::Wide;

// The Win32 values of GENERIC_WRITE and FILE_MAP_WRITE.
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kFileMapWrite = 0x0002;
constexpr DWORD kMappedAlignment = 1132;  // ERROR_MAPPED_ALIGNMENT
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens as the image inspection does: read access, full sharing, existing files only.
HANDLE OpenForInspection(const WString& path) {
  // FILE_GENERIC_READ with every share mode, so a file that another handle holds open for writing
  // or deleting still opens.
  return ::CreateFileW(path.c_str(), FILE_GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The i / 251 term shifts the i * 7 cycle, so a byte 256 bytes away always differs. A view
  // misplaced by any multiple of 256, a page included, therefore fails the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Closes what a test opened, whatever the checks found.
struct HandleCloser {
  // unique_ptr calls this only for a non-null pointer. A held INVALID_HANDLE_VALUE still reaches
  // CloseHandle, which the last test shows succeeds and does nothing.
  void operator()(void* handle) const { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Sizes 0 and 0 map the whole file at its current length.
HANDLE MapWhole(HANDLE file) { return ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr); }

TEST(CreateFileW, RefusalsCarryWindowsErrorCodes) {
  TempDir dir;
  dir.Write("plain.dll", {'M', 'Z'});
  fs::create_directory(dir.Path() / "folder");
  struct Case {
    const char* What;
    fs::path Path;
    DWORD Error;
  };
  const Case cases[] = {
      {"missing file", dir.Path() / "absent.dll", ERROR_FILE_NOT_FOUND},
      {"missing folder on the way", dir.Path() / "no-folder" / "absent.dll", ERROR_PATH_NOT_FOUND},
      {"two missing folders", dir.Path() / "no-folder" / "deeper" / "absent.dll", ERROR_PATH_NOT_FOUND},
      {"a file used as folder", dir.Path() / "plain.dll" / "absent.dll", ERROR_PATH_NOT_FOUND},
      // Windows opens a folder only when asked with FILE_FLAG_BACKUP_SEMANTICS.
      {"a folder", dir.Path() / "folder", ERROR_ACCESS_DENIED},
      {"empty path", fs::path(), ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ::SetLastError(NO_ERROR);
    const HANDLE file = OpenForInspection(Wide(c.Path));
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), c.Error);
    // Closed only if an open wrongly succeeded, so a failing case leaks no handle.
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
}

#ifndef _WIN32
// Only regular files are read: a FIFO with no writer would block a plain open and a device could
// be read without end, so each is refused at once, and the image gets no kind.
TEST(CreateFileW, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.Path() / "pipe.dll";
  // A FIFO nobody writes to; a plain blocking open of it would wait for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const fs::path socketPath = dir.Path() / "socket.dll";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its NUL, which the strcpy below relies on.
  ASSERT_LT(socketPath.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // The link checks that the kind of file is judged from the target the link resolves to.
  fs::create_symlink(fifo, dir.Path() / "link-to-pipe.dll");

  const struct {
    const char* What;
    fs::path Path;
  } cases[] = {
      {"FIFO without a writer", fifo},
      {"symbolic link to the FIFO", dir.Path() / "link-to-pipe.dll"},
      {"endless character device", "/dev/zero"},
      {"empty character device", "/dev/null"},
      {"socket", socketPath},
  };
  // Counted before and compared after, so a refused open or a CPeImage that never reached a
  // regular file leaves no handle behind.
  const std::size_t handlesBefore = platform::testing::OpenHandleCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ::SetLastError(NO_ERROR);
    const HANDLE file = OpenForInspection(Wide(c.Path));
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), ERROR_NOT_SUPPORTED);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);

    const CPeImage image(Wide(c.Path).c_str());
    // CPeImage keeps no file handle after a refused open and classifies the path as no kind at
    // all.
    EXPECT_EQ(image.File.Handle, nullptr);
    EXPECT_EQ(KindsOf(image), 0u);
  }
  EXPECT_EQ(platform::testing::OpenHandleCount(), handlesBefore);
  ::close(listener);
}
#endif

TEST(CreateFileW, UnreadableFileIsAccessDenied) {
  TempDir dir;
  const fs::path path = dir.Write("locked.dll", {'M', 'Z'});
  fs::permissions(path, fs::perms::none);
  const HANDLE file = OpenForInspection(Wide(path));
  // Read at once, before the filesystem call below can overwrite the last error.
  const DWORD error = ::GetLastError();
  // Read access is restored before any check, so an early return leaves no locked file behind.
  fs::permissions(path, fs::perms::owner_all);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    // Root reads whatever the mode bits say, and on Windows they only set the read-only
    // attribute, which does not stop reading.
    GTEST_SKIP() << "file permissions do not deny reading here (running as root, or under Windows)";
  }
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

TEST(CreateFileW, FileHeldOpenForWritingBySomeoneElseIsOpenedAndMapped) {
  TempDir dir;
  pewriter::ImagePlan plan;
  plan.Exports = pewriter::ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  const fs::path path = dir.Write("busy.dll", pewriter::BuildImage(plan).Data());
  const OwnedHandle writer(
      ::CreateFileW(Wide(path).c_str(), kGenericWrite, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(writer.get(), INVALID_HANDLE_VALUE) << ::GetLastError();

  // The inspection's own read-only open and mapping must succeed next to the writer and classify
  // the image as usual.
  const CPeImage image(Wide(path).c_str());
  EXPECT_NE(image.File.Handle, nullptr);
  EXPECT_NE(image.Mapping.View, nullptr);
  EXPECT_EQ(KindsOf(image), KIND_NATIVE | KIND_COM_SERVER);
}

TEST(GetFileSize, GivesBothHalvesOfTheSize) {
  TempDir dir;
  const fs::path path = dir.Write("sized.bin", Pattern(70001));
  const OwnedHandle file(OpenForInspection(Wide(path)));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
  // 0xABCD is preset so the check proves the call wrote the high half.
  DWORD high = 0xABCD;
  // 70001 fits in the low 32 bits, so the high half must be 0.
  EXPECT_EQ(::GetFileSize(file.get(), &high), 70001u);
  EXPECT_EQ(high, 0u);
}

TEST(GetFileSize, HandleThatIsNotOpenIsInvalid) {
  DWORD high = 0xABCD;
  // A handle value that was never returned by an open.
  EXPECT_EQ(::GetFileSize(reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFFF0}), &high), INVALID_FILE_SIZE);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(high, 0xABCDu);  // left alone on failure
}

TEST(CreateFileMappingW, EmptyFileIsRefusedWithFileInvalid) {
  TempDir dir;
  const OwnedHandle file(OpenForInspection(Wide(dir.Write("empty.dll", {}))));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(MapWhole(file.get()), nullptr);
  EXPECT_EQ(::GetLastError(), ERROR_FILE_INVALID);
  // HResultFromLastError wraps the Win32 code in the HRESULT_FROM_WIN32 form, giving the code
  // ERROR_FILE_INVALID maps to.
  EXPECT_EQ(HResultFromLastError(), static_cast<HRESULT>(0x800703EEu));
}

TEST(CreateFileMappingW, ReadOnlyMappingCannotBeLargerThanTheFile) {
  TempDir dir;
  const OwnedHandle file(OpenForInspection(Wide(dir.Write("short.dll", Pattern(100)))));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
  // A size of 101 for a 100-byte file would have to grow it, and a PAGE_READONLY mapping cannot.
  EXPECT_EQ(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 101, nullptr), nullptr);
  EXPECT_EQ(::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(MapViewOfFileEx, ViewHoldsTheFileByteForByte) {
  TempDir dir;
  const auto bytes = Pattern(10000);  // not a whole number of pages
  const OwnedHandle file(OpenForInspection(Wide(dir.Write("content.bin", bytes))));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
  const OwnedHandle mapping(MapWhole(file.get()));
  ASSERT_NE(mapping.get(), nullptr);
  // The exact byte count, not a page multiple; bytes past 10000 in the last page are not compared.
  const void* view = ::MapViewOfFileEx(mapping.get(), FILE_MAP_READ, 0, 0, bytes.size(), nullptr);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::memcmp(view, bytes.data(), bytes.size()), 0);
  EXPECT_TRUE(::UnmapViewOfFile(view));
}

TEST(MapViewOfFileEx, MappingAndViewOutliveTheHandlesTheyCameFrom) {
  TempDir dir;
  const auto bytes = Pattern(5000);
  HANDLE file = OpenForInspection(Wide(dir.Write("content.bin", bytes)));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE mapping = MapWhole(file);
  ASSERT_NE(mapping, nullptr);
  // The file handle is closed before the view exists, and the mapping must still give one.
  ASSERT_TRUE(::CloseHandle(file));

  const void* view = ::MapViewOfFileEx(mapping, FILE_MAP_READ, 0, 0, bytes.size(), nullptr);
  ASSERT_NE(view, nullptr) << ::GetLastError();
  // The mapping is closed before the view is read; the view alone must keep the bytes readable.
  ASSERT_TRUE(::CloseHandle(mapping));
  EXPECT_EQ(std::memcmp(view, bytes.data(), bytes.size()), 0);
  EXPECT_TRUE(::UnmapViewOfFile(view));
}

TEST(MapViewOfFileEx, RefusalsCarryWindowsErrorCodes) {
  TempDir dir;
  const OwnedHandle file(OpenForInspection(Wide(dir.Write("content.bin", Pattern(100000)))));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
  const OwnedHandle mapping(MapWhole(file.get()));
  ASSERT_NE(mapping.get(), nullptr);
  struct Case {
    const char* What;
    HANDLE Mapping;
    DWORD Access;
    DWORD OffsetLow;
    SIZE_T Bytes;
    DWORD Error;
  };
  // The mapping holds exactly 100000 bytes, so asking for 100001 is refused. An offset of 4096 is
  // refused because view offsets must be a multiple of the 64 KiB allocation granularity. A write
  // view of a PAGE_READONLY mapping is refused too.
  const Case cases[] = {
      {"more bytes than the mapping holds", mapping.get(), FILE_MAP_READ, 0, 100001, ERROR_ACCESS_DENIED},
      {"offset off the allocation granularity", mapping.get(), FILE_MAP_READ, 4096, 0, kMappedAlignment},
      {"write access to a read-only mapping", mapping.get(), kFileMapWrite, 0, 0, ERROR_ACCESS_DENIED},
      {"a handle that is not open", reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFFF0}), FILE_MAP_READ, 0, 0,
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Bytes of 0 maps from the offset to the end of the mapping.
    const void* view = ::MapViewOfFileEx(c.Mapping, c.Access, 0, c.OffsetLow, c.Bytes, nullptr);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(::GetLastError(), c.Error);
    // Unmapped only if a refusal wrongly gave a view.
    if (view != nullptr) ::UnmapViewOfFile(view);
  }
}

TEST(UnmapViewOfFile, AddressOutsideEveryViewIsRefused) {
  TempDir dir;
  const OwnedHandle file(OpenForInspection(Wide(dir.Write("content.bin", Pattern(5000)))));
  const OwnedHandle mapping(MapWhole(file.get()));
  ASSERT_NE(mapping.get(), nullptr);
  const BYTE* view = static_cast<const BYTE*>(::MapViewOfFileEx(mapping.get(), FILE_MAP_READ, 0, 0, 5000, nullptr));
  ASSERT_NE(view, nullptr);

  const auto heap = std::make_unique<BYTE[]>(64);
  BYTE stack = 0;
  // Null, a heap block and a stack byte, none of which lies inside a mapped view.
  const void* const addresses[] = {nullptr, heap.get(), &stack};
  for (const void* address : addresses) {
    SCOPED_TRACE(address == nullptr ? "null" : address == &stack ? "stack" : "heap");
    ::SetLastError(NO_ERROR);
    EXPECT_FALSE(::UnmapViewOfFile(address));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_ADDRESS);
  }

  // Any address inside a view names the whole view; afterwards its base is no view any more.
  EXPECT_TRUE(::UnmapViewOfFile(view + 1234));
  EXPECT_FALSE(::UnmapViewOfFile(view));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(CloseHandle, HandleThatIsNotOpenIsRefused) {
  TempDir dir;
  HANDLE file = OpenForInspection(Wide(dir.Write("content.bin", Pattern(10))));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(::CloseHandle(file));

  // A handle closed just above is as invalid as null or one never opened; closing it a second time
  // must fail.
  const HANDLE handles[] = {nullptr, reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFFF0}), file};
  for (HANDLE handle : handles) {
    SCOPED_TRACE(handle == file ? "closed before" : handle == nullptr ? "null" : "never opened");
    ::SetLastError(NO_ERROR);
    EXPECT_FALSE(::CloseHandle(handle));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(CloseHandle, PseudoHandlesCloseAsANoOp) {
  // INVALID_HANDLE_VALUE is also the current process's pseudo handle (and -2 the current
  // thread's): closing one succeeds and does nothing, so a holder that kept the failed-open
  // value would not notice. CFileHandle therefore never keeps it.
  EXPECT_TRUE(::CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_TRUE(::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2))));
}

}  // namespace
