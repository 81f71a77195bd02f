// Benchmarks of image inspection.
//
// Export walk: Inspect over in-memory images of growing export tables, in three shapes, each fitted
// against O(N): one name per slot; every name for one of the last 16 nameable slots, where a search
// of the ordinal array per slot would be quadratic; and names whose RVAs resolve through thousands
// of small sections, where a walk of the section table per name would be quadratic.
//
// Crafted files: export tables of hundreds of millions of slots or millions of names, in files of
// up to 4 GiB - 1 (sparse), classified from disk against a 65,536-name image; the ratios are
// printed after the table. `image_bench --write-crafted DIR` writes the files and exits.
//
// Real images: classification through SelectedFile::FromPath of every PE file in a set of folders,
// against a floor that opens, maps, touches and closes each file through the same owners and calls
// and inspects nothing. The folders are those where the Wine and mingw-w64 packages put PE files,
// found under /usr, or the colon-separated list in LUMBRISK_BENCH_PE_DIRS. The two times and their
// ratio are printed after the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/pe_image.h"
#include "platform/win32.h"
#include "tools/pe_writer/pe_writer.h"

namespace {

namespace fs = std::filesystem;

// ---- Export walk over in-memory images -------------------------------------------------------

enum class Shape { NamedSlots, NamesForLastSlots, NamesThroughManySections };

constexpr auto kNameableSlots = static_cast<std::size_t>(CPeImage::kNameableSlots);
constexpr std::size_t kCrowdedSlots = 16;
// Each small section maps this many bytes of the export section under a second RVA range.
constexpr std::uint32_t kTileSize = 0x400;
constexpr std::uint32_t kTiledBase = 0x10000000;

struct TestImage {
  std::vector<std::uint8_t> Bytes;
  std::size_t Sections = 0;
  std::string Error;  // set when the image does not inspect as its shape promises
};

std::vector<std::string> Names(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  char buffer[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(buffer, sizeof buffer, "Export_%06zx", i);
    names.emplace_back(buffer);
  }
  return names;
}

// Every name of a table of slot-per-name exports moves to a second RVA range made of kTileSize
// sections, appended after the image's own ones, that map the export section's bytes again.
std::vector<std::uint8_t> TiledImage(std::size_t n, std::size_t& sections) {
  pewriter::ImagePlan plan;
  plan.Exports = pewriter::ExportTable::Named(Names(n));
  const std::uint32_t exportSize = pewriter::BuildImage(plan).ExportDirectorySize;
  const std::uint32_t tiles = (exportSize + kTileSize - 1) / kTileSize;
  plan.ExtraSections.assign(tiles, pewriter::SectionPlan{".tile", 0, 0, 0, 0});
  pewriter::BuiltImage built = pewriter::BuildImage(plan);  // the headers grew: offsets moved

  const std::uint32_t firstTile = built.SectionTableOffset + 40u * (built.SectionCount - tiles);
  for (std::uint32_t k = 0; k < tiles; ++k) {
    const std::uint32_t header = firstTile + 40 * k;
    built.Image.Put32(header + 8, kTileSize);
    built.Image.Put32(header + 12, kTiledBase + k * kTileSize);
    built.Image.Put32(header + 16, kTileSize);
    built.Image.Put32(header + 20, built.ExportDirectoryOffset + k * kTileSize);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const auto at = static_cast<std::uint32_t>(built.NamesOffset + 4 * j);
    built.Image.Put32(at, built.Image.Get32(at) - built.ExportDirectoryRva + kTiledBase);
  }
  // The last tile may reach past the export section's raw data; the file must hold it.
  const std::size_t end = built.ExportDirectoryOffset + std::size_t{tiles} * kTileSize;
  if (built.Image.Data.size() < end) built.Image.Data.resize(end);
  sections = built.SectionCount;
  return std::move(built.Image.Data);
}

TestImage Build(Shape shape, std::size_t n) {
  TestImage image;
  pewriter::ImagePlan plan;
  std::size_t expectNamed = std::min(n, kNameableSlots);
  switch (shape) {
    case Shape::NamedSlots: {
      plan.Exports = pewriter::ExportTable::Named(Names(n));
      pewriter::BuiltImage built = pewriter::BuildImage(plan);
      image.Sections = built.SectionCount;
      image.Bytes = std::move(built.Image.Data);
      break;
    }
    case Shape::NamesForLastSlots: {
      pewriter::ExportTable table;
      table.Functions.assign(n, pewriter::kSectionAlignment);
      const std::vector<std::string> names = Names(n);
      const std::size_t last = std::min(n, kNameableSlots) - 1;
      for (std::size_t j = 0; j < n; ++j) {
        table.Names.emplace_back(names[j], static_cast<std::uint16_t>(last - j % kCrowdedSlots));
      }
      plan.Exports = std::move(table);
      pewriter::BuiltImage built = pewriter::BuildImage(plan);
      image.Sections = built.SectionCount;
      image.Bytes = std::move(built.Image.Data);
      expectNamed = std::min(n, kCrowdedSlots);
      break;
    }
    case Shape::NamesThroughManySections:
      image.Bytes = TiledImage(n, image.Sections);
      if (image.Sections <= SectionTable::kLinearLookupLimit) image.Error = "too few sections for the index";
      break;
  }

  // The shape is only worth timing if the inspection reads it as intended.
  CPeImage check;
  check.Inspect(image.Bytes.data(), image.Bytes.size());
  const auto named = static_cast<std::size_t>(std::count_if(
      check.Exports.begin(), check.Exports.end(), [](const ExportEntry& e) { return !e.Name.empty(); }));
  const std::size_t expectExports = std::min(n, kNameableSlots);
  if (check.Exports.size() != expectExports || named != expectNamed) {
    image.Error = "inspection gave " + std::to_string(check.Exports.size()) + " exports, " + std::to_string(named) +
                  " named; expected " + std::to_string(expectExports) + ", " + std::to_string(expectNamed);
  }
  return image;
}

const TestImage& ImageFor(Shape shape, std::size_t n) {
  // The benchmark function runs several times per argument; each image is built once.
  static std::map<std::pair<Shape, std::size_t>, TestImage> cache;
  const auto key = std::make_pair(shape, n);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, Build(shape, n)).first;
  return it->second;
}

void InspectExports(benchmark::State& state, Shape shape) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const TestImage& image = ImageFor(shape, n);
  if (!image.Error.empty()) {
    state.SkipWithError(image.Error.c_str());
    return;
  }
  for (auto _ : state) {
    CPeImage pe;
    pe.Inspect(image.Bytes.data(), image.Bytes.size());
    benchmark::DoNotOptimize(pe.Exports.data());
    benchmark::DoNotOptimize(pe.IsComServer);
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["sections"] = static_cast<double>(image.Sections);
  state.counters["MiB"] = static_cast<double>(image.Bytes.size()) / (1 << 20);
}

// Up to the largest table that is walked whole: slots from kNameableSlots on are never visited, so
// larger tables cost the same (the crafted files below show it).
void ExportSizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(4)->Range(1 << 10, static_cast<std::int64_t>(kNameableSlots))->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(InspectExports, named_slots, Shape::NamedSlots)->Apply(ExportSizes);
BENCHMARK_CAPTURE(InspectExports, names_for_last_slots, Shape::NamesForLastSlots)->Apply(ExportSizes);
BENCHMARK_CAPTURE(InspectExports, names_through_many_sections, Shape::NamesThroughManySections)->Apply(ExportSizes);


// ---- Crafted files against the largest real export table -------------------------------------

// Files whose export tables claim far more than a real one holds, classified from disk through
// SelectedFile::FromPath, each against a 65,536-name image (the most a real table can name). The
// sparse ones take a few KiB of disk.
enum class Crafted { Names65536, Sparse1GiB, Sparse4GiB, NonZeroSlots64MiB, ManyNames };

struct CraftedShape {
  Crafted Shape;
  const char* File;
  const char* What;
};

constexpr CraftedShape kCrafted[] = {
    {Crafted::Names65536, "names-65536.dll", "65,536 export names (reference)"},
    {Crafted::Sparse1GiB, "sparse-1gib.dll", "1 GiB sparse, ~268M empty slots, no names"},
    {Crafted::Sparse4GiB, "sparse-4gib.dll", "4 GiB - 1 sparse, ~1G empty slots, no names"},
    {Crafted::NonZeroSlots64MiB, "slots-64mib.dll", "64 MiB, 16M occupied slots, no names"},
    {Crafted::ManyNames, "names-4m.dll", "4M name pointers at one short name, 64K slots"},
};

// The benchmarks' capture names, in the order of kCrafted.
constexpr const char* kCraftedCaptures[] = {"/names_65536", "/sparse_1gib", "/sparse_4gib", "/slots_64mib",
                                            "/names_4m"};
static_assert(std::size(kCraftedCaptures) == std::size(kCrafted));

constexpr std::uint64_t kMiB = 1 << 20;

// An image with one export whose export arrays are then rewritten in place: `functions` slots
// from the first one on (the rest of the file), and `names` entries.
pewriter::BuiltImage OneExport() {
  pewriter::ImagePlan plan;
  plan.Exports = pewriter::ExportTable::Named({"a"});
  return pewriter::BuildImage(plan);
}

bool WriteAt(std::FILE* out, std::uint64_t offset, const void* data, std::size_t size) {
  return ::fseeko(out, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fwrite(data, 1, size, out) == size;
}

// Writes the shape's file; false when the file system refused it.
bool WriteCraftedFile(Crafted shape, const fs::path& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = true;
  const auto put = [&](std::uint64_t offset, const void* data, std::size_t size) {
    ok = ok && WriteAt(out, offset, data, size);
  };
  const auto image = [&](const pewriter::BuiltImage& built) { put(0, built.Image.Data.data(), built.Image.Data.size()); };
  const auto sparse = [&](std::uint64_t size) {
    pewriter::BuiltImage built = OneExport();
    // Every slot empty: the arrays and texts after the function array become zero slots.
    std::fill(built.Image.Data.begin() + built.FunctionsOffset, built.Image.Data.end(), 0);
    built.Image.Put32(built.ExportDirectoryOffset + 20, static_cast<std::uint32_t>((size - built.FunctionsOffset) / 4));
    built.Image.Put32(built.ExportDirectoryOffset + 24, 0);
    image(built);
    ok = ok && ::ftruncate(::fileno(out), static_cast<off_t>(size)) == 0;
  };
  switch (shape) {
    case Crafted::Names65536: {
      pewriter::ImagePlan plan;
      plan.Exports = pewriter::ExportTable::Named(Names(kNameableSlots));
      image(pewriter::BuildImage(plan));
      break;
    }
    case Crafted::Sparse1GiB: sparse(1024 * kMiB); break;
    case Crafted::Sparse4GiB: sparse(0xFFFFFFFFull); break;
    case Crafted::NonZeroSlots64MiB: {
      pewriter::BuiltImage built = OneExport();
      constexpr std::uint32_t kSlots = 16 << 20;
      built.Image.Put32(built.ExportDirectoryOffset + 20, kSlots);
      built.Image.Put32(built.ExportDirectoryOffset + 24, 0);
      built.Image.Data.resize(built.FunctionsOffset);
      image(built);
      const std::vector<std::uint32_t> chunk(1 << 16, pewriter::kSectionAlignment);
      for (std::uint32_t at = 0; at < kSlots; at += static_cast<std::uint32_t>(chunk.size())) {
        put(built.FunctionsOffset + std::uint64_t{at} * 4, chunk.data(), chunk.size() * 4);
      }
      break;
    }
    case Crafted::ManyNames: {
      // 65,536 occupied slots and 4M names, all at the one text "a", for every slot but the last
      // in turn: no slot is left to name early, so the name pass runs as far as it may.
      pewriter::BuiltImage built = OneExport();
      constexpr std::uint32_t kNames = 4 << 20;
      const std::uint32_t nameRva = built.Image.Get32(built.NamesOffset);  // the RVA of "a"
      const auto rvaOf = [&](std::uint64_t offset) {
        return static_cast<std::uint32_t>(built.ExportDirectoryRva + (offset - built.ExportDirectoryOffset));
      };
      // New arrays after the image's end, the export section grown over them.
      const std::uint64_t functionsAt = built.Image.Data.size();
      const std::uint64_t namesAt = functionsAt + 4 * kNameableSlots;
      const std::uint64_t ordinalsAt = namesAt + std::uint64_t{4} * kNames;
      const auto extent = static_cast<std::uint32_t>(ordinalsAt + std::uint64_t{2} * kNames - built.ExportDirectoryOffset);
      built.Image.Put32(built.SectionTableOffset + 40 + 8, extent);
      built.Image.Put32(built.SectionTableOffset + 40 + 16, extent);
      built.Image.Put32(built.ExportDirectoryOffset + 20, static_cast<std::uint32_t>(kNameableSlots));
      built.Image.Put32(built.ExportDirectoryOffset + 24, kNames);
      built.Image.Put32(built.ExportDirectoryOffset + 28, rvaOf(functionsAt));
      built.Image.Put32(built.ExportDirectoryOffset + 32, rvaOf(namesAt));
      built.Image.Put32(built.ExportDirectoryOffset + 36, rvaOf(ordinalsAt));
      image(built);
      const std::vector<std::uint32_t> slots(kNameableSlots, pewriter::kSectionAlignment);
      put(functionsAt, slots.data(), slots.size() * 4);
      const std::vector<std::uint32_t> names(1 << 16, nameRva);
      std::vector<std::uint16_t> ordinals(1 << 16);
      for (std::size_t j = 0; j < ordinals.size(); ++j) ordinals[j] = static_cast<std::uint16_t>(j % 0xFFFF);
      for (std::uint32_t at = 0; at < kNames; at += static_cast<std::uint32_t>(names.size())) {
        put(namesAt + std::uint64_t{at} * 4, names.data(), names.size() * 4);
        put(ordinalsAt + std::uint64_t{at} * 2, ordinals.data(), ordinals.size() * 2);
      }
      break;
    }
  }
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

// The crafted files, written once into a folder of their own and removed at exit.
struct CraftedFiles {
  fs::path Dir;
  std::string Error;

  CraftedFiles() {
    const fs::path tmp = std::getenv("TMPDIR") != nullptr ? fs::path(std::getenv("TMPDIR")) : fs::path("/tmp");
    std::string name = (tmp / "lumbrisk-bench-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      Error = "cannot make a folder under " + tmp.string();
      return;
    }
    Dir = name;
    for (const CraftedShape& crafted : kCrafted) {
      if (!WriteCraftedFile(crafted.Shape, Dir / crafted.File)) Error = std::string("cannot write ") + crafted.File;
    }
  }
  ~CraftedFiles() {
    std::error_code ignored;
    if (!Dir.empty()) fs::remove_all(Dir, ignored);
  }
};

const CraftedFiles& TheCraftedFiles() {
  static const CraftedFiles files;
  return files;
}

// What each shape must classify as, so that the time is that of the shape meant: every one is a
// native image; the entries built stay within the nameable slots.
std::string CheckCrafted(Crafted shape, const CPeImage& image) {
  std::size_t entries = 0;
  std::size_t named = 0;
  switch (shape) {
    case Crafted::Names65536: entries = named = kNameableSlots; break;
    case Crafted::Sparse1GiB:
    case Crafted::Sparse4GiB: break;
    case Crafted::NonZeroSlots64MiB: entries = kNameableSlots; break;
    case Crafted::ManyNames:
      entries = kNameableSlots;
      named = kNameableSlots - 1;
      break;
  }
  const auto hasName = [](const ExportEntry& e) { return !e.Name.empty(); };
  const auto gotNamed = static_cast<std::size_t>(std::count_if(image.Exports.begin(), image.Exports.end(), hasName));
  if (KindsOf(image) != KIND_NATIVE || image.Exports.size() != entries || gotNamed != named) {
    return "classified as " + std::to_string(KindsOf(image)) + " with " + std::to_string(image.Exports.size()) +
           " entries, " + std::to_string(gotNamed) + " named; expected 1, " + std::to_string(entries) + ", " +
           std::to_string(named);
  }
  return {};
}

void ClassifyCrafted(benchmark::State& state, Crafted shape) {
  const CraftedFiles& files = TheCraftedFiles();
  if (!files.Error.empty()) {
    state.SkipWithError(files.Error.c_str());
    return;
  }
  const CraftedShape& crafted = kCrafted[static_cast<std::size_t>(shape)];
  const WString path = platform::FromUtf8((files.Dir / crafted.File).string());
  std::size_t entries = 0;
  {
    const CPeImage check(path.c_str());
    const std::string error = CheckCrafted(shape, check);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    entries = check.Exports.size();
  }
  for (auto _ : state) {
    const SelectedFile file = SelectedFile::FromPath(path);
    benchmark::DoNotOptimize(file.Kinds);
  }
  std::error_code ec;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(files.Dir / crafted.File, ec)) / kMiB;
}

BENCHMARK_CAPTURE(ClassifyCrafted, names_65536, Crafted::Names65536)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ClassifyCrafted, sparse_1gib, Crafted::Sparse1GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ClassifyCrafted, sparse_4gib, Crafted::Sparse4GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ClassifyCrafted, slots_64mib, Crafted::NonZeroSlots64MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ClassifyCrafted, names_4m, Crafted::ManyNames)->Unit(benchmark::kMicrosecond);

// ---- Real images -----------------------------------------------------------------------------

std::vector<fs::path> DefaultRoots() {
  // /usr/lib/wine, /usr/lib/<triplet>/wine, /usr/lib/gcc/<arch>-w64-mingw32, /usr/<arch>-w64-mingw32.
  std::vector<fs::path> roots;
  std::error_code ec;  // a folder that is missing simply adds nothing
  const auto mingw = [](const fs::path& p) { return p.filename().string().ends_with("-w64-mingw32"); };
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    if (entry.path().filename() == "wine") roots.push_back(entry.path());
    std::error_code missing;
    if (fs::is_directory(entry.path() / "wine", missing)) roots.push_back(entry.path() / "wine");
  }
  for (const auto& entry : fs::directory_iterator("/usr/lib/gcc", ec)) {
    if (mingw(entry.path())) roots.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator("/usr", ec)) {
    if (mingw(entry.path())) roots.push_back(entry.path());
  }
  return roots;
}

std::vector<fs::path> Roots() {
  const char* list = std::getenv("LUMBRISK_BENCH_PE_DIRS");
  if (list == nullptr || *list == '\0') return DefaultRoots();
  std::vector<fs::path> roots;
  std::string rest = list;
  for (std::size_t colon; (colon = rest.find(':')) != std::string::npos; rest.erase(0, colon + 1)) {
    if (colon != 0) roots.emplace_back(rest.substr(0, colon));
  }
  if (!rest.empty()) roots.emplace_back(rest);
  return roots;
}

bool StartsWithMz(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// Opens, maps and touches the file through the owners that CPeImage uses, then releases it.
void OpenMapTouch(const WString& path) {
  CFileHandle file;
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  file.Handle = handle;
  CFileMapping mapping;
  if (FAILED(mapping.Map(file.Handle)) || mapping.View == nullptr) return;
  benchmark::DoNotOptimize(*static_cast<const volatile BYTE*>(mapping.View));
}

struct Folder {
  std::vector<fs::path> RootList;
  std::vector<WString> Paths;
  std::uintmax_t Bytes = 0;
  std::map<DWORD, std::size_t> KindCounts;

  Folder() {
    RootList = Roots();
    std::set<fs::path> seen;
    for (const fs::path& root : RootList) {
      std::error_code walk;
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, walk);
           !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
        std::error_code ec;
        // Symbolic links would count a file twice.
        if (!it->is_regular_file(ec) || it->is_symlink(ec) || !StartsWithMz(it->path())) continue;
        const fs::path path = fs::canonical(it->path(), ec);
        if (ec || !seen.insert(path).second) continue;
        Bytes += it->file_size(ec);
      }
    }
    for (const fs::path& path : seen) Paths.push_back(platform::FromUtf8(path.string()));
    // One pass of each, untimed: the pages are cached before either is measured.
    for (const WString& path : Paths) {
      OpenMapTouch(path);
      ++KindCounts[SelectedFile::FromPath(path).Kinds];
    }
  }
};

const Folder& TheFolder() {
  static const Folder folder;
  return folder;
}

void SetFolderCounters(benchmark::State& state, const Folder& folder) {
  const auto files = static_cast<double>(folder.Paths.size());
  state.counters["files"] = files;
  state.counters["per_file"] =
      benchmark::Counter(files, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void FolderClassify(benchmark::State& state) {
  const Folder& folder = TheFolder();
  if (folder.Paths.empty()) {
    state.SkipWithError("no PE files found; name folders in LUMBRISK_BENCH_PE_DIRS");
    return;
  }
  for (auto _ : state) {
    for (const WString& path : folder.Paths) {
      const SelectedFile file = SelectedFile::FromPath(path);
      benchmark::DoNotOptimize(file.Kinds);
    }
  }
  SetFolderCounters(state, folder);
}

void FolderFloor(benchmark::State& state) {
  const Folder& folder = TheFolder();
  if (folder.Paths.empty()) {
    state.SkipWithError("no PE files found; name folders in LUMBRISK_BENCH_PE_DIRS");
    return;
  }
  for (auto _ : state) {
    for (const WString& path : folder.Paths) OpenMapTouch(path);
  }
  SetFolderCounters(state, folder);
}

BENCHMARK(FolderFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(FolderClassify)->Unit(benchmark::kMillisecond);

// The console table, then the folder's make-up and the classification's cost over the floor.
class Reporter : public benchmark::ConsoleReporter {
public:
  explicit Reporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const auto iterations = static_cast<double>(run.iterations);
      const Times times{run.real_accumulated_time / iterations, run.cpu_accumulated_time / iterations};
      if (run.run_name.function_name == "FolderClassify") Classify.push_back(times);
      const std::string name = run.benchmark_name();
      for (std::size_t k = 0; k < std::size(kCrafted); ++k) {
        if (name.starts_with("ClassifyCrafted/") && name.find(kCraftedCaptures[k]) != std::string::npos) {
          auto& best = CraftedBest[k];
          best = best == 0 ? times.Cpu : std::min(best, times.Cpu);
        }
      }
      if (run.run_name.function_name == "FolderFloor") Floor.push_back(times);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    PrintCraftedRatios();
    if (Classify.empty() || Floor.empty()) return;
    const Folder& folder = TheFolder();
    std::string roots;
    for (const fs::path& root : folder.RootList) roots += (roots.empty() ? "" : ":") + root.string();
    std::printf("\nreal images: %zu PE files, %.1f MiB, under %s\n", folder.Paths.size(),
                static_cast<double>(folder.Bytes) / (1 << 20), roots.c_str());
    std::printf("kinds:");
    for (const auto& [kinds, count] : folder.KindCounts) std::printf(" %u: %zu", static_cast<unsigned>(kinds), count);
    std::printf("\n");
    // The best repetition of each, the least disturbed by the rest of the machine. CPU time counts
    // the kernel's work for the calls too, and is the steadier figure on a busy machine.
    const double files = static_cast<double>(folder.Paths.size());
    const auto line = [&](const char* what, double Times::*field) {
      const auto best = [&](const std::vector<Times>& runs) {
        double min = runs.front().*field;
        for (const Times& t : runs) min = std::min(min, t.*field);
        return min;
      };
      const double classify = best(Classify);
      const double floor = best(Floor);
      std::printf("%s: classify %.2f ms (%.2f us/file), floor %.2f ms (%.2f us/file), classify/floor %.2f\n", what,
                  classify * 1e3, classify * 1e6 / files, floor * 1e3, floor * 1e6 / files, classify / floor);
    };
    line("real time", &Times::Real);
    line("CPU time", &Times::Cpu);
    std::fflush(stdout);
  }

private:
  // Each crafted file's CPU time over that of the 65,536-name image.
  void PrintCraftedRatios() const {
    const double reference = CraftedBest[0];
    if (reference == 0) return;
    std::printf("\ncrafted files, classification CPU time against %s (%.1f us):\n", kCrafted[0].What,
                reference * 1e6);
    for (std::size_t k = 1; k < std::size(kCrafted); ++k) {
      if (CraftedBest[k] == 0) continue;
      std::printf("  %-46s %9.1f us  %5.2fx\n", kCrafted[k].What, CraftedBest[k] * 1e6, CraftedBest[k] / reference);
    }
    std::fflush(stdout);
  }

  struct Times {
    double Real;
    double Cpu;
  };
  double CraftedBest[std::size(kCrafted)] = {};
  std::vector<Times> Classify;
  std::vector<Times> Floor;
};

// Colour as the library would choose it: on a terminal unless --benchmark_color says otherwise.
bool WantColor(int argc, char** argv) {
  const std::string_view flag = "--benchmark_color=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(flag)) continue;
    const std::string_view value = arg.substr(flag.size());
    if (value == "false" || value == "no" || value == "0" || value == "off") return false;
    if (value == "true" || value == "yes" || value == "1" || value == "on" || value == "always") return true;
  }
  return ::isatty(STDOUT_FILENO) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  // image_bench --write-crafted DIR: only write the crafted files, e.g. to time the host on them.
  if (argc == 3 && std::string_view(argv[1]) == "--write-crafted") {
    for (const CraftedShape& crafted : kCrafted) {
      const fs::path path = fs::path(argv[2]) / crafted.File;
      if (!WriteCraftedFile(crafted.Shape, path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      std::printf("%s: %s\n", path.c_str(), crafted.What);
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter(WantColor(argc, argv));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
