// Builds small PE32 and PE32+ images in memory, byte for byte, for tests, fuzz seeds, benchmarks
// and the bundled samples. The images are well formed as far as classification reads them; the
// offsets of every structure are returned so that a test can move one boundary at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pewriter {

// A growable byte buffer with little-endian writes at absolute offsets.
class Bytes {
public:
  std::vector<std::uint8_t> Data;

  void Put8(std::size_t offset, std::uint8_t value);
  void Put16(std::size_t offset, std::uint16_t value);
  void Put32(std::size_t offset, std::uint32_t value);
  void PutText(std::size_t offset, const std::string& text);  // with its NUL
  void PutBytes(std::size_t offset, const std::vector<std::uint8_t>& bytes);
  std::uint16_t Get16(std::size_t offset) const;
  std::uint32_t Get32(std::size_t offset) const;
};

struct SectionPlan {
  std::string Name;
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t PointerToRawData = 0;
};

// The export table to write, in the image's own terms: slot RVAs (0 for an empty slot), the name
// array in order, each name with the slot its ordinal entry names, and forwarders by slot.
struct ExportTable {
  std::vector<std::uint32_t> Functions;
  std::vector<std::pair<std::string, std::uint16_t>> Names;
  std::vector<std::pair<std::uint16_t, std::string>> Forwarders;  // the slot's RVA points at the text

  // One slot per name, named in order, each with an RVA inside the code section.
  static ExportTable Named(const std::vector<std::string>& names);
};

struct ImagePlan {
  bool Pe32Plus = false;
  std::optional<std::uint16_t> Magic;  // written instead of 0x10B/0x20B; the layout stays
  std::uint32_t NumberOfRvaAndSizes = 16;
  bool Dll = true;
  bool Managed = false;  // a CLR runtime header directory inside the code section
  std::optional<ExportTable> Exports;
  std::vector<SectionPlan> ExtraSections;  // appended to the section table as given
};

struct BuiltImage {
  Bytes Image;
  std::uint32_t NtOffset = 0;            // e_lfanew
  std::uint32_t OptionalHeaderOffset = 0;
  std::uint32_t DataDirectoryOffset = 0;  // entry 0 (export)
  std::uint32_t SectionTableOffset = 0;
  std::uint16_t SectionCount = 0;
  // Export structures, as file offsets and RVAs (0 when the image has no export table).
  std::uint32_t ExportDirectoryOffset = 0;
  std::uint32_t ExportDirectoryRva = 0;
  std::uint32_t ExportDirectorySize = 0;
  std::uint32_t FunctionsOffset = 0;
  std::uint32_t NamesOffset = 0;
  std::uint32_t OrdinalsOffset = 0;
  std::uint32_t CodeRva = 0;  // start of the code section, where export RVAs point

  std::vector<std::uint8_t>& Data() { return Image.Data; }
};

inline constexpr std::uint32_t kSectionAlignment = 0x1000;
inline constexpr std::uint32_t kFileAlignment = 0x200;

BuiltImage BuildImage(const ImagePlan& plan);

// A DOS program: "MZ" with e_lfanew 0.
std::vector<std::uint8_t> BuildDosProgram();

}  // namespace pewriter
