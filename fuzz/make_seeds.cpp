// Writes the seed corpus of the inspection fuzzer into the folder given as its one argument: one
// file per kind of result and per structure the inspection reads, so that the fuzzer starts from
// inputs that reach every branch and mutates from there.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/pe_writer/pe_writer.h"

namespace {

using pewriter::BuildImage;
using pewriter::ExportTable;
using pewriter::ImagePlan;
using pewriter::SectionPlan;
using Bytes = std::vector<std::uint8_t>;

ImagePlan Plan(bool pe32Plus) {
  ImagePlan plan;
  plan.Pe32Plus = pe32Plus;
  return plan;
}

ExportTable ComServerExports() {
  return ExportTable::Named({"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"});
}

Bytes Build(const ImagePlan& plan) { return BuildImage(plan).Image.Data; }

// Overlapping, nested, empty, wrapping and raw-size-only sections beyond the index threshold.
std::vector<SectionPlan> ManySections() {
  std::vector<SectionPlan> sections;
  for (std::uint32_t i = 0; i < 40; ++i) {
    SectionPlan s;
    s.Name = ".s" + std::to_string(i);
    s.VirtualAddress = 0x10000 + (i % 7) * 0x800 + (i / 7) * 0x100;
    s.VirtualSize = (i % 5 == 0) ? 0 : 0x400 * (1 + i % 3);
    s.SizeOfRawData = 0x200 * (1 + i % 4);
    s.PointerToRawData = 0x200 * (i % 3);
    sections.push_back(s);
  }
  sections.push_back({".wrap", 0x2000, 0xFFFFF000u, 0x200, 0});
  sections.push_back({".empty", 0, 0x30000, 0, 0x400});
  sections.push_back({".dup", 0x400, 0x10000, 0x400, 0x200});
  return sections;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  const auto add = [&](const std::string& name, Bytes bytes) { seeds.emplace_back(name, std::move(bytes)); };

  add("text", Bytes{'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't', '\n'});
  add("dos-program", pewriter::BuildDosProgram());

  for (const bool plus : {false, true}) {
    const std::string prefix = plus ? "pe32plus-" : "pe32-";

    ImagePlan exe = Plan(plus);
    exe.Dll = false;
    add(prefix + "exe", Build(exe));

    ImagePlan com = Plan(plus);
    com.Exports = ComServerExports();
    add(prefix + "com-server", Build(com));

    ImagePlan half = Plan(plus);
    half.Exports = ExportTable::Named({"DllRegisterServer", "dllunregisterserver"});
    add(prefix + "one-registration", Build(half));

    ImagePlan managed = Plan(plus);
    managed.Managed = true;
    add(prefix + "managed", Build(managed));

    ImagePlan managedCom = Plan(plus);
    managedCom.Managed = true;
    managedCom.Exports = ComServerExports();
    add(prefix + "managed-com-server", Build(managedCom));

    ImagePlan forwarded = Plan(plus);
    forwarded.Exports = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer", "Other"});
    forwarded.Exports->Forwarders = {{0, "impl.DllRegisterServer"}, {2, "impl.#7"}};
    add(prefix + "forwarders", Build(forwarded));

    ImagePlan sections = Plan(plus);
    sections.Exports = ComServerExports();
    sections.ExtraSections = ManySections();
    add(prefix + "many-sections", Build(sections));
  }

  ImagePlan fewDirectories = Plan(false);
  fewDirectories.Managed = true;
  fewDirectories.NumberOfRvaAndSizes = 14;
  add("pe32-14-directories", Build(fewDirectories));

  ImagePlan noDirectories = Plan(false);
  noDirectories.Exports = ComServerExports();
  noDirectories.NumberOfRvaAndSizes = 0;
  add("pe32-no-directories", Build(noDirectories));

  ImagePlan otherMagic = Plan(true);
  otherMagic.Magic = 0x107;
  otherMagic.Exports = ComServerExports();
  add("pe32plus-layout-other-magic", Build(otherMagic));

  // Both registration names for one slot, a name past the last slot, an empty slot with a name.
  ImagePlan odd = Plan(false);
  ExportTable table;
  table.Functions = {0x1000, 0, 0x1004};
  table.Names = {{"DllRegisterServer", 0}, {"DllUnregisterServer", 0}, {"Beyond", 7}, {"Empty", 1}, {"Last", 2}};
  odd.Exports = table;
  add("pe32-odd-names", Build(odd));

  // Many names all for the last slots: the shape that makes a search per slot quadratic.
  ImagePlan lastSlots = Plan(false);
  ExportTable crowded;
  crowded.Functions.assign(300, 0x1000);
  for (int j = 0; j < 300; ++j) crowded.Names.emplace_back("n" + std::to_string(j), static_cast<std::uint16_t>(299 - j % 3));
  lastSlots.Exports = crowded;
  add("pe32-names-for-last-slots", Build(lastSlots));

  // The forwarder range's edges: ending exactly at a forwarder, and wrapping past 2^32.
  ImagePlan rangePlan = Plan(false);
  rangePlan.Exports = ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  rangePlan.Exports->Forwarders = {{1, "impl.DllUnregisterServer"}};
  pewriter::BuiltImage rangeEnd = BuildImage(rangePlan);
  const std::uint32_t forwarderRva = rangeEnd.Image.Get32(rangeEnd.FunctionsOffset + 4);
  rangeEnd.Image.Put32(rangeEnd.DataDirectoryOffset + 4, forwarderRva - rangeEnd.ExportDirectoryRva);
  add("pe32-forwarder-at-range-end", rangeEnd.Image.Data);
  pewriter::BuiltImage rangeWraps = BuildImage(rangePlan);
  rangeWraps.Image.Put32(rangeWraps.DataDirectoryOffset + 4, 0u - rangeWraps.ExportDirectoryRva + 0x100);
  add("pe32-forwarder-range-wraps", rangeWraps.Image.Data);

  pewriter::BuiltImage noSections = BuildImage(Plan(false));
  noSections.Image.Put16(noSections.NtOffset + 6, 0);
  add("pe32-no-sections", noSections.Image.Data);

  // Cut inside the export arrays: the structures that no longer fit count as absent.
  ImagePlan cutPlan = Plan(false);
  cutPlan.Exports = ComServerExports();
  pewriter::BuiltImage cut = BuildImage(cutPlan);
  cut.Image.Data.resize(cut.NamesOffset + 6);
  add("pe32-truncated-exports", cut.Image.Data);

  // A bare section table (no MZ): read by the fuzzer as sections only.
  pewriter::Bytes bare;
  const std::vector<SectionPlan> sections = ManySections();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    bare.Put32(40 * i + 8, sections[i].VirtualSize);
    bare.Put32(40 * i + 12, sections[i].VirtualAddress);
    bare.Put32(40 * i + 16, sections[i].SizeOfRawData);
    bare.Put32(40 * i + 20, sections[i].PointerToRawData);
  }
  add("bare-section-table", bare.Data);
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : Seeds()) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
      return 1;
    }
  }
  return 0;
}
