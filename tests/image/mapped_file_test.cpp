// Opening and mapping a file for classification, over the real file calls of each target.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "image/pe_image.h"
#include "tests/support/temp_dir.h"
#include "tools/pe_writer/pe_writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::Wide;

// The first size whose low 32 bits no longer describe the whole file.
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

std::vector<std::uint8_t> ComServerBytes() {
  pewriter::ImagePlan plan;
  plan.Exports = pewriter::ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  return pewriter::BuildImage(plan).Data();
}

TEST(MappedFile, OpeningSequenceHoldsWhatEachOutcomeNeeds) {
  TempDir dir;
  const auto image = ComServerBytes();
  fs::create_directory(dir.Path() / "folder");
  struct Case {
    const char* What;
    fs::path Path;
    bool FileOpen;
    bool Mapped;
    DWORD Kinds;
  };
  // A folder fails to open like a missing path; an empty file opens but is not mapped; a text file
  // is mapped but has no kind.
  const Case cases[] = {
      {"missing file", dir.Path() / "absent.dll", false, false, 0},
      {"missing folder", dir.Path() / "absent" / "absent.dll", false, false, 0},
      {"a folder", dir.Path() / "folder", false, false, 0},
      {"empty file", dir.Write("empty.dll", {}), true, false, 0},
      {"text file", dir.Write("notes.dll", std::vector<std::uint8_t>(100, 'x')), true, true, 0},
      {"COM server", dir.Write("server.dll", image), true, true, KIND_NATIVE | KIND_COM_SERVER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const CPeImage opened(Wide(c.Path).c_str());
    EXPECT_EQ(opened.File.Handle != nullptr, c.FileOpen);
    // Any failed open leaves Handle null rather than INVALID_HANDLE_VALUE, which is why FileOpen
    // is tested against null.
    EXPECT_NE(opened.File.Handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened.Mapping.Handle != nullptr, c.Mapped);
    EXPECT_EQ(opened.Mapping.View != nullptr, c.Mapped);
    // Base is the view's address and is null whenever nothing was mapped.
    EXPECT_EQ(opened.Base, opened.Mapping.View);
    EXPECT_EQ(KindsOf(opened), c.Kinds);
  }
}

TEST(MappedFile, MapGivesAReadOnlyViewOfTheWholeFile) {
  TempDir dir;
  const auto bytes = ComServerBytes();
  const CPeImage opened(Wide(dir.Write("server.dll", bytes)).c_str());
  const CFileMapping& mapping = opened.Mapping;
  ASSERT_NE(mapping.View, nullptr);
  EXPECT_EQ(mapping.MappedSize, bytes.size());
  // The view starts at offset 0 with read access only, and the memcmp shows it holds the file's
  // bytes from its first byte.
  EXPECT_EQ(mapping.Offset, 0u);
  EXPECT_EQ(mapping.Access, static_cast<DWORD>(FILE_MAP_READ));
  EXPECT_EQ(std::memcmp(mapping.View, bytes.data(), bytes.size()), 0);
}

TEST(MappedFile, EmptyFileIsRefusedWithFileInvalid) {
  TempDir dir;
  CFileHandle file;
  file.Handle = ::CreateFileW(Wide(dir.Write("empty.dll", {})).c_str(), FILE_GENERIC_READ, 7, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file.Handle, INVALID_HANDLE_VALUE);
  CFileMapping mapping;
  // A zero-length file is refused with ERROR_FILE_INVALID, and no mapping handle is created for
  // it.
  EXPECT_EQ(mapping.Map(file.Handle), HResultFromWin32(ERROR_FILE_INVALID));
  EXPECT_EQ(mapping.Handle, nullptr);
  EXPECT_EQ(mapping.View, nullptr);
}

TEST(MappedFile, FilesOf4GiBOrMoreGetNoKind) {
  // The low 32 bits of 4 GiB + the image's size are the image's size: a view of that many bytes
  // would show a COM server at the start of a file that no 32-bit offset can describe.
  const auto image = ComServerBytes();
  // Exactly 4 GiB has a low half of 0; 4 GiB plus the image's size has a low half equal to the
  // image's size, the case the comment above describes.
  for (const std::uint64_t size : {k4GiB, k4GiB + image.size()}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const auto path = dir.WriteSized("huge.dll", image, size);
    // GTEST_SKIP returns from the whole test, so the remaining sizes are skipped as well.
    if (!path) GTEST_SKIP() << "the file system refuses a sparse file of " << size << " bytes";

    CPeImage opened(Wide(*path).c_str());
    EXPECT_NE(opened.File.Handle, nullptr);
    EXPECT_EQ(opened.Mapping.Handle, nullptr);
    EXPECT_EQ(opened.Mapping.View, nullptr);
    EXPECT_EQ(opened.Mapping.MappedSize, 0u);
    EXPECT_EQ(KindsOf(opened), 0u);

    CFileMapping mapping;
    // Calling Map directly on the opened handle gives the same failure for both sizes, leaving no
    // handle and no view.
    EXPECT_EQ(mapping.Map(opened.File.Handle), static_cast<HRESULT>(0x800700DFu));
    EXPECT_EQ(mapping.Handle, nullptr);
    EXPECT_EQ(mapping.View, nullptr);
  }
}

TEST(MappedFile, FileOfOneByteLessThan4GiBIsMappedWhole) {
  // Its size's low half is INVALID_FILE_SIZE, which GetFileSize also returns on failure; the last
  // error tells the two apart.
  if (sizeof(void*) < 8) GTEST_SKIP() << "a view of 4 GiB - 1 does not fit a 32-bit address space";
  TempDir dir;
  const auto path = dir.WriteSized("huge.dll", ComServerBytes(), k4GiB - 1);
  if (!path) GTEST_SKIP() << "the file system refuses a sparse file of 4 GiB - 1 bytes";
  // FromPath classifies from the path alone and finds the COM server at the start of this file.
  const SelectedFile file = SelectedFile::FromPath(Wide(*path));
  EXPECT_EQ(file.Kinds, KIND_NATIVE | KIND_COM_SERVER);

  const CPeImage opened(Wide(*path).c_str());
  EXPECT_EQ(opened.Mapping.MappedSize, 0xFFFFFFFFu);
  ASSERT_NE(opened.Mapping.View, nullptr);
  // The last byte lies past the written image, in the file's sparse remainder, and reads as zero;
  // reading it shows the view reaches the file's end.
  EXPECT_EQ(opened.Mapping.View[0xFFFFFFFEu], 0);
}

TEST(SelectedFile, KeepsThePathOfAFileWithoutKind) {
  TempDir dir;
  const WString path = Wide(dir.Path() / "no such folder" / "absent.dll");
  // The path is kept even though no file exists there, and the kind is 0.
  const SelectedFile file = SelectedFile::FromPath(path);
  EXPECT_EQ(file.Path, path);
  EXPECT_EQ(file.Kinds, 0u);
}

TEST(SelectedFile, PathWithSpacesAndNonAsciiLettersIsClassified) {
  TempDir dir;
  // Latin letters with accents, CJK, and a letter outside the BMP (a UTF-16 surrogate pair).
  const fs::path path = dir.Write("Dossier à voir/Ünïcödé 日本語 \xF0\x9D\x92\x9C server.dll", ComServerBytes());
  const WString wide = Wide(path);
  // The surrogate pair's leading unit must appear in the wide path, showing the conversion kept
  // the letter outside the BMP as a pair.
  ASSERT_NE(wide.find(WCHAR{0xD835}), WString::npos);
  const SelectedFile file = SelectedFile::FromPath(wide);
  EXPECT_EQ(file.Path, wide);
  EXPECT_EQ(file.Kinds, KIND_NATIVE | KIND_COM_SERVER);
}

}  // namespace
