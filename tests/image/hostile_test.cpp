// Truncated and hostile images: whatever the bytes say, the inspection reads only inside them (the
// asan build checks each read), gives one of the kinds a file can have, and treats a structure
// that does not fit as absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tests/image/image_under_test.h"
#include "tools/pe_writer/pe_writer.h"

namespace {

using imagetest::Inspected;
using pewriter::BuildImage;
using pewriter::BuiltImage;
using pewriter::ExportTable;
using pewriter::ImagePlan;

using Entry = std::tuple<DWORD, DWORD, std::string, std::string>;

std::vector<Entry> EntriesOf(const CPeImage& image) {
  std::vector<Entry> entries;
  for (const ExportEntry& e : image.Exports) entries.emplace_back(e.Index, e.Rva, e.Name, e.Forwarder);
  return entries;
}

bool IsPossibleKinds(DWORD kinds) { return kinds == 0 || kinds == 1 || kinds == 3 || kinds == 4 || kinds == 6; }

struct Sample {
  const char* What;
  ImagePlan Plan;
};

std::vector<Sample> Samples() {
  std::vector<Sample> samples;
  ImagePlan plan;
  plan.Exports = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  samples.push_back({"PE32 COM server", plan});
  plan.Pe32Plus = true;
  plan.Managed = true;
  samples.push_back({"PE32+ managed COM server", plan});
  plan = {};
  plan.Exports = ExportTable::Named({"DllUnregisterServer", "DllGetClassObject", "DllRegisterServer"});
  plan.Exports->Forwarders = {{1, "ole32.DllGetClassObject"}};
  plan.ExtraSections = {{".rsrc", 0x100, 0x8000, 0x200, 0x400}, {".zero", 0, 0x9000, 0, 0}};
  samples.push_back({"PE32 with a forwarder and more sections", plan});
  return samples;
}

TEST(Truncation, EveryPrefixGivesAPossibleKindAndKeepsResultsOnceAllIsThere) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.What);
    const BuiltImage built = BuildImage(sample.Plan);
    const auto& bytes = built.Image.Data;
    const Inspected whole(bytes);
    const DWORD kinds = whole.Kinds();
    const auto entries = EntriesOf(whole.Image);
    ASSERT_FALSE(entries.empty());
    // The last byte read is the NUL of the last export text: the writer puts the texts last in
    // the export directory, after the section table and the export arrays.
    const std::size_t needed = built.ExportDirectoryOffset + built.ExportDirectorySize;
    ASSERT_GE(needed, built.SectionTableOffset + 40u * built.SectionCount);
    ASSERT_LE(needed, bytes.size());

    for (std::size_t length = 0; length <= bytes.size(); ++length) {
      SCOPED_TRACE(length);
      const Inspected cut(bytes, length);
      EXPECT_TRUE(IsPossibleKinds(cut.Kinds())) << cut.Kinds();
      // Without its signature a file is no PE image; with it, it is one, whatever is missing.
      EXPECT_EQ(cut.Image.IsPe, length >= built.NtOffset + 4);
      if (length >= needed) {
        EXPECT_EQ(cut.Kinds(), kinds);
        EXPECT_EQ(EntriesOf(cut.Image), entries);
      } else if (length == needed - 1) {
        EXPECT_NE(EntriesOf(cut.Image), entries);  // the last text lost its NUL
      }
      if (testing::Test::HasFailure()) return;  // one report, not one per length
    }
  }
}

TEST(Hostile, ExportArrayCountsThatOverflow32BitsAreAbsent) {
  // A count whose byte size wraps past 2^32 would seem to fit if the size were computed in 32 bits.
  struct CountCase {
    const char* What;
    std::uint32_t Field;  // offset in the export directory
    std::uint32_t Count;
    std::size_t Entries;
  };
  const CountCase cases[] = {
      {"functions, 4 n wraps to 4", 20, 0x40000001u, 0},
      {"functions, all ones", 20, 0xFFFFFFFFu, 0},
      {"names, 4 n wraps to 4", 24, 0x40000001u, 2},
      {"names, 4 n and 2 n wrap", 24, 0x80000001u, 2},
      {"names, all ones", 24, 0xFFFFFFFFu, 2},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.What);
    ImagePlan plan;
    plan.Exports = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
    BuiltImage built = BuildImage(plan);
    built.Image.Put32(built.ExportDirectoryOffset + c.Field, c.Count);
    const Inspected inspected(built.Data());
    ASSERT_EQ(inspected.Image.Exports.size(), c.Entries);
    for (const ExportEntry& entry : inspected.Image.Exports) EXPECT_EQ(entry.Name, "");
    EXPECT_EQ(inspected.Kinds(), KIND_NATIVE);
  }
}

TEST(Hostile, ExportArrayThatEndsAtTheEndOfTheFileFitsAndOneMoreEntryDoesNot) {
  ImagePlan plan;
  plan.Exports = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  const BuiltImage good = BuildImage(plan);
  const auto size = static_cast<std::uint32_t>(good.Image.Data.size());

  // Functions: the array then covers the names, ordinals and texts as slot RVAs.
  ASSERT_EQ((size - good.FunctionsOffset) % 4, 0u);
  const std::uint32_t functions = (size - good.FunctionsOffset) / 4;
  BuiltImage built = good;
  built.Image.Put32(built.ExportDirectoryOffset + 20, functions);
  EXPECT_EQ(Inspected(built.Data()).Kinds(), KIND_NATIVE | KIND_COM_SERVER);
  built.Image.Put32(built.ExportDirectoryOffset + 20, functions + 1);
  EXPECT_TRUE(Inspected(built.Data()).Image.Exports.empty());

  // Names: the name array runs out first (4 bytes an entry against the ordinals' 2).
  ASSERT_EQ((size - good.NamesOffset) % 4, 0u);
  const std::uint32_t names = (size - good.NamesOffset) / 4;
  ASSERT_LE(good.OrdinalsOffset + 2 * names, size);
  built = good;
  built.Image.Put32(built.ExportDirectoryOffset + 24, names);
  EXPECT_EQ(Inspected(built.Data()).Kinds(), KIND_NATIVE | KIND_COM_SERVER);
  built.Image.Put32(built.ExportDirectoryOffset + 24, names + 1);
  const Inspected absent(built.Data());
  EXPECT_EQ(absent.Image.Exports.size(), 2u);  // the slots stay, without names
  EXPECT_EQ(absent.Kinds(), KIND_NATIVE);
}

TEST(Hostile, ExportTextsAreBoundedAt4096Bytes) {
  // A text is kept when its NUL lies within kMaxExportTextLength bytes of its start.
  static_assert(CPeImage::kMaxExportTextLength == 4096);
  for (const std::size_t length : {4095u, 4096u, 4097u, 9000u}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'A');
    const std::string expected = length <= 4096 ? text : "";

    ImagePlan plan;
    plan.Exports = ExportTable::Named({"DllRegisterServer", text, "DllUnregisterServer"});
    const Inspected named(BuildImage(plan).Data());
    ASSERT_EQ(named.Image.Exports.size(), 3u);
    EXPECT_EQ(named.Image.Exports[1].Name, expected);
    EXPECT_EQ(named.Kinds(), KIND_NATIVE | KIND_COM_SERVER);

    plan.Exports = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
    plan.Exports->Forwarders = {{0, text}};
    const Inspected forwarded(BuildImage(plan).Data());
    ASSERT_EQ(forwarded.Image.Exports.size(), 2u);
    EXPECT_EQ(forwarded.Image.Exports[0].Forwarder, expected);
    EXPECT_EQ(forwarded.Kinds(), KIND_NATIVE | KIND_COM_SERVER);
  }
}

TEST(Hostile, SectionTableThatRunsPastTheEndEndsWhereTheFileDoes) {
  ImagePlan plan;
  plan.Exports = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  const BuiltImage good = BuildImage(plan);
  const std::uint32_t optionalHeader = good.NtOffset + 24;
  const auto size = static_cast<std::uint32_t>(good.Image.Data.size());
  struct TableCase {
    const char* What;
    std::uint16_t NumberOfSections;
    std::uint32_t TableOffset;
    DWORD Kinds;
  };
  const TableCase cases[] = {
      // The real headers come first; the rest of the file is read as headers until it ends. One
      // of those overlaps the code section: VirtualAddress 0 and SizeOfRawData 0xC3 (the code's
      // first byte), so it holds RVA 0, which is the CLR entry of this image: managed.
      {"65535 sections", 0xFFFF, good.SectionTableOffset, KIND_MANAGED | KIND_COM_SERVER},
      {"one more section than written", 3, good.SectionTableOffset, KIND_NATIVE | KIND_COM_SERVER},
      {"table past the end", 2, optionalHeader + 0xFFFF, KIND_NATIVE},
      {"first header cut by the end", 2, size - 39, KIND_NATIVE},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.What);
    BuiltImage built = good;
    built.Image.Put16(built.NtOffset + 6, c.NumberOfSections);
    built.Image.Put16(built.NtOffset + 20, static_cast<std::uint16_t>(c.TableOffset - optionalHeader));
    EXPECT_EQ(Inspected(built.Data()).Kinds(), c.Kinds);
  }
}

// Only named slots can change a kind, and ordinals are 16 bits: whatever the counts, at most
// kNameableSlots entries are built and kMaxNamesExamined names read, so a crafted table of millions
// of slots or names costs what the largest real one does.
TEST(Hostile, ExportWalkStopsAtTheNameableSlotsAndTheExaminedNames) {
  constexpr auto kSlots = static_cast<std::size_t>(CPeImage::kNameableSlots);
  constexpr auto kNames = static_cast<std::size_t>(CPeImage::kMaxNamesExamined);
  static_assert(kSlots == 0x10000 && kNames == 0x20000);

  ImagePlan plan;
  ExportTable slots;
  slots.Functions.assign(kSlots + 16, pewriter::kSectionAlignment);
  slots.Names = {{"DllUnregisterServer", 0}, {"DllRegisterServer", static_cast<std::uint16_t>(kSlots - 1)}};
  plan.Exports = slots;
  const Inspected lastSlot(BuildImage(plan).Data());
  ASSERT_EQ(lastSlot.Image.Exports.size(), kSlots);  // the 16 slots past the nameable ones are not listed
  EXPECT_EQ(lastSlot.Image.Exports.back().Index, kSlots - 1);
  EXPECT_EQ(lastSlot.Image.Exports.back().Name, "DllRegisterServer");
  EXPECT_EQ(lastSlot.Kinds(), KIND_NATIVE | KIND_COM_SERVER);

  // Aliases of slot 0 fill the name array up to a position; the registration names follow. Read
  // while they lie within the examined names, ignored from the first one past them.
  const struct {
    std::size_t Aliases;
    DWORD Kinds;
  } cases[] = {
      {kNames - 2, KIND_NATIVE | KIND_COM_SERVER},
      {kNames - 1, KIND_NATIVE},
      {kNames + 1000, KIND_NATIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Aliases);
    ExportTable aliases;
    aliases.Functions.assign(3, pewriter::kSectionAlignment);
    aliases.Names.assign(c.Aliases, {"a", 0});
    aliases.Names.emplace_back("DllRegisterServer", 1);
    aliases.Names.emplace_back("DllUnregisterServer", 2);
    plan.Exports = aliases;
    const Inspected inspected(BuildImage(plan).Data());
    ASSERT_EQ(inspected.Image.Exports.size(), 3u);
    EXPECT_EQ(inspected.Image.Exports[0].Name, "a");
    EXPECT_EQ(inspected.Kinds(), c.Kinds);
  }
}

}  // namespace
