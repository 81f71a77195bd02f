// Classification of images built byte for byte: each case moves one field of an otherwise good
// image and shows what the kinds become.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/image/image_under_test.h"
#include "tools/pe_writer/pe_writer.h"

namespace {

using imagetest::Inspected;
using imagetest::KindsOfBytes;
using pewriter::BuildImage;
using pewriter::BuiltImage;
using pewriter::ExportTable;
using pewriter::ImagePlan;
using Bytes = std::vector<std::uint8_t>;

// The kind flags combine bit by bit, and a COM server is always paired with either native or
// managed here, never on its own. kNone is what a file gets when it is not found to be a PE image
// at all.
constexpr DWORD kNone = 0;
constexpr DWORD kNative = KIND_NATIVE;
constexpr DWORD kComServer = KIND_NATIVE | KIND_COM_SERVER;
constexpr DWORD kManaged = KIND_MANAGED;
constexpr DWORD kManagedComServer = KIND_MANAGED | KIND_COM_SERVER;

// Offsets are counted from NtOffset, the start of the "PE\0\0" signature. The 4-byte signature and
// the 20-byte file header come first, and NumberOfRvaAndSizes lies 92 bytes into a PE32 optional
// header: 4 + 20 + 92 = 0x74. The directory array then starts at 0x78.
constexpr std::uint32_t kPe32NumberOfRvaAndSizes = 0x74;
// In the PE32+ optional header the count lies 108 bytes in, so 4 + 20 + 108 = 0x84, and the
// directory array starts at 0x88.
constexpr std::uint32_t kPe32PlusNumberOfRvaAndSizes = 0x84;
// The CLR runtime header is data directory index 14, the 15th entry. It is present only when
// NumberOfRvaAndSizes is at least 15.
constexpr std::uint32_t kClrEntry = 14;

// An empty export list leaves plan.Exports as the writer defaults it. The "no export directory"
// case relies on this to get an image without exports.
ImagePlan Plan(bool pe32Plus, std::vector<std::string> exports, bool managed = false) {
  ImagePlan plan;
  plan.Pe32Plus = pe32Plus;
  plan.Managed = managed;
  if (!exports.empty()) plan.Exports = ExportTable::Named(exports);
  return plan;
}

// This is the baseline good image: PE32 unless asked otherwise, and exporting both registration
// functions. Every patched case starts from a fresh copy of it.
BuiltImage ComServer(bool pe32Plus = false) {
  return BuildImage(Plan(pe32Plus, {"DllRegisterServer", "DllUnregisterServer"}));
}

std::uint32_t ClrEntryOffset(const BuiltImage& built) { return built.DataDirectoryOffset + 8 * kClrEntry; }

// Build is deferred, so each case's bytes are made only when the case runs, inside its own
// SCOPED_TRACE.
struct Case {
  const char* What;
  std::function<Bytes()> Build;
  DWORD Kinds;
};

// This runs every case through Inspected and compares the kind flags. For non-PE inputs it also
// checks that the flags and the export list stayed at their defaults.
void ExpectKinds(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Inspected inspected(c.Build());
    EXPECT_EQ(inspected.Kinds(), c.Kinds);
    if (!inspected.Image.IsPe) {
      // Stopped before the headers: nothing else was looked at.
      EXPECT_FALSE(inspected.Image.IsManaged);
      EXPECT_FALSE(inspected.Image.IsComServer);
      EXPECT_TRUE(inspected.Image.Exports.empty());
    }
  }
}

TEST(Classification, FilesWithoutPeHeadersHaveNoKind) {
  // Offset 60 (0x3C) is e_lfanew in the DOS header. Most of the cases below overwrite that field,
  // or the signature at nt, with one 32-bit value.
  const auto patched = [](std::uint32_t offset, std::uint32_t value) {
    return [=] {
      BuiltImage built = ComServer();
      built.Image.Put32(offset, value);
      return built.Data();
    };
  };
  // This keeps only the first length bytes of the baseline image, to cut the file at a chosen
  // point.
  const auto prefix = [](std::size_t length) {
    return [=] {
      Bytes bytes = ComServer().Data();
      bytes.resize(length);
      return bytes;
    };
  };
  // These are measured once from a baseline image. Every call to ComServer() builds the same
  // layout, so size and nt hold for the images the cases patch.
  const std::size_t size = ComServer().Data().size();
  const std::uint32_t nt = ComServer().NtOffset;
  ExpectKinds({
      {"empty file", [] { return Bytes{}; }, kNone},
      {"text", [] { return Bytes(300, 'x'); }, kNone},
      {"lower-case mz", [] {
         Bytes bytes = ComServer().Data();
         // Only the first byte changes. The expected kNone shows that the "MZ" check is
         // case-sensitive.
         bytes[0] = 'm';
         return bytes;
       }, kNone},
      {"DOS program, e_lfanew 0", [] { return pewriter::BuildDosProgram(); }, kNone},
      {"e_lfanew 0 in a PE file", patched(60, 0), kNone},
      {"e_lfanew at the DOS stub", patched(60, 64), kNone},
      {"other signature (NE)", patched(nt, 0x454E), kNone},
      {"PE with wrong trailing bytes", patched(nt, 0x01004550), kNone},
      {"DOS header cut in e_lfanew", prefix(62), kNone},
      {"DOS header one byte short", prefix(63), kNone},
      {"negative e_lfanew", patched(60, 0x80000000u), kNone},
      {"e_lfanew -4", patched(60, 0xFFFFFFFCu), kNone},
      {"e_lfanew at the end", patched(60, static_cast<std::uint32_t>(size)), kNone},
      {"signature cut by the end", patched(60, static_cast<std::uint32_t>(size - 3)), kNone},
      {"e_lfanew far past the end", patched(60, 0x7FFFFFF0u), kNone},
      // The signature is the last thing in the file: a PE image whose headers are all absent.
      {"signature ends the file", prefix(nt + 4), kNative},
  });
}

TEST(Classification, RegistrationPairMakesAComServer) {
  // Each call builds a plain image, PE32 or PE32+, that exports exactly the given names.
  const auto named = [](bool pe32Plus, std::vector<std::string> names) {
    return [=] { return BuildImage(Plan(pe32Plus, names)).Data(); };
  };
  ExpectKinds({
      {"PE32 with both", named(false, {"DllRegisterServer", "DllUnregisterServer"}), kComServer},
      {"PE32+ with both", named(true, {"DllRegisterServer", "DllUnregisterServer"}), kComServer},
      {"both, in the other order, among others",
       named(false, {"DllCanUnloadNow", "DllUnregisterServer", "DllGetClassObject", "DllRegisterServer"}), kComServer},
      {"an executable with both", [] {
         ImagePlan plan = Plan(false, {"DllRegisterServer", "DllUnregisterServer"});
         // Clearing the DLL flag does not change the result: the export pair alone decides COM
         // server.
         plan.Dll = false;
         return BuildImage(plan).Data();
       }, kComServer},
      {"only DllRegisterServer", named(false, {"DllRegisterServer", "DllGetClassObject"}), kNative},
      {"only DllUnregisterServer", named(true, {"DllUnregisterServer"}), kNative},
      {"lower case", named(false, {"dllregisterserver", "dllunregisterserver"}), kNative},
      {"one letter's case", named(false, {"DllRegisterserver", "DllUnregisterServer"}), kNative},
      {"longer names", named(false, {"DllRegisterServerEx", "DllUnregisterServer"}), kNative},
      {"a name in a name", named(false, {"_DllRegisterServer", "DllUnregisterServer"}), kNative},
      {"one name twice", named(false, {"DllRegisterServer", "DllRegisterServer"}), kNative},
      // The directory's Size only bounds the forwarder range; the walk does not look at it.
      {"export directory Size 0", [] {
         BuiltImage built = ComServer();
         // DataDirectoryOffset + 4 is the Size field of entry 0, the export directory.
         built.Image.Put32(built.DataDirectoryOffset + 4, 0);
         return built.Data();
       }, kComServer},
  });
}

TEST(Classification, ImagesWithoutReadableExportsAreNative) {
  ExpectKinds({
      {"no export directory", [] { return BuildImage(Plan(false, {})).Data(); }, kNative},
      {"no sections at all", [] {
         BuiltImage built = ComServer();
         // NtOffset + 6 is NumberOfSections: 4 signature bytes plus the 2-byte Machine field come
         // before it. With no sections, no RVA can be resolved.
         built.Image.Put16(built.NtOffset + 6, 0);
         return built.Data();
       }, kNative},
      {"no data directories", [] {
         BuiltImage built = ComServer();
         // ComServer() is PE32 here, so this zeroes the count at the PE32 position. The export
         // entry, still written, is never reached.
         built.Image.Put32(built.NtOffset + kPe32NumberOfRvaAndSizes, 0);
         return built.Data();
       }, kNative},
      {"export directory outside every section", [] {
         BuiltImage built = ComServer(true);
         // This is entry 0's RVA, in a PE32+ image this time, pointed at an address that no
         // section covers.
         built.Image.Put32(built.DataDirectoryOffset, 0x7FFF0000);
         return built.Data();
       }, kNative},
      {"function array outside every section", [] {
         BuiltImage built = ComServer();
         built.Image.Put32(built.ExportDirectoryOffset + 28, 0x7FFF0000);
         return built.Data();
       }, kNative},
      {"NumberOfFunctions 0", [] {
         BuiltImage built = ComServer();
         built.Image.Put32(built.ExportDirectoryOffset + 20, 0);
         return built.Data();
       }, kNative},
      {"name array outside every section", [] {
         BuiltImage built = ComServer();
         built.Image.Put32(built.ExportDirectoryOffset + 32, 0x7FFF0000);
         return built.Data();
       }, kNative},
      {"ordinal array outside every section", [] {
         BuiltImage built = ComServer();
         built.Image.Put32(built.ExportDirectoryOffset + 36, 0x7FFF0000);
         return built.Data();
       }, kNative},
  });
}

TEST(Classification, ClrDirectoryThatResolvesMakesAManagedImage) {
  // This builds an image the writer marks as managed, with NumberOfRvaAndSizes forced to the given
  // count. The last case shows that a huge count is not treated as an error.
  const auto managed = [](bool pe32Plus, std::vector<std::string> exports, std::uint32_t directories) {
    return [=] {
      ImagePlan plan = Plan(pe32Plus, exports, true);
      plan.NumberOfRvaAndSizes = directories;
      return BuildImage(plan).Data();
    };
  };
  const std::vector<std::string> pair = {"DllRegisterServer", "DllUnregisterServer"};
  ExpectKinds({
      {"PE32 managed", managed(false, {}, 16), kManaged},
      {"PE32+ managed", managed(true, {}, 16), kManaged},
      {"managed COM server", managed(false, pair, 16), kManagedComServer},
      {"PE32+ managed COM server", managed(true, pair, 16), kManagedComServer},
      // The CLR entry is the 15th: with 14 entries or fewer it is absent, whatever follows them.
      {"14 directories", managed(false, pair, 14), kComServer},
      {"14 directories, PE32+", managed(true, pair, 14), kComServer},
      {"15 directories", managed(false, pair, 15), kManagedComServer},
      {"no directories: no exports either", managed(false, pair, 0), kNative},
      {"every count is just a count", managed(true, pair, 0xFFFFFFFFu), kManagedComServer},
      {"CLR entry zero", [] { return BuildImage(Plan(false, {})).Data(); }, kNative},
      {"CLR entry outside every section", [] {
         ImagePlan plan = Plan(false, {}, true);
         BuiltImage built = BuildImage(plan);
         // The CLR entry keeps its Size and only its RVA moves, so resolution alone decides the
         // managed flag.
         built.Image.Put32(ClrEntryOffset(built), 0x7FFF0000);
         return built.Data();
       }, kNative},
      {"CLR entry at the end of its section", [] {
         BuiltImage built = BuildImage(Plan(false, {}, true));
         built.Image.Put32(ClrEntryOffset(built), built.CodeRva + 0x200);
         return built.Data();
       }, kNative},
      {"CLR entry at the last byte of its section", [] {
         BuiltImage built = BuildImage(Plan(false, {}, true));
         built.Image.Put32(ClrEntryOffset(built), built.CodeRva + 0x1FF);
         return built.Data();
       }, kManaged},
      // Only whether a section holds the RVA counts; nothing is read there, so the section's
      // bytes may lie outside the file.
      {"CLR entry in a section whose bytes are past the end", [] {
         ImagePlan plan = Plan(false, {});
         // This adds a section covering RVA 0x40010 whose raw bytes are placed far beyond the
         // file.
         plan.ExtraSections.push_back({".clr", 0x1000, 0x40000, 0x1000, 0x7FFFF000});
         BuiltImage built = BuildImage(plan);
         built.Image.Put32(ClrEntryOffset(built), 0x40010);
         return built.Data();
       }, kManaged},
  });
}

TEST(Classification, OnlyMagic0x20BSelectsThePe32PlusLayout) {
  struct MagicCase {
    bool Pe32Plus;
    std::uint16_t Magic;
    DWORD Kinds;
  };
  // Read with the other layout's offsets, the writer's images find no data directories: their
  // count lies where that layout keeps a field the writer leaves 0.
  const MagicCase cases[] = {
      {false, 0x10B, kComServer}, {false, 0x107, kComServer}, {false, 0x000, kComServer},
      {false, 0x20A, kComServer}, {false, 0x20C, kComServer}, {false, 0xFFFF, kComServer},
      {false, 0x20B, kNative},    {true, 0x20B, kComServer},  {true, 0x10B, kNative},
      {true, 0x000, kNative},     {true, 0x20C, kNative},     {true, 0x30B, kNative},
  };
  // PE32 layouts only lose their directories when the magic is 0x20B. A PE32+ layout keeps them
  // only with 0x20B.
  for (const MagicCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Pe32Plus ? "PE32+" : "PE32") << " image, magic " << std::hex << c.Magic);
    ImagePlan plan = Plan(c.Pe32Plus, {"DllRegisterServer", "DllUnregisterServer"});
    plan.Magic = c.Magic;
    const Inspected inspected(BuildImage(plan).Data());
    EXPECT_EQ(inspected.Kinds(), c.Kinds);
    // IsPe32Plus follows the magic alone, not the layout the writer used.
    EXPECT_EQ(inspected.Image.IsPe32Plus(), c.Magic == 0x20B);
  }
}

TEST(Classification, MagicDecidesWhichOffsetsAreRead) {
  // An image laid out as PE32+ whose magic says PE32: the directories are found where a PE32
  // optional header keeps them, and nowhere else.
  ImagePlan plan = Plan(true, {"DllRegisterServer", "DllUnregisterServer"});
  plan.Magic = 0x10B;
  BuiltImage built = BuildImage(plan);
  // As built, the count is read from the PE32 place, which in a PE32+ layout holds a zero field,
  // so nothing resolves.
  ASSERT_EQ(KindsOfBytes(built.Data()), kNative);
  // This writes 16 directories at the PE32 count position, then puts the export entry where a PE32
  // array begins (0x78 and 0x7C).
  built.Image.Put32(built.NtOffset + kPe32NumberOfRvaAndSizes, 16);
  built.Image.Put32(built.NtOffset + 0x78, built.ExportDirectoryRva);
  built.Image.Put32(built.NtOffset + 0x7C, built.ExportDirectorySize);
  EXPECT_EQ(KindsOfBytes(built.Data()), kComServer);
  built.Image.Put32(built.NtOffset + 0xE8, built.CodeRva);  // the PE32 place of the CLR entry
  EXPECT_EQ(KindsOfBytes(built.Data()), kManagedComServer);

  // And the other way: a PE32 layout whose magic says PE32+.
  plan = Plan(false, {"DllRegisterServer", "DllUnregisterServer"});
  plan.Magic = 0x20B;
  built = BuildImage(plan);
  ASSERT_EQ(KindsOfBytes(built.Data()), kNative);
  // This is the mirror case: the count goes at 0x84, the export entry at 0x88 and 0x8C, and the
  // CLR entry at 0x88 + 0x70 = 0xF8.
  built.Image.Put32(built.NtOffset + kPe32PlusNumberOfRvaAndSizes, 16);
  built.Image.Put32(built.NtOffset + 0x88, built.ExportDirectoryRva);
  built.Image.Put32(built.NtOffset + 0x8C, built.ExportDirectorySize);
  EXPECT_EQ(KindsOfBytes(built.Data()), kComServer);
  built.Image.Put32(built.NtOffset + 0xF8, built.CodeRva);
  EXPECT_EQ(KindsOfBytes(built.Data()), kManagedComServer);
}

using Slots = std::vector<std::pair<DWORD, std::string>>;

// The export list as (index, name) pairs.
Slots NamedSlots(const Inspected& inspected) {
  Slots slots;
  // The list keeps walk order, so comparisons also check the order in which slots are reported.
  for (const ExportEntry& entry : inspected.Image.Exports) slots.emplace_back(entry.Index, std::string(entry.Name));
  return slots;
}

TEST(ExportWalk, FirstNameOfASlotIsItsOnlyName) {
  struct NameCase {
    const char* What;
    std::vector<std::pair<std::string, std::uint16_t>> Names;
    Slots Expected;
    DWORD Kinds;
  };
  const NameCase cases[] = {
      {"register first",
       {{"DllRegisterServer", 0}, {"DllUnregisterServer", 0}},
       {{0, "DllRegisterServer"}, {1, ""}},
       kNative},
      {"unregister first",
       {{"DllUnregisterServer", 0}, {"DllRegisterServer", 0}},
       {{0, "DllUnregisterServer"}, {1, ""}},
       kNative},
      {"a third name takes nothing from the first",
       {{"DllRegisterServer", 1}, {"DllUnregisterServer", 0}, {"Other", 1}},
       {{0, "DllUnregisterServer"}, {1, "DllRegisterServer"}},
       kComServer},
      {"a slot with no name", {{"DllRegisterServer", 1}}, {{0, ""}, {1, "DllRegisterServer"}}, kNative},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.What);
    ExportTable table;
    // There are two slots, both with nonzero RVAs at the start of the first section, so both exist
    // and are listed.
    table.Functions = {pewriter::kSectionAlignment, pewriter::kSectionAlignment + 4};
    // Each pair is a name and the slot index its ordinal points to. In "register first" both names
    // point to slot 0, only the first is kept, and slot 1 stays unnamed, so the pair is incomplete
    // and the image is native.
    table.Names = c.Names;
    ImagePlan plan;
    plan.Exports = table;
    const Inspected inspected(BuildImage(plan).Data());
    EXPECT_EQ(NamedSlots(inspected), c.Expected);
    EXPECT_EQ(inspected.Kinds(), c.Kinds);
  }
}

TEST(ExportWalk, NamesOfSlotsThatDoNotExistAreNotRecorded) {
  // Slot 1 is empty (RVA 0) and the ordinal 2 lies past NumberOfFunctions.
  ExportTable table;
  // Slot 1 has RVA 0, so it is empty and is not listed. The second name therefore goes nowhere,
  // whichever of the three ordinals it carries.
  table.Functions = {pewriter::kSectionAlignment, 0};
  for (const std::uint16_t missing : {1, 2, 0xFFFF}) {
    SCOPED_TRACE(missing);
    table.Names = {{"DllRegisterServer", 0}, {"DllUnregisterServer", missing}};
    ImagePlan plan;
    plan.Exports = table;
    const Inspected inspected(BuildImage(plan).Data());
    EXPECT_EQ(NamedSlots(inspected), (Slots{{0, "DllRegisterServer"}}));
    EXPECT_EQ(inspected.Kinds(), kNative);
  }
}

TEST(ExportWalk, SlotsFrom65536OnAreNeverNamed) {
  // Ordinal entries are 16 bits wide. A walk that compared them with a truncated slot position
  // would give slot 65536 the name of slot 0 and slot 65537 that of slot 1. Such slots can name
  // nothing, so they are not listed at all.
  ExportTable table;
  // Of the 65538 slots, only 1, 65536 and 65537 have RVAs. Slot 0 is empty, so the
  // DllUnregisterServer name pointing at it is dropped as well.
  table.Functions.assign(65538, 0);
  table.Functions[1] = pewriter::kSectionAlignment;
  table.Functions[65536] = pewriter::kSectionAlignment + 4;
  table.Functions[65537] = pewriter::kSectionAlignment + 8;
  table.Names = {{"DllUnregisterServer", 0}, {"DllRegisterServer", 1}};
  ImagePlan plan;
  plan.Exports = table;
  const Inspected inspected(BuildImage(plan).Data());
  // Slots 65536 and 65537 have RVAs, yet they are missing from the list because no 16-bit ordinal
  // can reach them.
  EXPECT_EQ(NamedSlots(inspected), (Slots{{1, "DllRegisterServer"}}));
  EXPECT_EQ(inspected.Kinds(), kNative);
}

TEST(ExportWalk, ForwardedRegistrationStillCounts) {
  ExportTable table = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  // Slot 0's function RVA becomes the given text inside the export directory, which makes it a
  // forwarder.
  table.Forwarders = {{0, "OTHER.DllRegisterServer"}};
  ImagePlan plan;
  plan.Pe32Plus = true;
  plan.Exports = table;
  const Inspected inspected(BuildImage(plan).Data());
  ASSERT_EQ(inspected.Image.Exports.size(), 2u);
  // A forwarder still carries its name, so the registration pair is complete and the image is a
  // COM server.
  EXPECT_EQ(inspected.Image.Exports[0].Forwarder, "OTHER.DllRegisterServer");
  EXPECT_EQ(inspected.Image.Exports[1].Forwarder, "");
  EXPECT_EQ(inspected.Kinds(), kComServer);
}

TEST(ExportWalk, ForwarderIsTextInsideTheDirectoryRangeOnly) {
  // The forwarder text is the last thing in the directory; the directory's Size is moved so that
  // its range ends just after the text's first byte, or exactly at it.
  ExportTable table = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  table.Forwarders = {{1, "OTHER.Unregister"}};
  ImagePlan plan;
  plan.Exports = table;
  BuiltImage built = BuildImage(plan);
  // This is slot 1's function RVA, which points at the forwarder text.
  const std::uint32_t text = built.Image.Get32(built.FunctionsOffset + 4);
  // sizeof counts the terminating NUL: 16 characters plus 1 byte end exactly at the directory's
  // end.
  ASSERT_EQ(text + sizeof("OTHER.Unregister"), built.ExportDirectoryRva + built.ExportDirectorySize);

  struct SizeCase {
    std::uint32_t Size;
    const char* Forwarder;
  };
  // Only the text's first RVA is tested against the range. With one byte inside, the whole string
  // is still read.
  const SizeCase cases[] = {
      {text - built.ExportDirectoryRva + 1, "OTHER.Unregister"},  // last byte of the range
      {text - built.ExportDirectoryRva, ""},                      // RVA equal to VA + Size
      {text - built.ExportDirectoryRva - 1, ""},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.Size);
    // This rewrites the export entry's Size in place. Each case sets it before inspecting, so
    // reusing built is harmless.
    built.Image.Put32(built.DataDirectoryOffset + 4, c.Size);
    const Inspected inspected(built.Data());
    ASSERT_EQ(inspected.Image.Exports.size(), 2u);
    // The slot's RVA is reported either way. Only whether it counts as a forwarder changes.
    EXPECT_EQ(inspected.Image.Exports[1].Rva, text);
    EXPECT_EQ(inspected.Image.Exports[1].Forwarder, c.Forwarder);
    EXPECT_EQ(inspected.Kinds(), kComServer);
  }
}

TEST(ExportWalk, NameThatDoesNotResolveIsEmptyAndTheEntryStays) {
  BuiltImage built = ComServer();
  // NamesOffset + 4 is the second name's RVA. The slot stays listed with an empty name, and
  // without DllUnregisterServer the image is native.
  built.Image.Put32(built.NamesOffset + 4, 0x7FFF0000);
  const Inspected inspected(built.Data());
  EXPECT_EQ(NamedSlots(inspected), (Slots{{0, "DllRegisterServer"}, {1, ""}}));
  EXPECT_EQ(inspected.Kinds(), kNative);
}

}  // namespace
