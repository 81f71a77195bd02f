/*
 * Writes PE images byte by byte into a Bytes buffer that grows, zero-filled, on any write past its
 * end, so the layout is fixed by offsets alone and unwritten gaps stay zero. BuildImage writes the
 * DOS and NT headers, then a .text section at RVA 0x1000 with a return byte and, for a managed
 * plan, a CLR header. After that come an optional export section and any extra section headers,
 * with each structure's offset recorded in BuiltImage. File offsets advance in kFileAlignment
 * steps and RVAs in kSectionAlignment steps. BuildDosProgram writes a DOS-only file with no NT
 * headers.
 */
#include "tools/pe_writer/pe_writer.h"

#include <algorithm>

namespace pewriter {
namespace {

// Rounds up to a multiple of alignment; for example, AlignUp(456, 0x200) is 512, and an already
// aligned value is returned unchanged.
std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Leaves room for the DOS stub text written at 64, whose 39 characters and NUL end at 104.
constexpr std::uint32_t kNtOffset = 0x80;
constexpr std::uint32_t kDirectorySlots = 16;  // room is always left for all 16 entries
constexpr std::uint32_t kClrHeaderSize = 72;
constexpr std::uint32_t kClrHeaderOffsetInCode = 0x10;
// One file-alignment unit, used as both the raw and the virtual size of .text.
constexpr std::uint32_t kCodeSize = 0x200;

// Names longer than 8 bytes are cut; the fields between offsets 24 and 35 are left as they are,
// which is zero in a fresh buffer.
void WriteSectionHeader(Bytes& out, std::size_t at, const SectionPlan& section, std::uint32_t characteristics) {
  for (std::size_t i = 0; i < 8 && i < section.Name.size(); ++i) {
    out.Put8(at + i, static_cast<std::uint8_t>(section.Name[i]));
  }
  out.Put32(at + 8, section.VirtualSize);
  out.Put32(at + 12, section.VirtualAddress);
  out.Put32(at + 16, section.SizeOfRawData);
  out.Put32(at + 20, section.PointerToRawData);
  out.Put32(at + 36, characteristics);
}

}  // namespace

// Every Put except PutBytes ends here, so any write past the end first grows the buffer to include
// the offset.
void Bytes::Put8(std::size_t offset, std::uint8_t value) {
  if (Data.size() < offset + 1) Data.resize(offset + 1);
  Data[offset] = value;
}

void Bytes::Put16(std::size_t offset, std::uint16_t value) {
  Put8(offset, static_cast<std::uint8_t>(value));
  Put8(offset + 1, static_cast<std::uint8_t>(value >> 8));
}

// Little-endian: Put32(0, 0x12345678) stores 78 56 34 12.
void Bytes::Put32(std::size_t offset, std::uint32_t value) {
  Put16(offset, static_cast<std::uint16_t>(value));
  Put16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

void Bytes::PutText(std::size_t offset, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) Put8(offset + i, static_cast<std::uint8_t>(text[i]));
  Put8(offset + text.size(), 0);
}

void Bytes::PutBytes(std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  if (Data.size() < offset + bytes.size()) Data.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), Data.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Uses at(), so reading past the end throws std::out_of_range instead of reading outside the
// buffer.
std::uint16_t Bytes::Get16(std::size_t offset) const {
  return static_cast<std::uint16_t>(Data.at(offset) | (Data.at(offset + 1) << 8));
}

std::uint32_t Bytes::Get32(std::size_t offset) const {
  return Get16(offset) | (static_cast<std::uint32_t>(Get16(offset + 2)) << 16);
}

ExportTable ExportTable::Named(const std::vector<std::string>& names) {
  ExportTable table;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Slot i gets RVA 0x1000 + i % 256, inside the 0x200-byte code section, and name i points at
    // slot i; for example, the third name gets ordinal index 2 and RVA 0x1002.
    table.Functions.push_back(kSectionAlignment + static_cast<std::uint32_t>(i % 0x100));
    table.Names.emplace_back(names[i], static_cast<std::uint16_t>(i));
  }
  return table;
}

std::vector<std::uint8_t> BuildDosProgram() {
  Bytes out;
  out.Put16(0, 0x5A4D);
  out.Put16(2, 0x90);
  out.Put16(4, 3);
  out.Put16(8, 4);
  // e_lfanew 0 at offset 60, so no NT headers follow; the file ends after the 5-byte stub at 69
  // bytes.
  out.Put32(60, 0);
  out.PutBytes(64, {0xB8, 0x00, 0x4C, 0xCD, 0x21});  // mov ax,4C00h; int 21h
  return out.Data;
}

BuiltImage BuildImage(const ImagePlan& plan) {
  BuiltImage built;
  Bytes& out = built.Image;

  // The optional header's fixed part is 96 bytes for PE32 and 112 for PE32+; the 16 directory
  // entries of 8 bytes add 128.
  const std::uint32_t optionalFixed = plan.Pe32Plus ? 112 : 96;
  const std::uint32_t optionalSize = optionalFixed + 8 * kDirectorySlots;
  const bool hasExports = plan.Exports.has_value();
  const std::uint16_t ownSections = hasExports ? 2 : 1;
  const auto sectionCount = static_cast<std::uint16_t>(ownSections + plan.ExtraSections.size());

  built.NtOffset = kNtOffset;
  built.OptionalHeaderOffset = kNtOffset + 24;
  built.DataDirectoryOffset = built.OptionalHeaderOffset + optionalFixed;
  built.SectionTableOffset = built.OptionalHeaderOffset + optionalSize;
  built.SectionCount = sectionCount;
  // For example, a PE32 image with exports has its section table at 128 + 24 + 224 = 376 and two
  // headers ending at 456, which rounds to 512.
  const std::uint32_t headersSize = AlignUp(built.SectionTableOffset + 40u * sectionCount, kFileAlignment);

  // DOS header and a stub.
  out.Put16(0, 0x5A4D);
  out.Put16(2, 0x90);
  out.Put16(4, 3);
  out.Put16(8, 4);
  out.Put32(60, kNtOffset);
  out.PutText(64, "This program cannot be run in DOS mode.");

  // NT headers.
  out.Put32(kNtOffset, 0x00004550);
  out.Put16(kNtOffset + 4, plan.Pe32Plus ? 0x8664 : 0x014C);
  out.Put16(kNtOffset + 6, sectionCount);
  out.Put16(kNtOffset + 20, static_cast<std::uint16_t>(optionalSize));
  std::uint16_t characteristics = 0x0002;  // executable image
  characteristics |= plan.Pe32Plus ? 0x0020 : 0x0100;  // large address aware / 32-bit machine
  if (plan.Dll) characteristics |= 0x2000;
  out.Put16(kNtOffset + 22, characteristics);

  const std::uint32_t opt = built.OptionalHeaderOffset;
  // Only the written magic changes; sizes and fields still follow Pe32Plus.
  out.Put16(opt, plan.Magic.value_or(plan.Pe32Plus ? 0x20B : 0x10B));
  out.Put8(opt + 2, 2);  // linker version
  out.Put32(opt + 4, kCodeSize);
  out.Put32(opt + 16, kSectionAlignment);  // entry point
  out.Put32(opt + 20, kSectionAlignment);  // base of code
  if (plan.Pe32Plus) {
    out.Put32(opt + 24, plan.Dll ? 0x80000000u : 0x40000000u);
    out.Put32(opt + 28, 1);  // image base 0x1_8000_0000 / 0x1_4000_0000
  } else {
    // In PE32 the image base is the 32-bit field at 28, after the base of data at 24.
    out.Put32(opt + 28, plan.Dll ? 0x10000000u : 0x00400000u);
  }
  out.Put32(opt + 32, kSectionAlignment);
  out.Put32(opt + 36, kFileAlignment);
  out.Put16(opt + 40, 6);  // operating system version
  out.Put16(opt + 48, 6);  // subsystem version
  out.Put32(opt + 60, headersSize);
  out.Put16(opt + 68, plan.Dll ? 2 : 3);  // GUI for DLLs, console for programs
  // The last 4 bytes of the fixed part; all 16 directory slots are laid out whatever this count
  // says.
  out.Put32(opt + optionalFixed - 4, plan.NumberOfRvaAndSizes);

  // Code section: a return instruction and, for a managed image, the CLR runtime header.
  const std::uint32_t codeRva = kSectionAlignment;
  const std::uint32_t codeOffset = headersSize;
  built.CodeRva = codeRva;
  out.Put8(codeOffset, 0xC3);
  if (plan.Managed) {
    const std::uint32_t clr = codeOffset + kClrHeaderOffsetInCode;
    out.Put32(clr, kClrHeaderSize);
    out.Put16(clr + 4, 2);
    out.Put16(clr + 6, 5);
    out.Put32(clr + 16, 1);  // COMIMAGE_FLAGS_ILONLY
    // Directory entry 14 points at the CLR header inside .text, at RVA 0x1010.
    out.Put32(built.DataDirectoryOffset + 8 * 14, codeRva + kClrHeaderOffsetInCode);
    out.Put32(built.DataDirectoryOffset + 8 * 14 + 4, kClrHeaderSize);
  }
  // Writing the last byte grows the file to the full 0x200 raw size the section header claims.
  out.Put8(codeOffset + kCodeSize - 1, 0);
  WriteSectionHeader(out, built.SectionTableOffset, {".text", kCodeSize, codeRva, kCodeSize, codeOffset},
                     0x60000020);
  std::uint32_t nextRva = codeRva + kSectionAlignment;
  std::uint32_t nextOffset = codeOffset + kCodeSize;

  if (hasExports) {
    const ExportTable& table = *plan.Exports;
    const std::uint32_t rva = nextRva;
    const std::uint32_t base = nextOffset;
    const auto functionCount = static_cast<std::uint32_t>(table.Functions.size());
    const auto nameCount = static_cast<std::uint32_t>(table.Names.size());
    // The export section holds the 40-byte directory, then the function, name and ordinal arrays,
    // then the strings; with four names these start at 40, 56, 72 and 80.
    const std::uint32_t functions = 40;
    const std::uint32_t names = functions + 4 * functionCount;
    const std::uint32_t ordinals = names + 4 * nameCount;
    std::uint32_t strings = ordinals + 2 * nameCount;

    built.ExportDirectoryOffset = base;
    built.ExportDirectoryRva = rva;
    built.FunctionsOffset = base + functions;
    built.NamesOffset = base + names;
    built.OrdinalsOffset = base + ordinals;

    // Appends a NUL-terminated string after the previous one and returns its RVA; the image name
    // goes first, so "sample.dll" moves the next string to 91.
    const auto putString = [&](const std::string& text) {
      const std::uint32_t at = strings;
      out.PutText(base + at, text);
      strings += static_cast<std::uint32_t>(text.size()) + 1;
      return rva + at;
    };
    out.Put32(base + 12, putString(plan.Dll ? "sample.dll" : "sample.exe"));
    out.Put32(base + 16, 1);  // ordinal base
    out.Put32(base + 20, functionCount);
    out.Put32(base + 24, nameCount);
    out.Put32(base + 28, rva + functions);
    out.Put32(base + 32, rva + names);
    out.Put32(base + 36, rva + ordinals);
    for (std::uint32_t i = 0; i < functionCount; ++i) out.Put32(base + functions + 4 * i, table.Functions[i]);
    for (std::uint32_t j = 0; j < nameCount; ++j) {
      out.Put32(base + names + 4 * j, putString(table.Names[j].first));
      out.Put16(base + ordinals + 2 * j, table.Names[j].second);
    }
    // A forwarder replaces its slot's RVA with the RVA of its text, which is written after all the
    // names.
    for (const auto& [slot, text] : table.Forwarders) out.Put32(base + functions + 4u * slot, putString(text));

    // The directory size and the virtual size cover everything up to the end of the last string.
    const std::uint32_t size = strings;
    built.ExportDirectorySize = size;
    out.Put32(built.DataDirectoryOffset, rva);
    out.Put32(built.DataDirectoryOffset + 4, size);
    const std::uint32_t raw = AlignUp(size, kFileAlignment);
    // Writes the last byte so that the file holds the whole raw size rounded to file alignment.
    out.Put8(base + raw - 1, 0);
    WriteSectionHeader(out, built.SectionTableOffset + 40, {".edata", size, rva, raw, base}, 0x40000040);
    nextRva = AlignUp(rva + size, kSectionAlignment);
    nextOffset = base + raw;
  }

  for (std::size_t i = 0; i < plan.ExtraSections.size(); ++i) {
    // Extra sections get only a header with the given values and fixed read-only data
    // characteristics; no bytes are written for them.
    WriteSectionHeader(out, built.SectionTableOffset + 40 * (ownSections + i), plan.ExtraSections[i], 0x40000040);
  }
  // Size of image ends after the own sections; extra sections are not counted.
  out.Put32(opt + 56, nextRva);  // size of image
  if (out.Data.size() < nextOffset) out.Data.resize(nextOffset);
  return built;
}

}  // namespace pewriter
