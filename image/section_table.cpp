#include "image/section_table.h"

#include <algorithm>
#include <set>

// Every lookup needs the ranges, so they are decoded once rather than read from the headers for
// each RVA: a name walk resolves thousands of RVAs against the same few headers.
SectionTable::SectionTable(const ByteReader& reader, std::uint64_t offset, WORD count, Lookup lookup)
    : Reader(reader), TableOffset(offset) {
  while (CountThatFits < count && reader.Fits(offset + CountThatFits * kHeaderSize, kHeaderSize)) {
    ++CountThatFits;
  }
  Ranges.reserve(CountThatFits);
  for (std::size_t i = 0; i < CountThatFits; ++i) {
    const SectionHeader header = Header(i);
    const DWORD extent = header.VirtualSize != 0 ? header.VirtualSize : header.SizeOfRawData;
    const std::uint64_t end = std::uint64_t{header.VirtualAddress} + extent;
    // The 32-bit comparison VA <= rva < VA + extent holds for no rva when VA + extent wraps.
    const bool empty = extent == 0 || end > 0xFFFFFFFFull;
    Ranges.push_back({empty ? 0 : header.VirtualAddress, empty ? 0 : end, header.PointerToRawData});
  }
  if (lookup == Lookup::Indexed && CountThatFits > kLinearLookupLimit) BuildIndex();
}

SectionHeader SectionTable::Header(std::size_t index) const {
  const std::uint64_t at = TableOffset + index * kHeaderSize;
  // Fits was checked for every header below CountThatFits.
  return {*Reader.U32(at + 8), *Reader.U32(at + 12), *Reader.U32(at + 16), *Reader.U32(at + 20)};
}

std::optional<std::uint64_t> SectionTable::ResolveByWalk(DWORD rva) const {
  for (const Range& range : Ranges) {
    if (range.Begin <= rva && rva < range.End) return range.RawOffset + (rva - range.Begin);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SectionTable::Resolve(DWORD rva) const {
  if (Index.empty()) return ResolveByWalk(rva);
  // The last boundary at or below rva names the interval that holds it.
  auto it = std::upper_bound(Index.begin(), Index.end(), std::uint64_t{rva},
                             [](std::uint64_t value, const Boundary& b) { return value < b.Start; });
  if (it == Index.begin()) return std::nullopt;
  --it;
  if (it->Section == kNone) return std::nullopt;
  return OffsetIn(it->Section, rva);
}

// Sweeps the section ranges once: between two consecutive range ends the set of sections that
// cover an RVA does not change, and of those the first in table order wins. A hostile table of
// 65535 sections then costs O(n log n) once instead of a table walk for every RVA resolved.
void SectionTable::BuildIndex() {
  struct Event {
    std::uint64_t At;
    bool Opens;
    std::uint32_t Section;
  };
  std::vector<Event> events;
  events.reserve(CountThatFits * 2);
  for (std::size_t i = 0; i < CountThatFits; ++i) {
    const Range& range = Ranges[i];
    if (range.Begin == range.End) continue;
    events.push_back({range.Begin, true, static_cast<std::uint32_t>(i)});
    events.push_back({range.End, false, static_cast<std::uint32_t>(i)});
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.At < b.At; });

  std::set<std::uint32_t> open;
  Index.reserve(events.size() + 1);
  for (std::size_t i = 0; i < events.size();) {
    const std::uint64_t at = events[i].At;
    for (; i < events.size() && events[i].At == at; ++i) {
      if (events[i].Opens) {
        open.insert(events[i].Section);
      } else {
        open.erase(events[i].Section);
      }
    }
    Index.push_back({at, open.empty() ? kNone : *open.begin()});
  }
  if (Index.empty()) Index.push_back({0, kNone});  // keeps the index in use for an all-empty table
}
