// Modules and resources for the portable target. The program itself is the one module that has
// resources of its own: the generator in tools/resource_embed turns resources/lumbrisk.rc into
// tables that register themselves here (in Windows' layout: a string table as blocks of 16
// count-prefixed UTF-16 strings, a user resource as the file's bytes). Loading a file as a data
// file finds those resources again when the file is the program; tests can stand other files in
// as modules with resources of their choosing (platform/testing.h).
#pragma once

#include <cstddef>

#include "platform/portable/com.h"
#include "platform/portable/types.h"

using HRSRC = struct HRSRC__*;
using FARPROC = INT_PTR (*)();

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;

#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_VERSION MAKEINTRESOURCEW(16)

inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// The program's path (or the one a test set); a module loaded as a data file has none.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// null: the program. Otherwise the system DLLs that the substitute stands in for
// (advapi32.dll, kernel32.dll), by name without regard to case, ".dll" optional.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Only as a data file (LOAD_LIBRARY_AS_DATAFILE): the substitute runs no foreign code.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
BOOL FreeLibrary(HMODULE module);

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

namespace platform::portable {

// One resource in the form the generator writes: a type and a name, each either a number (the
// text null) or a text, and the bytes.
struct EmbeddedResource {
  WORD TypeId;
  const char16_t* TypeName;
  WORD NameId;
  const char16_t* Name;
  const unsigned char* Data;
  std::size_t Size;
};

// Adds resources to the program's own module. The generated tables call it while the program
// starts; the data must live as long as the program.
void RegisterProgramResources(const EmbeddedResource* resources, std::size_t count);

}  // namespace platform::portable
