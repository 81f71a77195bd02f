// RVA resolution through the section table: the rules of a single lookup, and the interval index
// of long tables checked against a plain table walk over many random tables.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "image/section_table.h"
#include "tests/image/image_under_test.h"
#include "tools/pe_writer/pe_writer.h"

namespace {

using Offset = std::optional<std::uint64_t>;

// Lays the headers out at kHeaderSize strides, writing only the size, address and raw-data fields
// this lookup reads, with a fixed name and characteristics.
std::vector<std::uint8_t> TableBytes(const std::vector<SectionHeader>& headers) {
  pewriter::Bytes bytes;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::size_t at = i * SectionTable::kHeaderSize;
    bytes.PutText(at, ".sect");
    bytes.Put32(at + 8, headers[i].VirtualSize);
    bytes.Put32(at + 12, headers[i].VirtualAddress);
    bytes.Put32(at + 16, headers[i].SizeOfRawData);
    bytes.Put32(at + 20, headers[i].PointerToRawData);
    bytes.Put32(at + 36, 0x40000040);
  }
  // Fixes the length at exactly count headers, whatever the writes grew the buffer to; an empty
  // list gives an empty buffer.
  bytes.Data.resize(headers.size() * SectionTable::kHeaderSize);
  return bytes.Data;
}

// The lookup as the format defines it, written as plainly as possible: the first header in
// table order with VirtualAddress <= rva < VirtualAddress + extent, in 32-bit arithmetic.
Offset Reference(const std::vector<SectionHeader>& headers, DWORD rva) {
  for (const SectionHeader& h : headers) {
    // A VirtualSize of 0 falls back to SizeOfRawData; when both are 0 the extent is 0 and the
    // section holds nothing.
    const DWORD extent = h.VirtualSize != 0 ? h.VirtualSize : h.SizeOfRawData;
    // The end is cut to 32 bits, so a section reaching 2^32 ends at or below its start and holds
    // no RVA. For example, 0x1000 + 0xFFFFF000 wraps to 0.
    if (h.VirtualAddress <= rva && rva < static_cast<DWORD>(h.VirtualAddress + extent)) {
      // Widened to 64 bits before adding, so 0xFFFFFF00 + 0xFFF gives 0x100000EFF rather than
      // wrapping.
      return std::uint64_t{h.PointerToRawData} + (rva - h.VirtualAddress);
    }
  }
  return std::nullopt;
}

// A section that holds no RVA, to make a table long enough for the index.
constexpr SectionHeader kEmpty = {0, 0x5000, 0, 0};

TEST(SectionTable, ResolvesByTheFirstSectionThatHoldsTheRva) {
  struct Case {
    const char* What;
    std::vector<SectionHeader> Headers;
    DWORD Rva;
    Offset Expected;
  };
  // The order is VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData: 0x100 bytes at RVA
  // 0x1000, file offset 0x400. VirtualSize governs even though the raw size 0x200 is larger.
  const SectionHeader text = {0x100, 0x1000, 0x200, 0x400};
  const Case cases[] = {
      {"first byte", {text}, 0x1000, 0x400},
      {"last byte of VirtualSize", {text}, 0x10FF, 0x4FF},
      {"VirtualAddress + VirtualSize, inside the raw size", {text}, 0x1100, std::nullopt},
      {"below the section", {text}, 0x0FFF, std::nullopt},
      {"RVA 0 in the headers", {text}, 0, std::nullopt},
      {"VirtualSize 0 uses SizeOfRawData", {{0, 0x2000, 0x300, 0x800}}, 0x22FF, 0xAFF},
      {"VirtualSize 0, past SizeOfRawData", {{0, 0x2000, 0x300, 0x800}}, 0x2300, std::nullopt},
      {"both sizes 0", {{0, 0x3000, 0, 0x900}}, 0x3000, std::nullopt},
      {"overlap: the first in the table wins", {{0x1000, 0x1000, 0, 0x400}, {0x2000, 0x800, 0, 0x4000}}, 0x1800, 0xC00},
      {"overlap: the second holds what the first does not", {{0x1000, 0x1000, 0, 0x400}, {0x2000, 0x800, 0, 0x4000}},
       0x900, 0x4100},
      {"overlap: past the first", {{0x1000, 0x1000, 0, 0x400}, {0x2000, 0x800, 0, 0x4000}}, 0x27FF, 0x5FFF},
      {"a section ending at 2^32 wraps to 0 and holds nothing", {{0x1000, 0xFFFFF000, 0, 0x100}}, 0xFFFFF000,
       std::nullopt},
      {"a section ending past 2^32 holds nothing", {{0x2000, 0xFFFFF000, 0, 0x100}}, 0xFFFFFFFF, std::nullopt},
      {"a section ending at 2^32 - 1", {{0xFFF, 0xFFFFF000, 0, 0x100}}, 0xFFFFFFFE, 0x10FE},
      {"a section ending at 2^32 - 1, its end", {{0xFFF, 0xFFFFF000, 0, 0x100}}, 0xFFFFFFFF, std::nullopt},
      {"file offsets are not cut to 32 bits", {{0x1000, 0x1000, 0, 0xFFFFFF00}}, 0x1FFF, 0x100000EFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case is first checked against Reference, so an expected value that disagrees with the
    // plain rule fails here and not in the code under test.
    ASSERT_EQ(Reference(c.Headers, c.Rva), c.Expected);  // the reference agrees with the format
    // With 20 empty headers appended, the same case also runs through the indexed lookup; empty
    // headers hold no RVA, so the answer cannot change.
    for (const std::size_t padding : {0, 20}) {
      SCOPED_TRACE(padding);
      std::vector<SectionHeader> headers = c.Headers;
      headers.resize(headers.size() + padding, kEmpty);
      const auto bytes = TableBytes(headers);
      const SectionTable table(ByteReader(bytes.data(), bytes.size()), 0, static_cast<WORD>(headers.size()));
      // Resolve picks the lookup by table length, and ResolveByWalk always walks; both must agree
      // with the case.
      EXPECT_EQ(table.Resolve(c.Rva), c.Expected);
      EXPECT_EQ(table.ResolveByWalk(c.Rva), c.Expected);
    }
  }
}

TEST(SectionTable, HeadersThatDoNotFitInTheFileAreAbsent) {
  // Run with 3 headers and with 21, so that both the short-table lookup and the index drop the cut
  // header.
  for (const std::size_t count : {3, 21}) {
    SCOPED_TRACE(count);
    // The last header is cut by the end of the file; it would hold everything from 0x9000.
    std::vector<SectionHeader> headers(count - 1, kEmpty);
    // Covers RVAs 0x1000 to 0x1FFF from file offset 0x400, so RVA 0x1800 maps to 0x400 + 0x800 =
    // 0xC00.
    headers[0] = {0x1000, 0x1000, 0x1000, 0x400};
    headers.push_back({0x1000, 0x9000, 0x1000, 0x800});
    auto bytes = TableBytes(headers);
    // One byte short cuts the last header, and the declared count of count + 5 points still
    // further past the end. Neither the cut header nor the ones past the file may be counted.
    bytes.resize(bytes.size() - 1);
    const SectionTable table(ByteReader(bytes.data(), bytes.size()), 0, static_cast<WORD>(count + 5));
    EXPECT_EQ(table.Count(), count - 1);
    EXPECT_EQ(table.Resolve(0x1800), Offset(0xC00));
    EXPECT_EQ(table.Resolve(0x9000), std::nullopt);
  }
}

TEST(SectionTable, RvaToPointerGivesPlacesInsideTheFileOnly) {
  pewriter::ImagePlan plan;
  plan.Exports = pewriter::ExportTable::Named({"DllRegisterServer", "DllUnregisterServer"});
  // A section whose bytes begin 16 bytes before the end of the file, and one wholly past it.
  plan.ExtraSections = {{".tail", 0x1000, 0x50000, 0x1000, 0}, {".far", 0x1000, 0x60000, 0x1000, 0x7FFFF000}};
  pewriter::BuiltImage built = pewriter::BuildImage(plan);
  const std::size_t size = built.Image.Data.size();
  // Offset 20 in a 40-byte header is PointerToRawData; this moves the third header's raw data to
  // 16 bytes before the end of the file.
  built.Image.Put32(built.SectionTableOffset + 2 * 40 + 20, static_cast<std::uint32_t>(size - 16));
  const imagetest::Inspected inspected(built.Image.Data);
  const CPeImage& image = inspected.Image;
  const BYTE* base = inspected.Copy.get();
  const BYTE* nt = base + built.NtOffset;
  const std::uint32_t codeOffset = built.Image.Get32(built.SectionTableOffset + 20);

  EXPECT_EQ(image.RvaToPointer(nt, built.ExportDirectoryRva), base + built.ExportDirectoryOffset);
  EXPECT_EQ(image.RvaToPointer(nt, built.CodeRva), base + codeOffset);
  EXPECT_EQ(image.RvaToPointer(nt, built.CodeRva - 1), nullptr);
  EXPECT_EQ(image.RvaToPointer(nt, 0), nullptr);
  // RVA 0x5000F is 15 bytes into the moved section, so its offset is size - 16 + 15, the last byte
  // of the file.
  EXPECT_EQ(image.RvaToPointer(nt, 0x5000F), base + size - 1);
  // One byte further gives offset size, which the section table would accept but the file does not
  // hold.
  EXPECT_EQ(image.RvaToPointer(nt, 0x50010), nullptr);  // in the section, at the end of the file
  EXPECT_EQ(image.RvaToPointer(nt, 0x60000), nullptr);
}

// A random table together with the bytes that actually hold it. Fitting counts only the headers
// that a reader of Bytes can see in full.
struct RandomTable {
  std::vector<SectionHeader> Headers;  // all of them
  std::vector<std::uint8_t> Bytes;     // possibly cut inside a header
  std::size_t Fitting = 0;             // headers wholly inside Bytes
};

// Each draw comes from random, so a fixed seed gives the same 400 tables on every run.
RandomTable MakeRandomTable(std::mt19937& random) {
  const auto pick = [&](std::initializer_list<DWORD> values) {
    return *(values.begin() + std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random));
  };
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  const auto below = [&](DWORD limit) { return std::uniform_int_distribution<DWORD>(0, limit - 1)(random); };

  const auto address = [&]() -> DWORD {
    // Edge values near 0, 2^31 and 2^32 are drawn, so that ends which wrap or touch the top are
    // exercised.
    if (chance(20)) return pick({0, 1, 0x1000, 0x7FFFFFFF, 0x80000000u, 0xFFFFF000u, 0xFFFFFFFFu});
    if (chance(10)) return static_cast<DWORD>(random());
    // Multiples of 0x100 below 0x4000.
    return below(0x40) * 0x100;  // a crowded range: many overlaps and shared boundaries
  };
  const auto extent = [&]() -> DWORD {
    if (chance(20)) return pick({0, 1, 0x100, 0x1000, 0x80000000u, 0xFFFFFFFFu});
    if (chance(10)) return static_cast<DWORD>(random());
    // Mostly multiples of 0x100 below 0x2000. One time in five an odd remainder is added, so ends
    // also fall off the 0x100 grid.
    return below(0x20) * 0x100 + (chance(20) ? below(0x100) : 0);
  };

  RandomTable table;
  // One table in five is 1 to 16 headers long; the rest are 17 to 166 long.
  const std::size_t count = chance(20) ? 1 + below(16) : 17 + below(150);
  for (std::size_t i = 0; i < count; ++i) {
    SectionHeader h{};
    h.VirtualAddress = address();
    // Three headers in ten have VirtualSize 0 so the SizeOfRawData fallback is taken.
    h.VirtualSize = chance(30) ? 0 : extent();
    h.SizeOfRawData = extent();
    h.PointerToRawData = static_cast<DWORD>(random());
    table.Headers.push_back(h);
  }
  table.Bytes = TableBytes(table.Headers);
  table.Fitting = count;
  if (chance(20)) {
    // Cuts anywhere in the buffer, often inside a header, which then no longer fits.
    table.Bytes.resize(below(static_cast<DWORD>(table.Bytes.size())));
    table.Fitting = table.Bytes.size() / SectionTable::kHeaderSize;
  }
  return table;
}

// Every boundary of every section, and a spread of other RVAs.
std::vector<DWORD> ProbesFor(const std::vector<SectionHeader>& headers, std::mt19937& random) {
  std::vector<DWORD> probes = {0, 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (const SectionHeader& h : headers) {
    for (const DWORD size : {h.VirtualSize, h.SizeOfRawData}) {
      // The start and the end under each size, with the end computed in 32-bit arithmetic just as
      // the lookup does, so probes land on wrapped ends too.
      for (const DWORD at : {h.VirtualAddress, static_cast<DWORD>(h.VirtualAddress + size)}) {
        // One below, at and one above each boundary; at 0 or 0xFFFFFFFF these wrap around as well.
        probes.push_back(at - 1);
        probes.push_back(at);
        probes.push_back(at + 1);
      }
    }
  }
  // Dense probes where the crowded addresses from MakeRandomTable lie, then 50 probes anywhere in
  // 32 bits.
  for (int i = 0; i < 200; ++i) probes.push_back(std::uniform_int_distribution<DWORD>(0, 0x5000)(random));
  for (int i = 0; i < 50; ++i) probes.push_back(static_cast<DWORD>(random()));
  return probes;
}

TEST(SectionTable, IndexGivesExactlyTheTableWalkAnswer) {
  std::mt19937 random(20240611);
  std::size_t indexed = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const RandomTable table = MakeRandomTable(random);
    const ByteReader reader(table.Bytes.data(), table.Bytes.size());
    // The declared count is the full header count even when Bytes was cut, so Count() must drop
    // what does not fit.
    const auto declared = static_cast<WORD>(table.Headers.size());
    const SectionTable fast(reader, 0, declared);
    // Forced to walk whatever the length, to compare the walk with the index on the same table.
    const SectionTable walked(reader, 0, declared, SectionTable::Lookup::Walk);
    ASSERT_EQ(fast.Count(), table.Fitting);
    const std::vector<SectionHeader> fitting(table.Headers.begin(), table.Headers.begin() + table.Fitting);
    if (table.Fitting > SectionTable::kLinearLookupLimit) ++indexed;

    for (const DWORD rva : ProbesFor(table.Headers, random)) {
      // Reference sees only the headers that fit, which is all the tables themselves may use.
      const Offset expected = Reference(fitting, rva);
      ASSERT_EQ(fast.Resolve(rva), expected) << "rva " << std::hex << rva;
      ASSERT_EQ(fast.ResolveByWalk(rva), expected) << "rva " << std::hex << rva;
      ASSERT_EQ(walked.Resolve(rva), expected) << "rva " << std::hex << rva;
    }
  }
  // Guards that the rounds really use the index, so a change to kLinearLookupLimit or the table
  // sizes cannot turn this into a test of the walk alone.
  EXPECT_GT(indexed, 250u);  // most tables took the index
}

}  // namespace
