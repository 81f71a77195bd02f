// explorer_standin: plays Explorer for the on-screen end-to-end run (tests/e2e/run-e2e).
//
//   explorer_standin track ITEMS_FILE FILE...
//       Shows our handler's menu for the files with TrackPopupMenu at (40, 40) in a window of its
//       own. Once the menu is on screen it writes one line per item to ITEMS_FILE:
//       "POSITION LEFT TOP RIGHT BOTTOM TEXT" (screen coordinates, UTF-8), so that a script can
//       take a screenshot and click an item. Then invokes the picked item and prints
//       "picked OFFSET" and "result 0x...".
//   explorer_standin invoke OFFSET FILE...
//       Invokes a command without showing the menu. While a message box is up it prints
//       "box CAPTION" and "text TEXT" for it (the box itself is left for the script to close),
//       then "result 0x...".
//
// Exit status: 0 when the steps ran (whatever the handler answered), 1 when one of them failed.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/shell_standin.h"

namespace {

constexpr UINT kFirstId = 1;
constexpr UINT kLastId = 0x7FFF;

struct TrackState {
  HMENU Menu = nullptr;
  std::wstring ItemsFile;
  std::vector<e2e::MenuItem> Items;
  bool Written = false;
};
TrackState* g_track = nullptr;

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The menu has been laid out once the menu loop goes idle: its item rectangles are real then.
void WriteItemRects(HWND menuWindow) {
  TrackState& state = *g_track;
  if (state.Written) return;
  std::string lines;
  for (const e2e::MenuItem& item : state.Items) {
    RECT rect{};
    if (!GetMenuItemRect(menuWindow, state.Menu, item.Position, &rect)) return;
    lines += std::to_string(item.Position) + " " + std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
             std::to_string(rect.right) + " " + std::to_string(rect.bottom) + " " + e2e::Utf8(item.Text) + "\n";
  }
  // Written beside the file and renamed, so the script never reads half of it.
  const std::wstring partial = state.ItemsFile + L".part";
  {
    std::ofstream out(partial.c_str(), std::ios::binary);
    out << lines;
    if (!out) return;
  }
  if (MoveFileExW(partial.c_str(), state.ItemsFile.c_str(), MOVEFILE_REPLACE_EXISTING)) state.Written = true;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // lParam is the menu's own window, the one GetMenuItemRect measures in screen coordinates.
  if (message == WM_ENTERIDLE && wParam == MSGF_MENU && g_track != nullptr) {
    WriteItemRects(reinterpret_cast<HWND>(lParam));
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND CreateOwner() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"LumbriskExplorerStandIn";
  // Painted like a folder window, so the screenshot shows the menu over it.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Explorer stand-in", WS_OVERLAPPEDWINDOW, 0, 0, 400,
                                300, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window != nullptr) {
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetForegroundWindow(window);
  }
  return window;
}

CLSID OurHandler(const std::wstring& path) {
  const std::wstring extension = path.substr(path.find_last_of(L'.'));
  const e2e::HandlerSet set = e2e::FindContextMenuHandlers(extension);
  for (const auto& [name, id] : set.Handlers) {
    if (name == L"Kestrane") return id;
  }
  throw e2e::Failure{"no Kestrane handler registered for " + e2e::Utf8(extension), REGDB_E_CLASSNOTREG};
}

int Track(const std::wstring& itemsFile, const std::vector<std::wstring>& files) {
  e2e::ShellHandler handler(OurHandler(files[0]), files);
  HWND window = CreateOwner();
  if (window == nullptr) throw e2e::Failure{"CreateWindowExW", HRESULT_FROM_WIN32(GetLastError())};
  HMENU menu = CreatePopupMenu();
  TrackState state;
  state.Menu = menu;
  state.ItemsFile = itemsFile;
  const HRESULT built = handler.BuildMenu(menu, kFirstId, kLastId, state.Items);
  Print("menu " + e2e::Hex(built) + " " + std::to_string(state.Items.size()));
  g_track = &state;
  const UINT picked = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN, 40, 40, 0,
                                                       window, nullptr));
  g_track = nullptr;
  if (picked == 0) {
    Print("picked none");
  } else {
    Print("picked " + std::to_string(picked - kFirstId));
    Print("result " + e2e::Hex(handler.Invoke(picked - kFirstId, window)));
  }
  DestroyMenu(menu);
  DestroyWindow(window);
  return 0;
}

// Reports the message box that the handler shows while it is up; the caller closes it.
void WatchForBox(const std::atomic<bool>& done) {
  while (!done) {
    HWND box = FindWindowW(L"#32770", nullptr);
    if (box != nullptr && IsWindowVisible(box)) {
      wchar_t caption[256] = {};
      wchar_t text[1024] = {};
      GetWindowTextW(box, caption, 256);
      GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the static control of a message box
      Print("box " + e2e::Utf8(caption));
      Print("text " + e2e::Utf8(text));
      return;
    }
    Sleep(20);
  }
}

int Invoke(UINT offset, const std::vector<std::wstring>& files) {
  e2e::ShellHandler handler(OurHandler(files[0]), files);
  HMENU menu = CreatePopupMenu();
  std::vector<e2e::MenuItem> items;
  handler.BuildMenu(menu, kFirstId, kLastId, items);
  std::atomic<bool> done{false};
  std::thread watcher(WatchForBox, std::cref(done));
  const HRESULT result = handler.Invoke(offset, nullptr);
  done = true;
  watcher.join();
  Print("result " + e2e::Hex(result));
  DestroyMenu(menu);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() < 3 || (args[0] != L"track" && args[0] != L"invoke")) {
    std::fputs("usage: explorer_standin track ITEMS_FILE FILE... | invoke OFFSET FILE...\n", stderr);
    return 2;
  }
  if (FAILED(OleInitialize(nullptr))) return 1;
  int status = 1;
  try {
    const std::vector<std::wstring> files(args.begin() + 2, args.end());
    status = args[0] == L"track" ? Track(args[1], files) : Invoke(static_cast<UINT>(std::stoul(args[1])), files);
  } catch (const e2e::Failure& failure) {
    std::fprintf(stderr, "explorer_standin: %s\n", failure.What.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "explorer_standin: %s\n", error.what());
  }
  OleUninitialize();
  return status;
}
