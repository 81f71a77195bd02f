// What lumbrisk.dll carries, read from the loaded image as Windows sees it: exactly the five
// entry points under their plain names, imports from the system's own DLLs only, string 100 and
// the registration script byte for byte as resources/ holds it.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/server_under_test.h"

namespace {

// Loaded with its imports resolved but without running DllMain: only its tables are read.
class Image {
public:
  // DONT_RESOLVE_DLL_REFERENCES maps the file without calling DllMain and without loading the DLLs
  // it names. Module stays null on failure, and each test asserts on it before reading anything.
  Image() : Module(::LoadLibraryExW(servertest::DllUnderTest().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES)) {}
  ~Image() {
    if (Module != nullptr) ::FreeLibrary(Module);
  }
  // Copies are deleted so that each load is freed exactly once by the destructor.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // An HMODULE is the address where the image is mapped, so adding a relative virtual address to
  // it gives a pointer into the image.
  const BYTE* Base() const { return reinterpret_cast<const BYTE*>(Module); }
  // Steps from the DOS header through e_lfanew to the NT headers. IMAGE_NT_HEADERS takes the test
  // build's 32- or 64-bit layout, so the DLL must match it.
  const IMAGE_DATA_DIRECTORY& Directory(int index) const {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Base());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(Base() + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[index];
  }
  template <typename T>
  const T* At(DWORD rva) const {
    return reinterpret_cast<const T*>(Base() + rva);
  }

  const HMODULE Module;
};

std::string Lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(DllContents, ExportsExactlyTheFiveEntryPointsByPlainName) {
  const Image image;
  ASSERT_NE(image.Module, nullptr) << ::GetLastError();
  const IMAGE_DATA_DIRECTORY& directory = image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(directory.VirtualAddress, 0u);
  const auto* exports = image.At<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
  const auto* names = image.At<DWORD>(exports->AddressOfNames);
  std::vector<std::string> found;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) found.emplace_back(image.At<char>(names[i]));
  // The export name table is sorted by name, so the expected list is in that same order.
  const std::vector<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllInstall",
                                             "DllRegisterServer", "DllUnregisterServer"};
  EXPECT_EQ(found, expected);
  // NumberOfFunctions counts slots in the address table, named or not. Five here means nothing is
  // exported by ordinal alone.
  EXPECT_EQ(exports->NumberOfFunctions, 5u) << "no export by ordinal only";
}

TEST(DllContents, ImportsOnlyFromTheSystemsOwnDlls) {
  const Image image;
  ASSERT_NE(image.Module, nullptr) << ::GetLastError();
  const IMAGE_DATA_DIRECTORY& directory = image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(directory.VirtualAddress, 0u);
  const std::set<std::string> system = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
                                        "oleaut32.dll", "shell32.dll",  "user32.dll"};
  std::set<std::string> imported;
  // The descriptor array ends with an all-zero entry; its Name of 0 stops the walk.
  for (const auto* entry = image.At<IMAGE_IMPORT_DESCRIPTOR>(directory.VirtualAddress); entry->Name != 0; ++entry) {
    // Import names may be stored in any case.
    imported.insert(Lower(image.At<char>(entry->Name)));
  }
  for (const std::string& dll : imported) EXPECT_TRUE(system.count(dll)) << dll << " is not a system DLL";
  EXPECT_TRUE(imported.count("kernel32.dll"));
}

TEST(DllContents, CarriesTheDisplayNameAndTheRegistrationScript) {
  const HMODULE module =
      ::LoadLibraryExW(servertest::DllUnderTest().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << ::GetLastError();

  const WCHAR* text = nullptr;
  // With a buffer size of 0, LoadStringW sets text to point at the resource's own text, which has
  // no terminating NUL, and returns its length.
  const int length = ::LoadStringW(module, 100, reinterpret_cast<LPWSTR>(&text), 0);
  EXPECT_EQ(std::wstring(text, static_cast<std::size_t>(std::max(length, 0))), L"Lumbrisk");

  const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(202), L"REGISTRY");
  ASSERT_NE(found, nullptr);
  const HGLOBAL loaded = ::LoadResource(module, found);
  const auto* bytes = static_cast<const char*>(::LockResource(loaded));
  // SizeofResource bounds the copy because resource data is not terminated.
  const std::string script(bytes, ::SizeofResource(module, found));
  // Binary mode keeps the CR LF line ends intact for the byte comparison.
  std::ifstream file(LUMBRISK_SCRIPT_FILE, std::ios::binary);
  ASSERT_TRUE(file) << LUMBRISK_SCRIPT_FILE;
  const std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(script, expected);
  // The file is kept byte for byte in git: lines end with CR LF, one blank line holds a tab.
  EXPECT_NE(script.find("\r\n\t\r\n\tNoRemove exefile"), std::string::npos);
  EXPECT_NE(script.find("}\r\n\r\n\tNoRemove dllfile"), std::string::npos);
  ::FreeLibrary(module);
}

}  // namespace
