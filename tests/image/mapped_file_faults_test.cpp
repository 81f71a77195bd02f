// Resource ownership of the mapped image file, seen through the substitute's handle and view table,
// its log of release calls and the failures it injects. Portable only: Windows offers no such view.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "image/pe_image.h"
#include "platform/testing.h"
#include "tests/support/temp_dir.h"
#include "tools/pe_writer/pe_writer.h"

namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;
using testsupport::TempDir;
using testsupport::Wide;
using Log = std::vector<std::string>;

// Expected release-log entries; a release that fails is logged as the same text with " failed"
// appended, which is how the expected logs below are built.
const std::string kUnmap = "UnmapViewOfFile";
const std::string kCloseMapping = "CloseHandle mapping";
const std::string kCloseFile = "CloseHandle file";

// Minimal image exporting both registration names, which the success case expects to classify as
// KIND_NATIVE | KIND_COM_SERVER.
std::vector<std::uint8_t> ComServerBytes() {
  pewriter::ImagePlan plan;
  plan.Exports = pewriter::ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  return pewriter::BuildImage(plan).Data();
}

class MappedFileFaults : public testing::Test {
protected:
  // Each test starts from an empty substitute: no armed failures, an emptied log, and no handle or
  // view left over, so every count and log checked afterwards belongs to this test alone.
  void SetUp() override {
    pt::ClearInjectedFailures();
    pt::TakeReleaseLog();
    ASSERT_EQ(pt::OpenHandleCount(), 0u);
    ASSERT_EQ(pt::MappedViewCount(), 0u);
  }
  // ReleaseEverything reclaims whatever a failed release left with the substitute, so the next
  // test's SetUp assertions hold; the log is emptied after it so that reclamation is never
  // mistaken for a release by the code under test.
  void TearDown() override {
    pt::ClearInjectedFailures();
    pt::ReleaseEverything();
    pt::TakeReleaseLog();
  }

  TempDir Dir;
  // Dir is declared before Server, so the folder exists when the image is written into it during
  // member initialization.
  const fs::path Server = Dir.Write("server.dll", ComServerBytes());
};

TEST_F(MappedFileFaults, EveryPathReleasesWhatItAcquiredInOrder) {
  struct Fault {
    pt::Call Call;
    DWORD Error;
  };
  struct Case {
    const char* What;
    fs::path Path;
    std::optional<Fault> Injected;
    std::size_t HandlesWhileAlive;
    std::size_t ViewsWhileAlive;
    Log LogOfConstruction;
    Log LogOfDestruction;
    DWORD Kinds;
  };
  // A live image holds two handles (file and mapping) and one view on success; a failure after the
  // open leaves only the file handle, closed at destruction, and "view fails" logs its mapping
  // close during construction.
  const Case cases[] = {
      {"success", Server, std::nullopt, 2, 1, {}, {kUnmap, kCloseMapping, kCloseFile}, KIND_NATIVE | KIND_COM_SERVER},
      {"missing file", Dir.Path() / "absent.dll", std::nullopt, 0, 0, {}, {}, 0},
      {"open fails", Server, Fault{pt::Call::CreateFileW, ERROR_SHARING_VIOLATION}, 0, 0, {}, {}, 0},
      {"empty file", Dir.Write("empty.dll", {}), std::nullopt, 1, 0, {}, {kCloseFile}, 0},
      {"size query fails", Server, Fault{pt::Call::GetFileSize, ERROR_GEN_FAILURE}, 1, 0, {}, {kCloseFile}, 0},
      {"mapping fails", Server, Fault{pt::Call::CreateFileMappingW, ERROR_ACCESS_DENIED}, 1, 0, {}, {kCloseFile}, 0},
      // Map closes the mapping itself when the view cannot be made.
      {"view fails", Server, Fault{pt::Call::MapViewOfFileEx, ERROR_NOT_ENOUGH_MEMORY}, 1, 0, {kCloseMapping},
       {kCloseFile}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The failure is armed before construction so it hits the acquisition path; it is cleared at
    // the end of every case, including cases such as "missing file" that never reach the armed
    // call.
    if (c.Injected) pt::FailCall(c.Injected->Call, c.Injected->Error);
    DWORD kinds = 0;
    {
      const CPeImage image(Wide(c.Path).c_str());
      kinds = KindsOf(image);
      EXPECT_EQ(pt::OpenHandleCount(), c.HandlesWhileAlive);
      EXPECT_EQ(pt::MappedViewCount(), c.ViewsWhileAlive);
      // TakeReleaseLog also empties the log, so the check after the scope sees only what the
      // destructor released.
      EXPECT_EQ(pt::TakeReleaseLog(), c.LogOfConstruction);
    }
    EXPECT_EQ(pt::TakeReleaseLog(), c.LogOfDestruction);
    EXPECT_EQ(pt::OpenHandleCount(), 0u);
    EXPECT_EQ(pt::MappedViewCount(), 0u);
    EXPECT_EQ(kinds, c.Kinds);
    pt::ClearInjectedFailures();
  }
}

// Running out of memory while the file is opened or its mapping made says nothing of the file:
// the inspection throws (the shell call fails with E_OUTOFMEMORY) rather than give "no kind",
// with everything released. A view that does not fit is the file's own demand and gives no kind.
TEST_F(MappedFileFaults, OutOfMemoryIsNoKindOnlyWhenTheViewDoesNotFit) {
  struct Case {
    const char* What;
    pt::Call Call;
    DWORD Error;
    bool Throws;
  };
  // Both out-of-memory codes must throw during open or mapping; the same code from the view step
  // must instead give kinds 0 without throwing.
  const Case cases[] = {
      {"open", pt::Call::CreateFileW, ERROR_NOT_ENOUGH_MEMORY, true},
      {"open", pt::Call::CreateFileW, ERROR_OUTOFMEMORY, true},
      {"mapping", pt::Call::CreateFileMappingW, ERROR_NOT_ENOUGH_MEMORY, true},
      {"mapping", pt::Call::CreateFileMappingW, ERROR_OUTOFMEMORY, true},
      {"view", pt::Call::MapViewOfFileEx, ERROR_NOT_ENOUGH_MEMORY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.What) + " " + std::to_string(c.Error));
    pt::FailCall(c.Call, c.Error);
    bool threw = false;
    // Starting at 0xFF, a value no case expects, shows that the 0 required when nothing throws
    // really comes from KindsOf.
    DWORD kinds = 0xFF;
    try {
      const CPeImage image(Wide(Server).c_str());
      kinds = KindsOf(image);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.Throws);
    if (!c.Throws) {
      EXPECT_EQ(kinds, 0u);
    }
    // Whether the constructor threw or returned, nothing stays held, so a throwing path must have
    // released what it had already acquired.
    EXPECT_EQ(pt::OpenHandleCount(), 0u);
    EXPECT_EQ(pt::MappedViewCount(), 0u);
    pt::ClearInjectedFailures();
    pt::TakeReleaseLog();
  }
}

TEST_F(MappedFileFaults, FailingReleaseStepDoesNotStopTheLaterOnes) {
  struct Case {
    const char* What;
    pt::Call Call;
    unsigned Skip;
    Log Expected;
  };
  const Case cases[] = {
      {"unmap fails", pt::Call::UnmapViewOfFile, 0, {kUnmap + " failed", kCloseMapping, kCloseFile}},
      {"closing the mapping fails", pt::Call::CloseHandle, 0, {kUnmap, kCloseMapping + " failed", kCloseFile}},
      {"closing the file fails", pt::Call::CloseHandle, 1, {kUnmap, kCloseMapping, kCloseFile + " failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    {
      CPeImage image(Wide(Server).c_str());
      ASSERT_NE(image.Base, nullptr);
      // Armed after construction so only the destructor's calls meet it; Skip lets that many
      // matching calls pass first, so Skip 1 on CloseHandle spares the mapping close and fails the
      // file close.
      pt::FailCall(c.Call, ERROR_INVALID_HANDLE, c.Skip);
    }
    EXPECT_EQ(pt::TakeReleaseLog(), c.Expected);
    // A failed release leaves its resource with the substitute, and only that one.
    EXPECT_EQ(pt::OpenHandleCount() + pt::MappedViewCount(), 1u);
    // Reclaimed here because SetUp's zero-count check runs only once, before the first case.
    pt::ReleaseEverything();
  }

  // All three failing at once: each is still tried.
  {
    CPeImage image(Wide(Server).c_str());
    pt::FailCall(pt::Call::UnmapViewOfFile, ERROR_INVALID_ADDRESS);
    // Two CloseHandle failures armed one after the other apply to successive calls: the mapping
    // close first, then the file close, as the expected log shows.
    pt::FailCall(pt::Call::CloseHandle, ERROR_INVALID_HANDLE);
    pt::FailCall(pt::Call::CloseHandle, ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(pt::TakeReleaseLog(), (Log{kUnmap + " failed", kCloseMapping + " failed", kCloseFile + " failed"}));
}

TEST_F(MappedFileFaults, OwnersForgetWhatTheyReleasedEvenWhenReleaseFails) {
  CPeImage image(Wide(Server).c_str());
  ASSERT_NE(image.Mapping.View, nullptr);
  pt::FailCall(pt::Call::UnmapViewOfFile, ERROR_INVALID_ADDRESS);
  pt::FailCall(pt::Call::CloseHandle, ERROR_INVALID_HANDLE);
  // Unmap clears View and Handle even when both of its calls fail, so the second Unmap makes no
  // call and the log holds just two entries; the file handle is left for the destructor.
  image.Mapping.Unmap();
  EXPECT_EQ(image.Mapping.View, nullptr);
  EXPECT_EQ(image.Mapping.Handle, nullptr);
  image.Mapping.Unmap();  // nothing left to release: no call at all
  EXPECT_EQ(pt::TakeReleaseLog(), (Log{kUnmap + " failed", kCloseMapping + " failed"}));
}

TEST_F(MappedFileFaults, ViewFailureIsReportedWithItsOwnErrorAfterTheMappingIsClosed) {
  // The mapping is closed between the failure and the return; a CloseHandle that fails too sets
  // another last error, which must not become Map's result.
  struct Case {
    const char* What;
    bool CloseFails;
    Log Expected;
    std::size_t HandlesLeft;
  };
  // HandlesLeft 1 is the test's own file handle; 2 means the mapping handle whose close failed
  // stays with the substitute.
  const Case cases[] = {
      {"closing succeeds", false, {kCloseMapping}, 1},
      {"closing fails", true, {kCloseMapping + " failed"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    CFileHandle file;
    // Share mode 7 is FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE.
    file.Handle = ::CreateFileW(Wide(Server).c_str(), FILE_GENERIC_READ, 7, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file.Handle, INVALID_HANDLE_VALUE);
    pt::FailCall(pt::Call::MapViewOfFileEx, ERROR_NOT_ENOUGH_MEMORY);
    if (c.CloseFails) pt::FailCall(pt::Call::CloseHandle, ERROR_INVALID_HANDLE);

    CFileMapping mapping;
    // The result carries the view's error, not the ERROR_INVALID_HANDLE that the failed close
    // sets.
    EXPECT_EQ(mapping.Map(file.Handle), HResultFromWin32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(mapping.Handle, nullptr);
    EXPECT_EQ(mapping.View, nullptr);
    EXPECT_EQ(pt::TakeReleaseLog(), c.Expected);
    EXPECT_EQ(pt::OpenHandleCount(), c.HandlesLeft);
    file.Close();
    pt::ReleaseEverything();
    pt::TakeReleaseLog();
  }
}

TEST_F(MappedFileFaults, SizeQueryFailureIsAMapFailureBeforeAnyMapping) {
  CFileHandle file;
  file.Handle = ::CreateFileW(Wide(Server).c_str(), FILE_GENERIC_READ, 7, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file.Handle, INVALID_HANDLE_VALUE);
  pt::FailCall(pt::Call::GetFileSize, ERROR_GEN_FAILURE);
  // Would a mapping be attempted, this failure would show it.
  pt::FailCall(pt::Call::CreateFileMappingW, ERROR_NOT_ENOUGH_MEMORY);
  CFileMapping mapping;
  // The result carries GetFileSize's own error, and MappedSize stays 0 because no size was ever
  // taken.
  EXPECT_EQ(mapping.Map(file.Handle), HResultFromWin32(ERROR_GEN_FAILURE));
  EXPECT_EQ(mapping.Handle, nullptr);
  EXPECT_EQ(mapping.MappedSize, 0u);
  // Only the test's own file handle is open, so Map created no mapping handle.
  EXPECT_EQ(pt::OpenHandleCount(), 1u);
}

TEST_F(MappedFileFaults, FileOf4GiBHoldsOnlyTheFileHandle) {
  const auto path = Dir.WriteSized("huge.dll", ComServerBytes(), std::uint64_t{1} << 32);
  if (!path) GTEST_SKIP() << "the file system refuses a sparse file of 4 GiB";
  {
    const CPeImage image(Wide(*path).c_str());
    EXPECT_EQ(KindsOf(image), 0u);
    // A file this size is refused before any mapping is made, so only the file handle is held and
    // destruction closes just that.
    EXPECT_EQ(pt::OpenHandleCount(), 1u);
    EXPECT_EQ(pt::MappedViewCount(), 0u);
  }
  EXPECT_EQ(pt::TakeReleaseLog(), Log{kCloseFile});
}

}  // namespace
