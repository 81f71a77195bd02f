// Hooks into the portable substitute that only tests use: the table of open handles and views,
// a log of the release calls, failures injected into chosen calls, and the registry's state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform::testing {

enum class Call {
  CreateFileW,
  GetFileSize,
  CreateFileMappingW,
  MapViewOfFileEx,
  UnmapViewOfFile,
  CloseHandle,
  RegOpenKeyExW,
  RegCreateKeyExW,
  RegEnumKeyExW,
  RegEnumValueW,
  RegQueryValueExW,
  RegSetValueExW,
  RegDeleteValueW,
  RegDeleteKeyW,
  RegDeleteKeyExW,
  RegQueryInfoKeyW,
  RegCloseKey,
  ExpandEnvironmentStringsW,
  GlobalAlloc,
  GlobalLock,
  InsertMenuW,
  InitializeCriticalSectionAndSpinCount,
  SysAllocStringLen,  // SysAllocString too
  CoTaskMemAlloc,
  GetVersionExW,
  LoadLibraryExW,
  FindResourceW,
  LoadResource,
  GetModuleFileNameW,
  CreateProcessW,
  FormatMessageW,
};

// Handles (files and mappings) and views that are open now.
std::size_t OpenHandleCount();
std::size_t MappedViewCount();

// Makes a later call of `call` fail with `error`: the first `skip` calls go through, the next
// one fails without doing anything. A failed release therefore leaves its resource open; use
// ReleaseEverything to clean up after such a test.
void FailCall(Call call, DWORD error, unsigned skip = 0);
void ClearInjectedFailures();

// Every call of UnmapViewOfFile and CloseHandle since the last take, in order, as
// "UnmapViewOfFile", "CloseHandle file" or "CloseHandle mapping" (an unknown handle is
// "CloseHandle invalid"), with " failed" appended when the call failed.
std::vector<std::string> TakeReleaseLog();

// Unmaps every view and closes every handle, without logging.
void ReleaseEverything();

// Registry keys open now (predefined roots are not counted).
std::size_t OpenRegistryKeyCount();

// Empties the registry: only the predefined roots and HKLM\SOFTWARE\Classes (the key behind
// HKEY_CLASSES_ROOT) remain. Every key handle is closed with it; a handle kept across a reset is
// invalid afterwards, as after RegCloseKey.
void ResetRegistry();

// What a key's security lets anyone do, standing in for an access-control list.
enum class KeyAccess {
  Full,
  // Opening or creating the key with a write right (set value, create subkey, delete, ...)
  // fails with ERROR_ACCESS_DENIED, and so does creating a subkey under it.
  ReadOnly,
  // Opening the key with a read right (query value, enumerate subkeys, notify) fails with
  // ERROR_ACCESS_DENIED; it is still listed by its parent.
  Unreadable,
};

// Sets the access of the existing key `path` below `root`. Handles opened before keep the
// rights they were granted, as on Windows; the predefined roots act with what the key allows
// at the time of each call. Returns the error of finding the key (0 when done).
LSTATUS SetKeyAccess(HKEY root, LPCWSTR path, KeyAccess access);

// Global memory blocks, menus, BSTRs, task memory blocks and critical sections alive now.
std::size_t GlobalBlockCount();
std::size_t OpenMenuCount();
std::size_t LiveBStringCount();
std::size_t TaskMemBlockCount();
std::size_t LiveCriticalSectionCount();

// The platform id that GetVersionExW reports (VER_PLATFORM_WIN32_NT until changed).
void SetReportedPlatformId(DWORD platformId);

// Modules loaded as data files and not yet freed.
std::size_t LoadedModuleCount();

// The path that GetModuleFileNameW gives for the program (its own module); an empty path goes
// back to the real one. Loading the named file as a data file then finds the program's resources.
void SetModuleFileName(WStringView path);

// Makes GetProcAddress find nothing under `name` (for example "RegDeleteKeyExW") while it lives.
class HiddenProcedure {
public:
  explicit HiddenProcedure(std::string name);
  ~HiddenProcedure();
  HiddenProcedure(const HiddenProcedure&) = delete;
  HiddenProcedure& operator=(const HiddenProcedure&) = delete;

private:
  std::string Name;
};

// Stands the file at `path` in for a module with the given resources while it lives:
// LoadLibraryExW of that file as a data file finds them. A resource's type and name are a
// number or, when the text is not empty, a text.
struct TestResource {
  WORD TypeId = 0;
  WString TypeName;
  WORD NameId = 0;
  WString Name;
  std::string Bytes;
};
class ResourceModule {
public:
  ResourceModule(WStringView path, std::vector<TestResource> resources);
  ~ResourceModule();
  ResourceModule(const ResourceModule&) = delete;
  ResourceModule& operator=(const ResourceModule&) = delete;

private:
  WString Path;
};

// Message boxes shown since the last take, in order.
struct MessageBoxRecord {
  WString Text;
  WString Caption;
  UINT Type;
};
std::vector<MessageBoxRecord> TakeMessageBoxes();

// While on, CreateProcessW starts nothing: a call that passes the checks made before the program
// is looked for (parameters, the length limit, a program token) records its command line, up to
// its first NUL, and succeeds with the handles of a process that has already ended with exit
// code 0. For fuzzing the launch, whose commands come from the input and must never run.
void RecordProcessStarts(bool on);
// The command lines recorded since the last take, in order.
std::vector<WString> TakeStartedCommandLines();

}  // namespace platform::testing
