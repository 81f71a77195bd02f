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
    // Counted as overlapped until shown otherwise, which keeps a long table walked (or indexed).
    Ranges.push_back({empty ? 0 : header.VirtualAddress, empty ? 0 : end, header.PointerToRawData, true});
  }
  // Quadratic, so only for tables short enough to be walked; longer ones go through the index.
  if (CountThatFits <= kLinearLookupLimit) {
    for (std::size_t i = 0; i < CountThatFits; ++i) {
      Ranges[i].Overlapped = false;
      for (std::size_t k = 0; k < i && !Ranges[i].Overlapped; ++k) {
        Ranges[i].Overlapped = Ranges[k].Begin < Ranges[i].End && Ranges[i].Begin < Ranges[k].End;
      }
    }
  }
  if (lookup == Lookup::Indexed && CountThatFits > kLinearLookupLimit) BuildIndex();
}

SectionHeader SectionTable::Header(std::size_t index) const {
  const std::uint64_t at = TableOffset + index * kHeaderSize;
  // Fits was checked for every header below CountThatFits.
  return {*Reader.U32(at + 8), *Reader.U32(at + 12), *Reader.U32(at + 16), *Reader.U32(at + 20)};
}

std::optional<std::uint64_t> SectionTable::ResolveByWalk(DWORD rva) const {
  const std::size_t count = Ranges.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Range& range = Ranges[i];
    if (range.Begin <= rva && rva < range.End) {
      LastHit = i;
      return range.RawOffset + (rva - range.Begin);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SectionTable::Resolve(DWORD rva) const {
  if (Index.empty()) {
    if (LastHit < Ranges.size()) {
      const Range& last = Ranges[LastHit];
      if (!last.Overlapped && last.Begin <= rva && rva < last.End) return last.RawOffset + (rva - last.Begin);
    }
    return ResolveByWalk(rva);
  }
  // The interval of the last RVA first: an interval's winner is fixed.
  if (LastHit + 1 < Index.size() && Index[LastHit].Start <= rva && rva < Index[LastHit + 1].Start) {
    const Boundary& hit = Index[LastHit];
    if (hit.Section == kNone) return std::nullopt;
    return OffsetIn(hit.Section, rva);
  }
  // The last boundary at or below rva names the interval that holds it.
  auto it = std::upper_bound(Index.begin(), Index.end(), std::uint64_t{rva},
                             [](std::uint64_t value, const Boundary& b) { return value < b.Start; });
  if (it == Index.begin()) return std::nullopt;
  --it;
  LastHit = static_cast<std::size_t>(it - Index.begin());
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
