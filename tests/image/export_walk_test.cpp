// The linear export walk against the plain search it replaces: for every occupied slot, search the
// ordinal array from its start for the first entry naming it. Random tables exercise duplicates,
// ordinals past NumberOfFunctions, empty slots, forwarders and names that do not resolve.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/image/image_under_test.h"
#include "tools/pe_writer/pe_writer.h"

namespace {

using pewriter::BuiltImage;
using Entry = std::tuple<DWORD, DWORD, std::string, std::string>;  // index, RVA, name, forwarder

constexpr std::uint32_t kNowhere = 0x7FFF0000;  // an RVA that no section holds

// The text at an RVA. In the writer's images every text lies in the export directory, and the
// export section spans exactly the directory.
std::string TextAt(const BuiltImage& built, std::uint32_t rva) {
  if (rva < built.ExportDirectoryRva || rva - built.ExportDirectoryRva >= built.ExportDirectorySize) return {};
  std::string text;
  for (std::size_t at = built.ExportDirectoryOffset + (rva - built.ExportDirectoryRva);
       built.Image.Data.at(at) != 0; ++at) {
    text += static_cast<char>(built.Image.Data[at]);
  }
  return text;
}

std::vector<Entry> NaiveExports(const BuiltImage& built) {
  const pewriter::Bytes& bytes = built.Image;
  const std::uint32_t functions = bytes.Get32(built.ExportDirectoryOffset + 20);
  const std::uint32_t names = bytes.Get32(built.ExportDirectoryOffset + 24);
  const std::uint32_t begin = built.ExportDirectoryRva;
  const std::uint32_t end = begin + built.ExportDirectorySize;
  std::vector<Entry> entries;
  for (std::uint32_t i = 0; i < functions; ++i) {
    const std::uint32_t rva = bytes.Get32(built.FunctionsOffset + 4 * i);
    if (rva == 0) continue;
    std::string name;
    for (std::uint32_t j = 0; j < names; ++j) {
      if (bytes.Get16(built.OrdinalsOffset + 2 * j) == i) {
        name = TextAt(built, bytes.Get32(built.NamesOffset + 4 * j));
        break;
      }
    }
    const std::string forwarder = begin <= rva && rva < end ? TextAt(built, rva) : std::string();
    entries.emplace_back(i, rva, name, forwarder);
  }
  return entries;
}

std::vector<Entry> EntriesOf(const CPeImage& image) {
  std::vector<Entry> entries;
  for (const ExportEntry& e : image.Exports) entries.emplace_back(e.Index, e.Rva, e.Name, e.Forwarder);
  return entries;
}

BuiltImage RandomImage(std::mt19937& random) {
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  const auto below = [&](std::uint32_t limit) { return std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(random); };
  static const char* const kNames[] = {"DllRegisterServer", "DllUnregisterServer", "DllGetClassObject",
                                       "DllCanUnloadNow", "dllregisterserver", ""};

  pewriter::ImagePlan plan;
  plan.Pe32Plus = chance(50);
  pewriter::ExportTable table;
  const std::uint32_t functions = chance(5) ? 0 : 1 + below(48);
  for (std::uint32_t i = 0; i < functions; ++i) {
    table.Functions.push_back(chance(30) ? 0 : pewriter::kSectionAlignment + below(0x100));
  }
  const std::uint32_t names = below(64);
  for (std::uint32_t j = 0; j < names; ++j) {
    const std::string name = chance(70) ? kNames[below(6)] : "f" + std::to_string(below(1000));
    // Mostly slots that exist, some just past the end, a few anywhere in 16 bits.
    const auto slot = static_cast<std::uint16_t>(chance(90) ? below(functions + 3) : below(0x10000));
    table.Names.emplace_back(name, slot);
  }
  for (std::uint32_t i = 0; i < functions; ++i) {
    if (chance(15)) table.Forwarders.emplace_back(static_cast<std::uint16_t>(i), "MOD.f" + std::to_string(i));
  }
  plan.Exports = table;
  BuiltImage built = pewriter::BuildImage(plan);

  // Names that do not resolve, and slot RVAs on both sides of the directory's end.
  for (std::uint32_t j = 0; j < names; ++j) {
    if (chance(10)) built.Image.Put32(built.NamesOffset + 4 * j, kNowhere);
  }
  const std::uint32_t end = built.ExportDirectoryRva + built.ExportDirectorySize;
  for (std::uint32_t i = 0; i < functions; ++i) {
    if (chance(5)) built.Image.Put32(built.FunctionsOffset + 4 * i, chance(50) ? end : end - 1);
  }
  return built;
}

TEST(ExportWalk, GivesExactlyTheFirstMatchSearchResult) {
  std::mt19937 random(77031);
  int comServers = 0;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    const BuiltImage built = RandomImage(random);
    const std::vector<Entry> expected = NaiveExports(built);
    const imagetest::Inspected inspected(built.Image.Data);
    ASSERT_EQ(EntriesOf(inspected.Image), expected);

    bool reg = false;
    bool unreg = false;
    for (const Entry& e : expected) {
      reg = reg || std::get<2>(e) == "DllRegisterServer";
      unreg = unreg || std::get<2>(e) == "DllUnregisterServer";
    }
    ASSERT_EQ(inspected.Image.IsComServer, reg && unreg);
    comServers += reg && unreg;
  }
  // The tables are varied enough to hit both outcomes often.
  EXPECT_GT(comServers, 100);
  EXPECT_LT(comServers, 900);
}

}  // namespace
