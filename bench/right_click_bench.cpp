// The cost of one right-click on the portable build.
//
// RightClick/N: a handler object created, Initialize with a drop list of N real images, a
// QueryContextMenu into a popup menu, GetCommandString (wide help text) for every item, Release,
// over a catalogue of 50 commands in the substitute's registry. Floor/16: the least the same
// right-click must do through the same Win32 calls: open, size, map, touch and close each of the
// 16 files, and open the configuration key, enumerate its 50 subkeys and read their four values.
// After the table it prints RightClick/16 against Floor/16, and RightClick/8000 against
// RightClick/1000 (8 times the files), each as ratios of wall and of CPU times (on a busy machine
// the CPU times are the steadier figure; the file system's work shows only in the wall times).
//
// The images are the first 16 PE files (sorted by path) under the mingw-w64 runtime folders
// (/usr/lib/gcc/*mingw*, /usr/*mingw*), or under the colon-separated folders in
// LUMBRISK_BENCH_PE_DIRS. The 1,000 and 8,000 files are hard links to them (copies where the
// file system refuses links) in a scratch folder that is removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "handler/quillet.h"
#include "handler/registry_key.h"
#include "host/drop_list_data_object.h"
#include "image/mapped_file.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kImages = 16;
constexpr unsigned kCommands = 50;
constexpr UINT kFirstId = 1;
constexpr UINT kLastId = 0x7FFF;
constexpr LPCWSTR kCataloguePath = WSTR("SOFTWARE\\Orvelle\\Kestrane");

bool IsPeImage(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[2] = {};
  return in.read(header, 2) && header[0] == 'M' && header[1] == 'Z';
}

std::vector<fs::path> Roots() {
  std::vector<fs::path> roots;
  if (const char* dirs = std::getenv("LUMBRISK_BENCH_PE_DIRS")) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      if (colon != 0) roots.emplace_back(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return roots;
  }
  for (const fs::path& parent : {fs::path("/usr/lib/gcc"), fs::path("/usr")}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
      if (entry.path().filename().string().find("mingw") != std::string::npos) roots.push_back(entry.path());
    }
  }
  return roots;
}

// The images, found once.
const std::vector<fs::path>& Images() {
  static const std::vector<fs::path> images = [] {
    std::vector<fs::path> found;
    for (const fs::path& root : Roots()) {
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
           it.increment(error)) {
        const std::string extension = it->path().extension().string();
        if (it->is_regular_file() && (extension == ".dll" || extension == ".exe") && IsPeImage(it->path())) {
          found.push_back(it->path());
        }
      }
    }
    std::sort(found.begin(), found.end());
    if (found.size() > kImages) found.resize(kImages);
    return found;
  }();
  return images;
}

// A scratch folder of `count` names that stand for the images in turn.
class LinkFolder {
public:
  explicit LinkFolder(std::size_t count) {
    Path = fs::temp_directory_path() / ("lumbrisk-right-click-" + std::to_string(::getpid()) + "-" + std::to_string(count));
    fs::remove_all(Path);
    fs::create_directories(Path);
    const std::vector<fs::path>& images = Images();
    char name[32];
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path& image = images[i % images.size()];
      std::snprintf(name, sizeof name, "file-%05zu", i);
      const fs::path link = Path / (name + image.extension().string());
      std::error_code error;
      fs::create_hard_link(image, link, error);
      if (error) fs::copy_file(image, link);
      Paths.push_back(platform::FromUtf8(link.string()));
    }
  }
  ~LinkFolder() {
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
  LinkFolder(const LinkFolder&) = delete;
  LinkFolder& operator=(const LinkFolder&) = delete;

  fs::path Path;
  std::vector<WString> Paths;
};

std::vector<WString> DropList(std::size_t count) {
  if (count <= Images().size()) {
    std::vector<WString> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back(platform::FromUtf8(Images()[i].string()));
    return paths;
  }
  static std::map<std::size_t, LinkFolder> folders;
  return folders.try_emplace(count, count).first->second.Paths;
}

void SetString(HKEY key, LPCWSTR name, const WString& text) {
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// 50 commands, each with a menu text, a help text, a template and a kind mask (1 to 7 in turn).
void WriteCatalogue() {
  static const bool written = [] {
    platform::testing::ResetRegistry();
    CRegistryKey configuration;
    ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCataloguePath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &configuration.Key,
                      nullptr);
    for (unsigned i = 0; i < kCommands; ++i) {
      const WString number = platform::FromUtf8(std::to_string(100 + i).substr(1));
      CRegistryKey command;
      ::RegCreateKeyExW(configuration.Key, (WSTR("Command ") + number).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &command.Key, nullptr);
      SetString(command.Key, nullptr, WSTR("Tool ") + number);
      SetString(command.Key, WSTR("HelpString"), WSTR("Runs tool ") + number + WSTR(" on the selected files"));
      SetString(command.Key, WSTR("Command"), WSTR("\"%ProgramFiles%\\Tools\\tool") + number + WSTR(".exe\" /open %*"));
      const DWORD kinds = 1 + i % 7;
      ::RegSetValueExW(command.Key, WSTR("Type"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kinds), sizeof kinds);
    }
    return true;
  }();
  (void)written;
}

// One right-click as Explorer makes it; the number of items shown.
int RightClickOnce(const std::vector<WString>& paths) {
  auto* handler = new CComObject<CQuillet>;
  handler->AddRef();
  host::DropListDataObject data(paths);
  int items = 0;
  if (SUCCEEDED(static_cast<IShellExtInit*>(handler)->Initialize(nullptr, &data, nullptr))) {
    const HMENU menu = ::CreatePopupMenu();
    IContextMenu* contextMenu = handler;
    const HRESULT claimed = contextMenu->QueryContextMenu(menu, 0, kFirstId, kLastId, 0);
    WCHAR help[1024];
    items = ::GetMenuItemCount(menu);
    for (int position = 0; position < items; ++position) {
      const UINT offset = ::GetMenuItemID(menu, position) - kFirstId;
      contextMenu->GetCommandString(offset, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help), 1024);
    }
    benchmark::DoNotOptimize(claimed);
    ::DestroyMenu(menu);
  }
  handler->Release();
  return items;
}

void RightClick(benchmark::State& state) {
  WriteCatalogue();
  const std::vector<WString> paths = DropList(static_cast<std::size_t>(state.range(0)));
  if (Images().size() < kImages) {
    state.SkipWithError("fewer than 16 PE images found; set LUMBRISK_BENCH_PE_DIRS");
    return;
  }
  int items = 0;
  for (auto _ : state) items = RightClickOnce(paths);
  state.counters["items"] = items;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RightClick)->Arg(16)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the right-click cannot do without: the files opened, mapped and touched, the catalogue's
// keys opened and their values read.
void Floor(benchmark::State& state) {
  WriteCatalogue();
  const std::vector<WString> paths = DropList(kImages);
  if (Images().size() < kImages) {
    state.SkipWithError("fewer than 16 PE images found; set LUMBRISK_BENCH_PE_DIRS");
    return;
  }
  std::vector<BYTE> value(0x10000);
  for (auto _ : state) {
    for (const WString& path : paths) {
      CFileHandle file;
      file.Handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file.Handle == INVALID_HANDLE_VALUE) continue;
      const DWORD size = ::GetFileSize(file.Handle, nullptr);
      CFileHandle mapping;
      mapping.Handle = ::CreateFileMappingW(file.Handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
      if (mapping.Handle == nullptr) continue;
      const void* view = ::MapViewOfFileEx(mapping.Handle, FILE_MAP_READ, 0, 0, 0, nullptr);
      if (view == nullptr) continue;
      benchmark::DoNotOptimize(*static_cast<const volatile unsigned char*>(view));
      benchmark::DoNotOptimize(size);
      ::UnmapViewOfFile(view);
    }
    CRegistryKey configuration;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCataloguePath, 0, KEY_READ, &configuration.Key) != ERROR_SUCCESS) continue;
    WCHAR name[256];
    for (DWORD index = 0;; ++index) {
      DWORD length = 256;
      if (::RegEnumKeyExW(configuration.Key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      CRegistryKey command;
      if (::RegOpenKeyExW(configuration.Key, name, 0, KEY_READ, &command.Key) != ERROR_SUCCESS) continue;
      for (LPCWSTR valueName : {static_cast<LPCWSTR>(nullptr), WSTR("HelpString"), WSTR("Command"), WSTR("Type")}) {
        DWORD type = 0;
        DWORD bytes = static_cast<DWORD>(value.size());
        ::RegQueryValueExW(command.Key, valueName, nullptr, &type, value.data(), &bytes);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kImages));
}
BENCHMARK(Floor)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

class Reporter : public benchmark::ConsoleReporter {
public:
  explicit Reporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const auto iterations = static_cast<double>(run.iterations);
      Seconds[run.run_name.str()] = {run.real_accumulated_time / iterations, run.cpu_accumulated_time / iterations};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("right-click of 16 images against the floor (open and map the files, read the 50 keys)", "RightClick/16",
          "Floor/16");
    Ratio("growth: right-click of 8,000 files against 1,000", "RightClick/8000", "RightClick/1000");
  }

private:
  void Ratio(const char* what, const std::string& over, const std::string& under) const {
    const auto a = Seconds.find(over + "/real_time");
    const auto b = Seconds.find(under + "/real_time");
    if (a == Seconds.end() || b == Seconds.end() || b->second.Wall <= 0 || b->second.Cpu <= 0) return;
    std::printf("%s:\n  wall %.3f ms / %.3f ms = %.2fx; cpu %.3f ms / %.3f ms = %.2fx\n", what, a->second.Wall * 1e3,
                b->second.Wall * 1e3, a->second.Wall / b->second.Wall, a->second.Cpu * 1e3, b->second.Cpu * 1e3,
                a->second.Cpu / b->second.Cpu);
  }

  struct Times {
    double Wall;
    double Cpu;
  };
  std::map<std::string, Times> Seconds;
};

bool WantColor(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).rfind("--benchmark_color", 0) == 0) return std::string_view(argv[i]).find("true") != std::string_view::npos;
  }
  return ::isatty(STDOUT_FILENO) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("images: %zu, first %s\n", Images().size(), Images().empty() ? "-" : Images().front().c_str());
  Reporter reporter(WantColor(argc, argv));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
