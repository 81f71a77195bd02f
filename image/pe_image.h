// Classification of one file from its PE headers and export table.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "image/byte_reader.h"
#include "image/mapped_file.h"
#include "image/section_table.h"

// Kind flags. A classified file carries 0, 1, 3, 4 or 6.
inline constexpr DWORD KIND_NATIVE = 1;
inline constexpr DWORD KIND_COM_SERVER = 2;
inline constexpr DWORD KIND_MANAGED = 4;

// One occupied slot of the export address table. The texts point into the image's bytes: the
// entries never outlive them, since the image empties Exports before it unmaps its view.
struct ExportEntry {
  DWORD Rva = 0;
  DWORD Index = 0;
  std::string_view Name;
  std::string_view Forwarder;
};

class CPeImage {
public:
  // Longest export name or forwarder text that is read; a longer one (no NUL within this many
  // bytes) counts as not fitting and is empty. Without a bound, many names pointing into one long
  // run of non-zero bytes would cost time quadratic in the file's size.
  static constexpr std::size_t kMaxExportTextLength = 4096;

  // Only a named slot can make a file a COM server, and ordinal entries are 16 bits wide, so no
  // slot at or beyond this position is visited or listed in Exports: a table of millions of
  // slots costs what 65536 do.
  static constexpr std::uint64_t kNameableSlots = 0x10000;
  // The name array is read up to this many entries. A real table names each of its at most 65536
  // slots once; this leaves room for as many aliases again, and keeps millions of names aimed at
  // one slot from costing more than twice the largest real table.
  static constexpr std::uint64_t kMaxNamesExamined = 2 * kNameableSlots;

  // An image with nothing held, for Inspect over a byte buffer.
  CPeImage() = default;
  // Opens, maps and inspects the file; a failure leaves every result false.
  explicit CPeImage(const WCHAR* path);
  CPeImage(const CPeImage&) = delete;
  CPeImage& operator=(const CPeImage&) = delete;
  // Releases in order: export list, view, mapping handle, file handle.
  ~CPeImage();

  // Sets IsPe, IsManaged, Exports and IsComServer from `size` bytes at `data`, and points Base at
  // them. Reads nothing outside them.
  void Inspect(const BYTE* data, std::uint64_t size);

  // The place in the file's bytes of an RVA, found by walking the section table of the NT headers
  // at ntHeaders; null when no section holds it or when it lies outside the bytes.
  const BYTE* RvaToPointer(const BYTE* ntHeaders, DWORD rva) const;

  // Fills Exports from the export directory, for the PE32 or the PE32+ optional header.
  void ReadExports32(const BYTE* ntHeaders);
  void ReadExports64(const BYTE* ntHeaders);

  const BYTE* Base = nullptr;
  CFileHandle File;
  CFileMapping Mapping;
  bool IsManaged = false;
  bool IsPe = false;
  bool IsComServer = false;
  std::vector<ExportEntry> Exports;

  // Whether the inspection read the optional header with the PE32+ layout (Magic 0x20B); every
  // other Magic is read as PE32. Meaningful only when IsPe.
  bool IsPe32Plus() const { return Pe32Plus; }

private:
  struct Layout {
    std::uint64_t NumberOfRvaAndSizes;
    std::uint64_t ExportDirectory;
    std::uint64_t ClrDirectory;
  };
  static const Layout kPe32;
  static const Layout kPe32Plus;

  SectionTable SectionsOf(const BYTE* ntHeaders) const;
  std::uint64_t OffsetOf(const BYTE* pointer) const { return static_cast<std::uint64_t>(pointer - Base); }
  void ReadExports(const BYTE* ntHeaders, const Layout& layout);
  void ReadExports(std::uint64_t ntOffset, const Layout& layout, const SectionTable& sections);
  std::string_view TextAt(const SectionTable& sections, DWORD rva) const;

  ByteReader Reader;
  bool Pe32Plus = false;
};

// One selected file: its path as the shell gave it and the kind flags of its classification.
struct SelectedFile {
  WString Path;
  DWORD Kinds = 0;

  // Classifies the file at `path`; the path is kept unchanged even when the file has no kind.
  static SelectedFile FromPath(WString path);
};

// The kind flags that an inspected image's results give.
DWORD KindsOf(const CPeImage& image);
