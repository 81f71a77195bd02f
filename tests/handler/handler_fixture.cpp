#include "tests/handler/handler_fixture.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "host/drop_list_data_object.h"
#include "platform/testing.h"
#include "tools/make_samples/samples.h"

namespace handlertest {

std::filesystem::path WriteSample(const testsupport::TempDir& dir, DWORD kinds, const std::string& name) {
  for (const samples::Sample& sample : samples::BundledSamples()) {
    if (sample.Kinds == kinds && !sample.Unmappable) return dir.Write(name, sample.Bytes);
  }
  throw std::logic_error("no bundled sample of kinds " + std::to_string(kinds));
}

std::filesystem::path RecorderPath() {
#if defined(_WIN32)
  wchar_t own[1024] = {};
  GetModuleFileNameW(nullptr, own, 1024);
  const std::filesystem::path self(own);
  return self.parent_path() / "handler_recorder.exe";
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "handler_recorder";
#endif
}

#if defined(_WIN32)
constexpr bool kRecordNamesTheProgram = true;  // the whole command line, as GetCommandLineW gives it
#else
constexpr bool kRecordNamesTheProgram = false;  // the arguments only, maybe none
#endif

std::optional<std::string> WaitForRecord(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
      // The name can be there before the file opens: under Wine the recorder's rename can still
      // hold it for a moment. A file that opens is whole, as it is renamed into place once written;
      // on Windows it also holds at least the program's name, so an empty read came too early.
      std::ifstream in(file, std::ios::binary);
      std::string record(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
      if (in.is_open() && !(kRecordNamesTheProgram && record.empty())) return record;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<std::string> SplitRecord(const std::string& record) {
  std::vector<std::string> arguments;
  std::size_t from = 0;
  for (std::size_t at = record.find('\0'); at != std::string::npos; at = record.find('\0', from)) {
    arguments.push_back(record.substr(from, at - from));
    from = at + 1;
  }
  return arguments;
}

Handler::Handler() : Object(new CComObject<CQuillet>) { Object->AddRef(); }
Handler::~Handler() {
  Object->Release();
#if LUMBRISK_PORTABLE
  // Whatever the object was asked to do, it left no file, mapping, view, process or thread
  // handle, registry key or drop-list block open behind it.
  EXPECT_EQ(platform::testing::OpenHandleCount(), 0u);
  EXPECT_EQ(platform::testing::MappedViewCount(), 0u);
  EXPECT_EQ(platform::testing::OpenRegistryKeyCount(), 0u);
  EXPECT_EQ(platform::testing::GlobalBlockCount(), 0u);
#endif
}

HRESULT Handler::Select(const std::vector<WString>& paths) {
  host::DropListDataObject data(paths);
  return Init()->Initialize(nullptr, &data, nullptr);
}

std::vector<ShownItem> ItemsOf(HMENU menu) {
  std::vector<ShownItem> items;
  const int count = GetMenuItemCount(menu);
  for (int position = 0; position < count; ++position) {
    WCHAR text[512] = {};
    const int length = GetMenuStringW(menu, static_cast<UINT>(position), text, 512, MF_BYPOSITION);
    items.push_back({GetMenuItemID(menu, position), platform::ToUtf8(WStringView(text, length > 0 ? length : 0))});
  }
  return items;
}

}  // namespace handlertest
