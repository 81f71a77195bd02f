#include "image/pe_image.h"

#include <algorithm>

#include "common/hresult.h"

namespace {

constexpr WORD kDosMagic = 0x5A4D;          // "MZ"
constexpr DWORD kPeSignature = 0x00004550;  // "PE\0\0"
constexpr WORD kPe32PlusMagic = 0x20B;
constexpr std::uint64_t kDosHeaderSize = 64;
constexpr DWORD kClrDirectoryIndex = 14;

constexpr DWORD kOpenAccess = FILE_GENERIC_READ;
static_assert(kOpenAccess == 0x120089);
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr DWORD kNoName = 0xFFFFFFFFu;

bool InRange(DWORD rva, DWORD begin, DWORD size) {
  // 32-bit arithmetic, as for sections: a range that wraps past 2^32 holds nothing.
  return begin <= rva && rva < static_cast<DWORD>(begin + size);
}

// An export array counts only if all of it lies in the file, even where only its start is read.
template <unsigned Width>
std::optional<ByteReader::Array<Width>> ArrayAtRva(const ByteReader& reader, const SectionTable& sections, DWORD rva,
                                                   DWORD count) {
  const auto offset = sections.Resolve(rva);
  if (!offset) return std::nullopt;
  return reader.ArrayAt<Width>(*offset, count);
}

}  // namespace

const CPeImage::Layout CPeImage::kPe32 = {0x74, 0x78, 0xE8};
const CPeImage::Layout CPeImage::kPe32Plus = {0x84, 0x88, 0xF8};

CPeImage::CPeImage(const WCHAR* path) {
  // A file that cannot be opened or mapped has no kind, unless opening it ran out of memory: that
  // says nothing of the file, so it fails the whole operation (E_OUTOFMEMORY) instead of reading
  // as "no kind". Map does the same for the mapping object.
  HANDLE file = ::CreateFileW(path, kOpenAccess, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ThrowIfOutOfMemory(::GetLastError());
    return;
  }
  File.Handle = file;
  if (FAILED(Mapping.Map(File.Handle))) return;
  if (Mapping.View != nullptr) Inspect(Mapping.View, Mapping.MappedSize);
}

CPeImage::~CPeImage() {
  // The export texts point into the view: they go first.
  Exports.clear();
  Base = nullptr;
  Mapping.Unmap();
  File.Close();
}

void CPeImage::Inspect(const BYTE* data, std::uint64_t size) {
  Base = data;
  Reader = ByteReader(data, size);
  IsPe = IsManaged = IsComServer = Pe32Plus = false;
  Exports.clear();

  if (!Reader.Fits(0, kDosHeaderSize) || *Reader.U16(0) != kDosMagic) return;
  const DWORD lfanew = *Reader.U32(60);
  // 0 means a DOS program; a value negative as a signed number lies outside any file.
  if (lfanew == 0 || static_cast<LONG>(lfanew) < 0) return;
  const std::uint64_t nt = lfanew;
  IsPe = Reader.U32(nt) == kPeSignature;
  if (!IsPe) return;

  // A header too short for the magic is short for every field after it, so the layout chosen
  // then does not matter.
  const Layout& layout = Reader.U16(nt + 24) == kPe32PlusMagic ? kPe32Plus : kPe32;
  Pe32Plus = &layout == &kPe32Plus;
  const SectionTable sections = SectionsOf(Base + nt);

  // The CLR test only asks whether a section holds the directory; nothing is read there, so
  // the place need not lie inside the file.
  bool clrResolves = false;
  if (Reader.U32(nt + layout.NumberOfRvaAndSizes).value_or(0) > kClrDirectoryIndex) {
    if (const auto clr = Reader.U32(nt + layout.ClrDirectory)) clrResolves = sections.Resolve(*clr).has_value();
  }

  ReadExports(nt, layout, sections);

  bool seenRegister = false;
  bool seenUnregister = false;
  for (const ExportEntry& entry : Exports) {
    seenRegister = seenRegister || entry.Name == "DllRegisterServer";
    seenUnregister = seenUnregister || entry.Name == "DllUnregisterServer";
    if (seenRegister && seenUnregister) break;
  }
  IsComServer = seenRegister && seenUnregister;
  IsManaged = clrResolves;
}

SectionTable CPeImage::SectionsOf(const BYTE* ntHeaders) const {
  const std::uint64_t nt = OffsetOf(ntHeaders);
  const auto count = Reader.U16(nt + 6);
  const auto optionalHeaderSize = Reader.U16(nt + 20);
  if (!count || !optionalHeaderSize) return {};
  return SectionTable(Reader, nt + 24 + *optionalHeaderSize, *count);
}

const BYTE* CPeImage::RvaToPointer(const BYTE* ntHeaders, DWORD rva) const {
  const std::uint64_t nt = OffsetOf(ntHeaders);
  const auto count = Reader.U16(nt + 6);
  const auto optionalHeaderSize = Reader.U16(nt + 20);
  if (!count || !optionalHeaderSize) return nullptr;
  const SectionTable sections(Reader, nt + 24 + *optionalHeaderSize, *count, SectionTable::Lookup::Walk);
  const auto offset = sections.Resolve(rva);
  return offset ? Reader.At(*offset) : nullptr;
}

void CPeImage::ReadExports32(const BYTE* ntHeaders) { ReadExports(ntHeaders, kPe32); }
void CPeImage::ReadExports64(const BYTE* ntHeaders) { ReadExports(ntHeaders, kPe32Plus); }

void CPeImage::ReadExports(const BYTE* ntHeaders, const Layout& layout) {
  ReadExports(OffsetOf(ntHeaders), layout, SectionsOf(ntHeaders));
}

std::string_view CPeImage::TextAt(const SectionTable& sections, DWORD rva) const {
  const auto offset = sections.Resolve(rva);
  if (!offset) return {};
  return Reader.CString(*offset, kMaxExportTextLength).value_or(std::string_view{});
}

// Bounded whatever the counts say: at most kNameableSlots slots and kMaxNamesExamined names are
// read, one pass over the ordinal array finds each slot's first name, then one pass over the
// function array builds the entries. Within those bounds the result is that of searching the
// ordinal array from its start for every slot.
void CPeImage::ReadExports(std::uint64_t nt, const Layout& layout, const SectionTable& sections) {
  if (Reader.U32(nt + layout.NumberOfRvaAndSizes).value_or(0) == 0) return;
  const auto directoryRva = Reader.U32(nt + layout.ExportDirectory);
  const auto directorySize = Reader.U32(nt + layout.ExportDirectory + 4);
  if (!directoryRva || !directorySize) return;
  const auto directory = sections.Resolve(*directoryRva);
  constexpr std::uint64_t kExportDirectorySize = 40;
  if (!directory || !Reader.Fits(*directory, kExportDirectorySize)) return;

  const DWORD functionCount = *Reader.U32(*directory + 20);
  const DWORD nameCount = *Reader.U32(*directory + 24);
  const auto functions = ArrayAtRva<4>(Reader, sections, *Reader.U32(*directory + 28), functionCount);
  const auto names = ArrayAtRva<4>(Reader, sections, *Reader.U32(*directory + 32), nameCount);
  const auto ordinals = ArrayAtRva<2>(Reader, sections, *Reader.U32(*directory + 36), nameCount);
  if (functionCount == 0 || !functions) return;

  const auto slots = static_cast<DWORD>(std::min<std::uint64_t>(functionCount, kNameableSlots));
  std::vector<DWORD> firstName;
  if (names && ordinals) {
    firstName.assign(slots, kNoName);
    const auto examined = static_cast<DWORD>(std::min<std::uint64_t>(nameCount, kMaxNamesExamined));
    DWORD unnamed = slots;
    // Once every slot has its first name, no later name can change anything.
    for (DWORD j = 0; j < examined && unnamed != 0; ++j) {
      const DWORD slot = (*ordinals)[j];
      if (slot < slots && firstName[slot] == kNoName) {
        firstName[slot] = j;
        --unnamed;
      }
    }
  }

  Exports.reserve(slots);
  for (DWORD i = 0; i < slots; ++i) {
    const DWORD rva = (*functions)[i];
    if (rva == 0) continue;
    ExportEntry entry;
    entry.Rva = rva;
    entry.Index = i;
    if (!firstName.empty() && firstName[i] != kNoName) entry.Name = TextAt(sections, (*names)[firstName[i]]);
    if (InRange(rva, *directoryRva, *directorySize)) entry.Forwarder = TextAt(sections, rva);
    Exports.push_back(entry);
  }
}

DWORD KindsOf(const CPeImage& image) {
  DWORD kinds = 0;
  if (image.IsManaged) kinds |= KIND_MANAGED;
  if (image.IsPe && !image.IsManaged) kinds |= KIND_NATIVE;
  if (image.IsComServer) kinds |= KIND_COM_SERVER;
  return kinds;
}

SelectedFile SelectedFile::FromPath(WString path) {
  SelectedFile file{std::move(path), 0};
  const CPeImage image(file.Path.c_str());
  file.Kinds = KindsOf(image);
  return file;
}
