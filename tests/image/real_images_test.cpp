// Images made by real compilers and linkers (tests/fixtures, built with mingw-w64 for i686 and
// x86_64), classified from their files on every target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/pe_image.h"
#include "tests/image/image_under_test.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// LUMBRISK_FIXTURE_DIR is supplied at build time, so every target reads the same fixture files
// wherever the build keeps them.
const fs::path kFixtures = LUMBRISK_FIXTURE_DIR;

// One fixture file and what inspecting it must give: the kinds bitmask, whether the optional
// header is PE32+, and the exported names exactly as the export table spells them.
struct Fixture {
  std::string File;
  DWORD Kinds;
  bool Pe32Plus;
  std::vector<std::string> Names;  // in export order
};

std::vector<Fixture> Fixtures() {
  constexpr DWORD kComServer = KIND_NATIVE | KIND_COM_SERVER;
  return {
      {"com_server_i686.dll", kComServer, false, {"DllRegisterServer", "DllUnregisterServer"}},
      {"com_server_x86_64.dll", kComServer, true, {"DllRegisterServer", "DllUnregisterServer"}},
      {"register_only_i686.dll", KIND_NATIVE, false, {"DllGetClassObject", "DllRegisterServer"}},
      {"register_only_x86_64.dll", KIND_NATIVE, true, {"DllGetClassObject", "DllRegisterServer"}},
      {"program_i686.exe", KIND_NATIVE, false, {}},
      {"program_x86_64.exe", KIND_NATIVE, true, {}},
      // Names are compared whole: the i686 stdcall suffix makes them other names.
      {"decorated_i686.dll", KIND_NATIVE, false, {"DllRegisterServer@0", "DllUnregisterServer@0"}},
      {"decorated_x86_64.dll", kComServer, true, {"DllRegisterServer", "DllUnregisterServer"}},
  };
}

// A missing or unreadable file gives an empty vector here, not an error; the size assertion in the
// caller catches that.
std::vector<std::uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RealImages, AreClassifiedFromTheirFiles) {
  for (const Fixture& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.File);
    const fs::path path = kFixtures / fixture.File;
    // ASSERT, not EXPECT, so a missing fixture ends the test before the image is opened.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(SelectedFile::FromPath(testsupport::Wide(path)).Kinds, fixture.Kinds);

    const CPeImage image(testsupport::Wide(path).c_str());
    EXPECT_EQ(image.IsPe32Plus(), fixture.Pe32Plus);
    std::vector<std::string> names;
    for (const ExportEntry& entry : image.Exports) {
      names.emplace_back(entry.Name);
      // None of the fixtures' exports is forwarded, so every entry must carry an empty forwarder.
      EXPECT_EQ(entry.Forwarder, "");
    }
    EXPECT_EQ(names, fixture.Names);
  }
}

TEST(RealImages, EveryPrefixGivesAPossibleKind) {
  for (const Fixture& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.File);
    const auto bytes = ReadAll(kFixtures / fixture.File);
    // More than 1024 bytes also makes bytes[60] to bytes[63] safe to index below.
    ASSERT_GT(bytes.size(), 1024u);
    ASSERT_EQ(imagetest::Inspected(bytes).Kinds(), fixture.Kinds);
    // The little-endian 32-bit value at offset 60 of the DOS header is the file offset of the PE
    // signature; adding the signature's 4 bytes gives the first length that holds all of it.
    const std::size_t signatureEnd = (bytes[60] | bytes[61] << 8 | bytes[62] << 16 | bytes[63] << 24) + 4u;
    // Every prefix, from the empty file to one byte short of the whole, is inspected as if it were
    // the complete file.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      const imagetest::Inspected cut(bytes, length);
      const DWORD kinds = cut.Kinds();
      // ASSERT, not EXPECT, so the first wrong length stops the loop instead of reporting once for
      // each following byte.
      ASSERT_TRUE(kinds == 0 || kinds == 1 || kinds == 3 || kinds == 4 || kinds == 6)
          << "length " << length << ": " << kinds;
      // IsPe must become true at exactly the length that completes the signature, and not one byte
      // sooner or later.
      ASSERT_EQ(cut.Image.IsPe, length >= signatureEnd) << "length " << length;
    }
  }
}

}  // namespace
