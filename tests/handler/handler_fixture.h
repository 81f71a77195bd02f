// What the handler object's tests share: sample images of each kind written to a scratch folder,
// the recorder program that a launched command runs, and a handler object held for one test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "handler/quillet.h"
#include "platform/win32.h"
#include "tests/support/temp_dir.h"

namespace handlertest {

// Writes a bundled sample whose kinds are `kinds` (0: a text file) under `name` and returns its
// full path.
std::filesystem::path WriteSample(const testsupport::TempDir& dir, DWORD kinds, const std::string& name);

// The recorder program, built beside the test (see recorder.cpp).
std::filesystem::path RecorderPath();

// Waits (up to 20 s) for the recorder to have written `file`; its contents, or nullopt.
std::optional<std::string> WaitForRecord(const std::filesystem::path& file);

// The arguments that the portable recorder wrote, one per NUL.
std::vector<std::string> SplitRecord(const std::string& record);

// A handler object with one reference, created as the class factory creates it.
class Handler {
public:
  Handler();
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  IShellExtInit* Init() { return Object; }
  IContextMenu* Menu() { return Object; }
  // Initialize with a drop list of `paths`.
  HRESULT Select(const std::vector<WString>& paths);

  CComObject<CQuillet>* Object;
};

// The items of a menu: identifier and text, by position.
struct ShownItem {
  UINT Id;
  std::string Text;
  bool operator==(const ShownItem&) const = default;
};
std::vector<ShownItem> ItemsOf(HMENU menu);

}  // namespace handlertest
