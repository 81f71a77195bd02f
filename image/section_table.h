// The section table of an image and the translation of an RVA into a file offset.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image/byte_reader.h"

struct SectionHeader {
  DWORD VirtualSize;
  DWORD VirtualAddress;
  DWORD SizeOfRawData;
  DWORD PointerToRawData;
};

class SectionTable {
public:
  static constexpr std::uint64_t kHeaderSize = 40;
  // Above this many sections, lookups go through an interval index instead of a table walk.
  static constexpr std::size_t kLinearLookupLimit = 16;

  enum class Lookup { Indexed, Walk };

  SectionTable() = default;
  // Reads `count` headers from `offset`; headers that do not fit in the file are absent (they
  // are consecutive, so the table simply ends at the first one that does not fit). With
  // Lookup::Walk no index is built and Resolve always walks the table.
  SectionTable(const ByteReader& reader, std::uint64_t offset, WORD count, Lookup lookup = Lookup::Indexed);

  // The file offset of an RVA: the first section in table order whose range holds it, where a
  // section's range is [VirtualAddress, VirtualAddress + extent) in 32-bit unsigned arithmetic
  // and the extent is VirtualSize, or SizeOfRawData when VirtualSize is 0. The offset is not
  // checked against the file: callers that read there check it.
  std::optional<std::uint64_t> Resolve(DWORD rva) const;

  // The same answer by walking the table from its start, whatever its length.
  std::optional<std::uint64_t> ResolveByWalk(DWORD rva) const;

  std::size_t Count() const { return CountThatFits; }
  SectionHeader Header(std::size_t index) const;

private:
  // A header as lookups use it, decoded once: [Begin, End) in RVA space, empty when the extent is
  // 0 or wraps past 2^32, and the file offset of Begin.
  struct Range {
    std::uint64_t Begin;
    std::uint64_t End;
    std::uint64_t RawOffset;
    bool Overlapped;  // an earlier section shares some RVA with it
  };
  struct Boundary {
    std::uint64_t Start;  // first RVA of an elementary interval
    std::uint32_t Section;  // index of the winning section, or kNone
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  void BuildIndex();
  std::uint64_t OffsetIn(std::uint32_t section, DWORD rva) const {
    return Ranges[section].RawOffset + (rva - Ranges[section].Begin);
  }

  ByteReader Reader;
  std::uint64_t TableOffset = 0;
  std::size_t CountThatFits = 0;
  std::vector<Range> Ranges;  // one per header that fits, in table order
  // The section that resolved the last RVA. Consecutive RVAs (the names of an export table) lie
  // in one section nearly always; one that no earlier section overlaps wins for all of its range,
  // so a hit there needs no walk. A table belongs to one inspection and is never shared.
  mutable std::size_t LastHit = 0;
  std::vector<Boundary> Index;  // sorted by Start; empty for short tables
};
