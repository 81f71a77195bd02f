// Fuzz target for image inspection. Beyond the sanitizers' own checks, it holds the results of
// every input to what must be true of any file, compares the export list with a plain reading of
// the table that searches the ordinal array for every slot and walks the section table for every
// RVA (the slow reading whose answer the linear walk and the interval index must give), and checks
// that the section table's index answers as its walk does.
//
// Inputs without an MZ header have little to say to the inspection, so they are read as a bare
// section table as well: the fuzzer can then shape overlapping sections for the index directly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "image/byte_reader.h"
#include "image/pe_image.h"
#include "image/section_table.h"

namespace {

// Work allowed to the slow reference readings per input, in section-header visits and ordinal
// comparisons. Above it only the cheap checks run, which keeps the fuzzer's pace on large inputs;
// the faults the comparisons look for show on small tables as well.
constexpr std::uint64_t kReferenceBudget = std::uint64_t{1} << 16;

constexpr WORD kDosMagic = 0x5A4D;
constexpr DWORD kPeSignature = 0x00004550;

struct Layout {
  std::uint64_t NumberOfRvaAndSizes;
  std::uint64_t ExportDirectory;
  std::uint64_t ClrDirectory;
};
constexpr Layout kPe32{0x74, 0x78, 0xE8};
constexpr Layout kPe32Plus{0x84, 0x88, 0xF8};

// A text lies in the input and ends at a NUL that lies in it too; an empty text may point nowhere.
bool TextInside(std::string_view text, const BYTE* data, std::size_t size) {
  if (text.data() == nullptr) return text.empty();
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  if (at < begin || at - begin >= size) return false;
  const std::size_t offset = at - begin;
  return text.size() < size - offset && data[offset + text.size()] == 0 &&
         text.size() <= CPeImage::kMaxExportTextLength;
}

// The offset of the NT headers when the DOS header names one inside a file's range.
std::optional<std::uint64_t> NtOffsetOf(const ByteReader& reader) {
  if (!reader.Fits(0, 64) || reader.U16(0) != kDosMagic) return std::nullopt;
  const DWORD lfanew = *reader.U32(60);
  if (lfanew == 0 || lfanew >= 0x80000000u) return std::nullopt;
  return lfanew;
}

SectionTable TableAt(const ByteReader& reader, std::uint64_t nt, SectionTable::Lookup lookup) {
  const auto count = reader.U16(nt + 6);
  const auto optionalHeaderSize = reader.U16(nt + 20);
  if (!count || !optionalHeaderSize) return {};
  return SectionTable(reader, nt + 24 + *optionalHeaderSize, *count, lookup);
}

// Resolve and the walk agree at the edges of every section (where an interval index goes wrong)
// and at RVAs taken from the start of the input, as many as the budget allows.
void CheckSectionTable(const SectionTable& table, const ByteReader& reader) {
  std::vector<DWORD> rvas = {0, 1, 0x1000, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (std::size_t i = 0; i < table.Count(); ++i) {
    const SectionHeader h = table.Header(i);
    for (const DWORD extent : {h.VirtualSize, h.SizeOfRawData}) {
      const DWORD end = h.VirtualAddress + extent;
      for (const DWORD rva : {h.VirtualAddress - 1, h.VirtualAddress, h.VirtualAddress + extent / 2, end - 1, end,
                              end + 1}) {
        rvas.push_back(rva);
      }
    }
  }
  for (std::uint64_t at = 0; at + 4 <= reader.size() && at < 256; at += 4) rvas.push_back(*reader.U32(at));

  const std::uint64_t walkCost = table.Count() + 1;
  const std::uint64_t affordable = std::max<std::uint64_t>(kReferenceBudget / walkCost, 64);
  const auto stride = static_cast<std::size_t>((rvas.size() + affordable - 1) / affordable);
  // One RVA from each window of `stride`, at a position that moves from window to window, so that
  // every kind of edge is still checked on some sections.
  for (std::size_t k = 0; k * stride < rvas.size(); ++k) {
    const std::size_t i = k * stride + k % stride;
    if (i < rvas.size()) CHECK(table.Resolve(rvas[i]) == table.ResolveByWalk(rvas[i]));
  }
}

struct Reference {
  bool IsPe = false;
  bool IsManaged = false;
  bool IsComServer = false;
  std::vector<ExportEntry> Exports;
};

// The export table read as its description reads: for every occupied slot the ordinal array is
// searched from its start, and every RVA is resolved by walking the section table. Structures
// that do not fit in the input are absent, as in the inspection. Nothing when over budget.
std::optional<Reference> ReadReference(const ByteReader& reader) {
  Reference result;
  const auto nt = NtOffsetOf(reader);
  if (!nt) return result;
  result.IsPe = reader.U32(*nt) == kPeSignature;
  if (!result.IsPe) return result;

  const Layout& layout = reader.U16(*nt + 24) == 0x20B ? kPe32Plus : kPe32;
  const SectionTable sections = TableAt(reader, *nt, SectionTable::Lookup::Walk);
  const std::uint64_t walkCost = sections.Count() + 1;
  const DWORD directoryCount = reader.U32(*nt + layout.NumberOfRvaAndSizes).value_or(0);

  if (directoryCount > 14) {
    if (const auto clr = reader.U32(*nt + layout.ClrDirectory)) result.IsManaged = sections.Resolve(*clr).has_value();
  }

  const auto text = [&](DWORD rva) -> std::string_view {
    const auto offset = sections.Resolve(rva);
    if (!offset) return {};
    return reader.CString(*offset, CPeImage::kMaxExportTextLength).value_or(std::string_view{});
  };
  const auto array = [&](std::optional<DWORD> rva, std::uint64_t bytes) -> std::optional<std::uint64_t> {
    if (!rva) return std::nullopt;
    const auto offset = sections.Resolve(*rva);
    if (!offset || !reader.Fits(*offset, bytes)) return std::nullopt;
    return offset;
  };

  const auto directoryRva = reader.U32(*nt + layout.ExportDirectory);
  const auto directorySize = reader.U32(*nt + layout.ExportDirectory + 4);
  const auto directory = directoryCount != 0 && directoryRva && directorySize ? array(directoryRva, 40) : std::nullopt;
  if (directory) {
    const DWORD functionCount = *reader.U32(*directory + 20);
    const DWORD nameCount = *reader.U32(*directory + 24);
    const auto functions = array(reader.U32(*directory + 28), std::uint64_t{functionCount} * 4);
    const auto names = array(reader.U32(*directory + 32), std::uint64_t{nameCount} * 4);
    const auto ordinals = array(reader.U32(*directory + 36), std::uint64_t{nameCount} * 2);
    if (functionCount != 0 && functions) {
      // The inspection's bounds: slots past the nameable ones are not listed, names past the
      // examined ones name nothing.
      const std::uint64_t searched =
          names && ordinals ? std::min<std::uint64_t>(nameCount, CPeImage::kMaxNamesExamined) : 0;
      const auto slots = static_cast<DWORD>(std::min<std::uint64_t>(functionCount, CPeImage::kNameableSlots));
      if (std::uint64_t{slots} * (searched + 2 * walkCost) > kReferenceBudget) return std::nullopt;
      for (DWORD i = 0; i < slots; ++i) {
        const DWORD rva = *reader.U32(*functions + std::uint64_t{i} * 4);
        if (rva == 0) continue;
        ExportEntry entry;
        entry.Rva = rva;
        entry.Index = i;
        for (DWORD j = 0; j < searched; ++j) {
          if (*reader.U16(*ordinals + std::uint64_t{j} * 2) == i) {
            entry.Name = text(*reader.U32(*names + std::uint64_t{j} * 4));
            break;
          }
        }
        // 32-bit arithmetic: a directory range that wraps past 2^32 holds nothing.
        if (*directoryRva <= rva && rva < static_cast<DWORD>(*directoryRva + *directorySize)) entry.Forwarder = text(rva);
        result.Exports.push_back(entry);
      }
    }
  }

  bool seenRegister = false;
  bool seenUnregister = false;
  for (const ExportEntry& entry : result.Exports) {
    seenRegister = seenRegister || entry.Name == "DllRegisterServer";
    seenUnregister = seenUnregister || entry.Name == "DllUnregisterServer";
  }
  result.IsComServer = seenRegister && seenUnregister;
  return result;
}

void CheckInspection(const BYTE* data, std::size_t size) {
  CPeImage image;
  image.Inspect(data, size);
  CHECK(image.Base == data);

  const DWORD kinds = KindsOf(image);
  CHECK(kinds == 0 || kinds == 1 || kinds == 3 || kinds == 4 || kinds == 6);
  CHECK(!image.IsComServer || image.IsPe);
  CHECK(!image.IsManaged || image.IsPe);
  CHECK(image.Exports.empty() || image.IsPe);

  for (std::size_t i = 0; i < image.Exports.size(); ++i) {
    const ExportEntry& entry = image.Exports[i];
    CHECK(entry.Rva != 0);
    CHECK(i == 0 || image.Exports[i - 1].Index < entry.Index);
    CHECK(TextInside(entry.Name, data, size));
    CHECK(TextInside(entry.Forwarder, data, size));
  }

  const ByteReader reader(data, size);
  if (const auto reference = ReadReference(reader)) {
    CHECK(image.IsPe == reference->IsPe);
    CHECK(image.IsManaged == reference->IsManaged);
    CHECK(image.IsComServer == reference->IsComServer);
    CHECK(image.Exports.size() == reference->Exports.size());
    for (std::size_t i = 0; i < image.Exports.size(); ++i) {
      const ExportEntry& got = image.Exports[i];
      const ExportEntry& want = reference->Exports[i];
      CHECK(got.Rva == want.Rva && got.Index == want.Index);
      CHECK(got.Name == want.Name && got.Forwarder == want.Forwarder);
    }
  }

  if (const auto nt = NtOffsetOf(reader)) {
    const SectionTable table = TableAt(reader, *nt, SectionTable::Lookup::Indexed);
    CheckSectionTable(table, reader);
    if (image.IsPe) {
      // RvaToPointer is the walk, pointed into the bytes when the place lies inside them.
      for (std::size_t i = 0; i < std::min<std::size_t>(table.Count(), 16); ++i) {
        const DWORD rva = table.Header(i).VirtualAddress;
        const auto offset = table.ResolveByWalk(rva);
        const BYTE* expected = offset && *offset < size ? data + *offset : nullptr;
        CHECK(image.RvaToPointer(data + *nt, rva) == expected);
      }
    }
  } else {
    const auto count = static_cast<WORD>(std::min<std::size_t>(size / SectionTable::kHeaderSize, 0xFFFF));
    CheckSectionTable(SectionTable(reader, 0, count), reader);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  // An exactly-sized copy: the fuzzer's own buffer may have slack after it that hides a read past
  // the end from AddressSanitizer.
  const auto copy = std::make_unique<BYTE[]>(size);
  if (size != 0) std::memcpy(copy.get(), input, size);
  CheckInspection(copy.get(), size);
  return 0;
}
