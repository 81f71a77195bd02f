// explorer_standin: plays Explorer for the on-screen end-to-end run (tests/e2e/run-e2e).
//
//   explorer_standin [--window RECT_FILE] track ITEMS_FILE FILE...
//       Shows a folder window, titled with the files' folder and listing the files as selected,
//       and our handler's menu for them with TrackPopupMenu over the last file, where a user
//       right-clicks. Once the menu is on screen it writes one line per item to ITEMS_FILE:
//       "POSITION LEFT TOP RIGHT BOTTOM TEXT" (screen coordinates, UTF-8), so that a script can
//       take a screenshot and click an item. Then invokes the picked item and prints
//       "picked OFFSET" and "result 0x...".
//   explorer_standin [--window RECT_FILE] invoke OFFSET FILE...
//       Invokes a command without showing the menu; with --window, the folder window is shown
//       and owns the call. While a message box is up it prints "box CAPTION", "rect LEFT TOP
//       RIGHT BOTTOM" and "text TEXT" for it (the box itself is left for the script to close),
//       then "result 0x...".
//   --window RECT_FILE writes the folder window's frame, "LEFT TOP RIGHT BOTTOM" in screen
//       coordinates, to RECT_FILE once the window is painted, so that a script can crop to it.
//
// Exit status: 0 when the steps ran (whatever the handler answered), 1 when one of them failed.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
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

std::string RectText(const RECT& rect) {
  return std::to_string(rect.left) + " " + std::to_string(rect.top) + " " + std::to_string(rect.right) + " " +
         std::to_string(rect.bottom);
}

// Written beside the file and renamed, so the script never reads half of it.
bool WriteWhole(const std::wstring& path, const std::string& text) {
  const std::wstring partial = path + L".part";
  {
    std::ofstream out(partial.c_str(), std::ios::binary);
    out << text;
    if (!out) return false;
  }
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// The menu has been laid out once the menu loop goes idle: its item rectangles are real then.
void WriteItemRects(HWND menuWindow) {
  TrackState& state = *g_track;
  if (state.Written) return;
  std::string lines;
  for (const e2e::MenuItem& item : state.Items) {
    RECT rect{};
    if (!GetMenuItemRect(menuWindow, state.Menu, item.Position, &rect)) return;
    lines += std::to_string(item.Position) + " " + RectText(rect) + " " + e2e::Utf8(item.Text) + "\n";
  }
  state.Written = WriteWhole(state.ItemsFile, lines);
}

std::wstring NameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

struct FontDeleter {
  void operator()(HFONT font) const { DeleteObject(font); }
};
struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
struct DcReleaser {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};

// A folder window as a user sees it before right-clicking: the folder's name as the title and
// the selected files listed with their shell icons, highlighted as selected. Text and icons are
// measured in the screen's DPI, so a larger DPI setting gives a larger, readable picture.
class FolderWindow {
public:
  explicit FolderWindow(const std::vector<std::wstring>& files) {
    for (const std::wstring& path : files) {
      Row row;
      row.Name = NameOf(path);
      SHFILEINFOW info{};
      if (SHGetFileInfoW(path.c_str(), 0, &info, sizeof(info), SHGFI_ICON | SHGFI_LARGEICON) != 0) {
        row.Icon.reset(info.hIcon);
      }
      rows_.push_back(std::move(row));
    }
    std::unique_ptr<HDC__, DcReleaser> screen(GetDC(nullptr));
    if (!screen) throw e2e::Failure{"GetDC", E_FAIL};
    const int dpi = GetDeviceCaps(screen.get(), LOGPIXELSY);
    LOGFONTW logFont{};
    logFont.lfHeight = -MulDiv(11, dpi, 72);  // 11 points: a little above Explorer's 9, for a picture
    logFont.lfWeight = FW_NORMAL;
    logFont.lfQuality = ANTIALIASED_QUALITY;
    lstrcpynW(logFont.lfFaceName, L"Tahoma", LF_FACESIZE);
    font_.reset(CreateFontIndirectW(&logFont));
    if (!font_) throw e2e::Failure{"CreateFontIndirectW", E_FAIL};

    // Row geometry from the font and the icon size, so nothing is cut at any DPI.
    const HGDIOBJ old = SelectObject(screen.get(), font_.get());
    TEXTMETRICW metrics{};
    GetTextMetricsW(screen.get(), &metrics);
    int textWidth = 0;
    for (Row& row : rows_) {
      SIZE size{};
      GetTextExtentPoint32W(screen.get(), row.Name.c_str(), static_cast<int>(row.Name.size()), &size);
      row.TextWidth = size.cx;
      textWidth = std::max(textWidth, static_cast<int>(size.cx));
    }
    SelectObject(screen.get(), old);
    iconSize_ = GetSystemMetrics(SM_CXICON);
    margin_ = MulDiv(8, dpi, 96);
    rowHeight_ = std::max(iconSize_, static_cast<int>(metrics.tmHeight)) + margin_;
    const int clientWidth = std::max(MulDiv(420, dpi, 96), 4 * margin_ + iconSize_ + textWidth);
    const int clientHeight = std::max(MulDiv(240, dpi, 96), 2 * margin_ + rowHeight_ * static_cast<int>(rows_.size()));

    RECT frame{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    // Centred on the screen, where a message box without an owner comes up: the box is then
    // shown over this window.
    const int x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    const int y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"LumbriskExplorerStandIn";
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    RegisterClassW(&windowClass);
    const std::wstring folder = NameOf(FolderOf(files[0]));
    window_ = CreateWindowExW(0, windowClass.lpszClassName, folder.c_str(), kStyle, x, y, width, height, nullptr,
                              nullptr, windowClass.hInstance, this);
    if (window_ == nullptr) throw e2e::Failure{"CreateWindowExW", HRESULT_FROM_WIN32(GetLastError())};
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    SetForegroundWindow(window_);
  }
  FolderWindow(const FolderWindow&) = delete;
  FolderWindow& operator=(const FolderWindow&) = delete;
  ~FolderWindow() { DestroyWindow(window_); }

  HWND Handle() const { return window_; }

  // Where a user right-clicks the selection: on the last file's row, just past its name, so the
  // menu leaves the name in sight.
  POINT MenuPoint() const {
    const int index = static_cast<int>(rows_.size()) - 1;
    POINT point{TextLeft() + rows_.back().TextWidth + 2 * margin_, RowTop(index) + rowHeight_ / 2};
    ClientToScreen(window_, &point);
    return point;
  }

  bool WriteFrame(const std::wstring& path) const {
    RECT frame{};
    return GetWindowRect(window_, &frame) && WriteWhole(path, RectText(frame) + "\n");
  }

private:
  // No system menu: Wine draws the caption buttons with the Marlett font, which a bare Wine
  // install lacks, and they would show as stray letters.
  static constexpr DWORD kStyle = WS_CAPTION | WS_THICKFRAME;

  struct Row {
    std::wstring Name;
    std::unique_ptr<HICON__, IconDeleter> Icon;
    int TextWidth = 0;
  };

  int RowTop(int index) const { return margin_ + index * rowHeight_; }
  int TextLeft() const { return 3 * margin_ + iconSize_; }

  void Paint(HDC dc) const {
    RECT client{};
    GetClientRect(window_, &client);
    const HGDIOBJ old = SelectObject(dc, font_.get());
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      const int top = RowTop(static_cast<int>(i));
      // The selection's highlight, with a thin gap to the next row.
      RECT band{margin_ / 2, top, client.right - margin_ / 2, top + rowHeight_ - margin_ / 4};
      FillRect(dc, &band, GetSysColorBrush(COLOR_HIGHLIGHT));
      if (row.Icon) {
        DrawIconEx(dc, margin_ + margin_ / 2, band.top + (band.bottom - band.top - iconSize_) / 2, row.Icon.get(),
                   iconSize_, iconSize_, 0, nullptr, DI_NORMAL);
      }
      RECT text{TextLeft(), band.top, band.right, band.bottom};
      DrawTextW(dc, row.Name.c_str(), static_cast<int>(row.Name.size()), &text,
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    SelectObject(dc, old);
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    const auto* self = reinterpret_cast<const FolderWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_PAINT && self != nullptr) {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(window, &paint);
      self->Paint(dc);
      EndPaint(window, &paint);
      return 0;
    }
    // lParam is the menu's own window, the one GetMenuItemRect measures in screen coordinates.
    if (message == WM_ENTERIDLE && wParam == MSGF_MENU && g_track != nullptr) {
      WriteItemRects(reinterpret_cast<HWND>(lParam));
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  std::vector<Row> rows_;
  std::unique_ptr<HFONT__, FontDeleter> font_;
  int iconSize_ = 32;
  int margin_ = 8;
  int rowHeight_ = 40;
  HWND window_ = nullptr;
};

CLSID OurHandler(const std::wstring& path) {
  const std::wstring extension = path.substr(path.find_last_of(L'.'));
  const e2e::HandlerSet set = e2e::FindContextMenuHandlers(extension);
  for (const auto& [name, id] : set.Handlers) {
    if (name == L"Kestrane") return id;
  }
  throw e2e::Failure{"no Kestrane handler registered for " + e2e::Utf8(extension), REGDB_E_CLASSNOTREG};
}

struct MenuDestroyer {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using Menu = std::unique_ptr<HMENU__, MenuDestroyer>;

int Track(const std::wstring& rectFile, const std::wstring& itemsFile, const std::vector<std::wstring>& files) {
  e2e::ShellHandler handler(OurHandler(files[0]), files);
  FolderWindow window(files);
  if (!rectFile.empty() && !window.WriteFrame(rectFile)) throw e2e::Failure{"writing the window's frame", E_FAIL};
  Menu menu(CreatePopupMenu());
  if (!menu) throw e2e::Failure{"CreatePopupMenu", HRESULT_FROM_WIN32(GetLastError())};
  TrackState state;
  state.Menu = menu.get();
  state.ItemsFile = itemsFile;
  const HRESULT built = handler.BuildMenu(menu.get(), kFirstId, kLastId, state.Items);
  Print("menu " + e2e::Hex(built) + " " + std::to_string(state.Items.size()));
  g_track = &state;
  const POINT at = window.MenuPoint();
  const UINT picked = static_cast<UINT>(
      TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN, at.x, at.y, 0, window.Handle(), nullptr));
  g_track = nullptr;
  if (picked == 0) {
    Print("picked none");
  } else {
    Print("picked " + std::to_string(picked - kFirstId));
    Print("result " + e2e::Hex(handler.Invoke(picked - kFirstId, window.Handle())));
  }
  return 0;
}

// Reports the message box that the handler shows while it is up; the caller closes it.
void WatchForBox(const std::atomic<bool>& done) {
  while (!done) {
    HWND box = FindWindowW(L"#32770", nullptr);
    if (box != nullptr && IsWindowVisible(box)) {
      wchar_t caption[256] = {};
      wchar_t text[1024] = {};
      RECT frame{};
      GetWindowTextW(box, caption, 256);
      GetWindowRect(box, &frame);
      GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the static control of a message box
      Print("box " + e2e::Utf8(caption));
      Print("rect " + RectText(frame));
      Print("text " + e2e::Utf8(text));
      return;
    }
    Sleep(20);
  }
}

int Invoke(const std::wstring& rectFile, UINT offset, const std::vector<std::wstring>& files) {
  e2e::ShellHandler handler(OurHandler(files[0]), files);
  std::unique_ptr<FolderWindow> window;
  if (!rectFile.empty()) {
    window = std::make_unique<FolderWindow>(files);
    if (!window->WriteFrame(rectFile)) throw e2e::Failure{"writing the window's frame", E_FAIL};
  }
  Menu menu(CreatePopupMenu());
  if (!menu) throw e2e::Failure{"CreatePopupMenu", HRESULT_FROM_WIN32(GetLastError())};
  std::vector<e2e::MenuItem> items;
  handler.BuildMenu(menu.get(), kFirstId, kLastId, items);
  std::atomic<bool> done{false};
  std::thread watcher(WatchForBox, std::cref(done));
  const HRESULT result = handler.Invoke(offset, window ? window->Handle() : nullptr);
  done = true;
  watcher.join();
  Print("result " + e2e::Hex(result));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  std::wstring rectFile;
  if (args.size() >= 2 && args[0] == L"--window") {
    rectFile = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 3 || (args[0] != L"track" && args[0] != L"invoke")) {
    std::fputs("usage: explorer_standin [--window RECT_FILE] track ITEMS_FILE FILE... | invoke OFFSET FILE...\n",
               stderr);
    return 2;
  }
  if (FAILED(OleInitialize(nullptr))) return 1;
  int status = 1;
  try {
    const std::vector<std::wstring> files(args.begin() + 2, args.end());
    status = args[0] == L"track" ? Track(rectFile, args[1], files)
                                 : Invoke(rectFile, static_cast<UINT>(std::stoul(args[1])), files);
  } catch (const e2e::Failure& failure) {
    std::fprintf(stderr, "explorer_standin: %s\n", failure.What.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "explorer_standin: %s\n", error.what());
  }
  OleUninitialize();
  return status;
}
