// right_click_timer: times right-clicks on the registered DLL, played as Explorer plays them.
//
//   right_click_timer RUNS FILE...
//
// Each run creates our handler through COM from the registration (the class found under the
// first file's extension), hands it the shell's data object for the files, builds the menu and
// reads every item's help texts (ShellHandler and BuildMenu, as the end-to-end stand-in does),
// and releases it. Prints "run N MS ITEMS" per run and then "min MS median MS" over the runs.
// Exit status 0 when every run built a menu, 1 otherwise.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/shell_standin.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: right_click_timer RUNS FILE...\n");
    return 2;
  }
  const int runs = _wtoi(argv[1]);
  const std::vector<std::wstring> files(argv + 2, argv + argc);
  if (runs <= 0) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  int status = 0;
  try {
    const std::wstring& first = files.front();
    const e2e::HandlerSet set = e2e::FindContextMenuHandlers(first.substr(first.rfind(L'.')));
    const auto ours = std::find_if(set.Handlers.begin(), set.Handlers.end(),
                                   [](const auto& handler) { return handler.first == L"Kestrane"; });
    if (ours == set.Handlers.end()) throw e2e::Failure{"no Kestrane handler for the files' class", E_FAIL};
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      std::vector<e2e::MenuItem> items;
      HRESULT hr = S_OK;
      {
        e2e::ShellHandler handler(ours->second, files);
        const HMENU menu = CreatePopupMenu();
        hr = handler.BuildMenu(menu, 1, 0x7FFF, items);
        DestroyMenu(menu);
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      times.push_back(ms);
      std::printf("run %d %.3f %zu\n", run, ms, items.size());
      if (FAILED(hr) || items.empty()) status = 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("min %.3f median %.3f\n", times.front(), times[times.size() / 2]);
  } catch (const e2e::Failure& failure) {
    std::fprintf(stderr, "right_click_timer: %s (%s)\n", failure.What.c_str(), e2e::Hex(failure.Code).c_str());
    status = 1;
  }
  CoUninitialize();
  return status;
}
