// The handler as Explorer meets it, in a prefix where run-e2e has registered the DLL with
// regsvr32, imported catalogue.reg into the DLL's view, mapped .exe and .dll to their classes,
// and laid out the files below (real images, in a folder whose name has spaces and non-ASCII
// letters). Each started command is the recorder, whose command line must equal the expansion.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/shell_standin.h"

namespace {

constexpr CLSID kQuillet = {0x6F1D3A52, 0x8C47, 0x4E9B, {0xA2, 0xD5, 0x3B, 0x7E, 0x0C, 0x91, 0xF4, 0xA8}};
const std::wstring kFolder = L"C:\\e2e\\files\\Dossier r\u00e9serv\u00e9 \u0436";
const std::wstring kNative = kFolder + L"\\na\u00efve tool.exe";     // a program: native
const std::wstring kServer = kFolder + L"\\COM server.dll";          // native and COM server
const std::wstring kSecond = kFolder + L"\\second server.dll";       // native and COM server
const std::wstring kManaged = kFolder + L"\\manag\u00e9 \u00f1.dll";  // managed
const std::wstring kQuoted = L"\"C:\\e2e\\Program Tools\\recorder.exe\" ";
const std::wstring kPlain = L"\"C:\\e2e\\tools\\recorder.exe\" ";

std::wstring Q(const std::wstring& path) { return L"\"" + path + L"\" "; }

struct Item {
  UINT Offset;
  const wchar_t* Text;
  const char* Help;
};
constexpr Item kNativeItem{0, L"Record native images", "Every selected native image, in a quoted program path"};
constexpr Item kServerItem{1, L"Record COM servers", "The second and first COM server"};
constexpr Item kManagedItem{2, L"Record managed images", "Every selected managed image"};
constexpr Item kMissingItem{3, L"Run a missing program", "A program that is not there, in a folder that is"};

struct Launch {
  UINT Offset;
  std::wstring CommandLine;
};

struct Case {
  const char* Name;
  std::vector<std::wstring> Files;
  std::vector<Item> Menu;
  std::vector<Launch> Launches;
};

const Case kCases[] = {
    {"one native program", {kNative}, {kNativeItem, kMissingItem}, {{0, kQuoted + L" " + Q(kNative)}}},
    {"two COM servers, placeholders in reverse order",
     {kServer, kSecond},
     {kNativeItem, kServerItem, kMissingItem},
     {{1, kPlain + L"/s " + Q(kSecond) + L" " + Q(kServer)}, {0, kQuoted + L" " + Q(kServer) + Q(kSecond)}}},
    {"one managed image", {kManaged}, {kManagedItem, kMissingItem}, {{2, kPlain + L"-m " + Q(kManaged)}}},
    {"mixed selection: each command gets the files it applies to",
     {kNative, kServer, kManaged},
     {kNativeItem, kServerItem, kManagedItem, kMissingItem},
     {{0, kQuoted + L" " + Q(kNative) + Q(kServer)},
      {1, kPlain + L"/s  " + Q(kServer)},
      {2, kPlain + L"-m " + Q(kManaged)}}},
};

std::wstring RecordFile() {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  return std::wstring(folder) + L"lumbrisk-e2e-record.bin";
}

// The recorder's output once it is there: the process is not waited for, only its file.
std::wstring WaitForRecord(const std::wstring& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file.c_str(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) {
      in.close();
      // The recorder writes and closes in one go; a second read confirms the write is over.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream again(file.c_str(), std::ios::binary);
      const std::string whole((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
      return std::wstring(reinterpret_cast<const wchar_t*>(whole.data()), whole.size() / sizeof(wchar_t));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return L"(nothing recorded)";
}

class ShellTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
    SetEnvironmentVariableW(L"LUMBRISK_RECORD_FILE", RecordFile().c_str());
  }
  void TearDown() override { OleUninitialize(); }
};

TEST_F(ShellTest, TheHandlerIsFoundThroughBothFileClasses) {
  for (const auto& [extension, progId] : {std::pair{L".exe", L"exefile"}, std::pair{L".dll", L"dllfile"}}) {
    const e2e::HandlerSet set = e2e::FindContextMenuHandlers(extension);
    EXPECT_EQ(set.ProgId, progId);
    ASSERT_EQ(set.Handlers.size(), 1u) << e2e::Utf8(extension);
    EXPECT_EQ(set.Handlers[0].first, L"Kestrane");
    EXPECT_TRUE(IsEqualCLSID(set.Handlers[0].second, kQuillet));
  }
}

TEST_F(ShellTest, MenusAndCommandLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    try {
      e2e::ShellHandler handler(kQuillet, c.Files);
      HMENU menu = CreatePopupMenu();
      ASSERT_NE(menu, nullptr);
      std::vector<e2e::MenuItem> items;
      const UINT first = 100;
      const HRESULT built = handler.BuildMenu(menu, first, 0x7FFF, items);
      DestroyMenu(menu);
      // Identifiers are claimed for the whole catalogue, items or not.
      EXPECT_EQ(built, 4);
      ASSERT_EQ(items.size(), c.Menu.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].Id, first + c.Menu[i].Offset) << i;
        EXPECT_EQ(items[i].Text, c.Menu[i].Text) << i;
        EXPECT_EQ(items[i].HelpText, e2e::Wide(c.Menu[i].Help)) << i;
        EXPECT_EQ(items[i].HelpTextA, c.Menu[i].Help) << i;
      }
      for (const Launch& launch : c.Launches) {
        SCOPED_TRACE(launch.Offset);
        DeleteFileW(RecordFile().c_str());
        EXPECT_EQ(handler.Invoke(launch.Offset, nullptr), S_OK);
        EXPECT_EQ(e2e::Utf8(WaitForRecord(RecordFile())), e2e::Utf8(launch.CommandLine));
      }
    } catch (const e2e::Failure& failure) {
      ADD_FAILURE() << failure.What;
    }
  }
}

TEST_F(ShellTest, ACommandThatAppliesToNoSelectedFileStartsNothing) {
  e2e::ShellHandler handler(kQuillet, {kManaged});
  HMENU menu = CreatePopupMenu();
  std::vector<e2e::MenuItem> items;
  handler.BuildMenu(menu, 1, 0x7FFF, items);
  DestroyMenu(menu);
  DeleteFileW(RecordFile().c_str());
  EXPECT_EQ(handler.Invoke(kNativeItem.Offset, nullptr), S_FALSE);
  EXPECT_EQ(handler.Invoke(kServerItem.Offset, nullptr), S_FALSE);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(GetFileAttributesW(RecordFile().c_str()), INVALID_FILE_ATTRIBUTES);
}

// Needs a display (run-e2e runs under Xvfb): without one MessageBoxW returns at once.
TEST_F(ShellTest, AFailedLaunchShowsTheSystemTextInABox) {
  e2e::ShellHandler handler(kQuillet, {kNative});
  HMENU menu = CreatePopupMenu();
  std::vector<e2e::MenuItem> items;
  handler.BuildMenu(menu, 1, 0x7FFF, items);
  DestroyMenu(menu);

  std::atomic<bool> done{false};
  std::wstring caption;
  std::wstring text;
  std::thread closer([&] {
    while (!done) {
      HWND box = FindWindowW(L"#32770", nullptr);
      if (box != nullptr) {
        wchar_t buffer[1024] = {};
        GetWindowTextW(box, buffer, 1024);
        caption = buffer;
        GetDlgItemTextW(box, 0xFFFF, buffer, 1024);
        text = buffer;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      Sleep(20);
    }
  });
  const HRESULT result = handler.Invoke(kMissingItem.Offset, nullptr);
  done = true;
  closer.join();
  EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(caption, L"Lumbrisk");
  wchar_t expected[1024] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), 0, expected, 1024, nullptr);
  ASSERT_NE(expected[0], L'\0');
  // The box's static control shows the text as given, line ends included or trimmed by the
  // platform; compare without trailing white space.
  auto trim = [](std::wstring s) {
    while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ')) s.pop_back();
    return s;
  };
  EXPECT_EQ(e2e::Utf8(trim(text)), e2e::Utf8(trim(expected)));
}

}  // namespace
