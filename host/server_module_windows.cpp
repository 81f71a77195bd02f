// Windows: the real DLL, loaded and freed like a shell loads it.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/server_module.h"

namespace host {
namespace {

std::string Number(DWORD value) {
  char text[16];
  // Sixteen bytes fit the ten decimal digits of the largest DWORD.
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  return text;
}

// lumbrisk.dll in the folder of the running program.
WString DllBesideProgram() {
  // 32768 wide characters is the longest path Windows names. A result that fills the buffer means
  // the path was cut off, so the check below refuses it.
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) {
    throw std::runtime_error("could not find the program's own path (error " + Number(::GetLastError()) + ")");
  }
  path.resize(length);
  const std::size_t slash = path.find_last_of(L"\\/");
  // Keeps the trailing separator. With none, the bare DLL name is left to the LoadLibraryW search.
  path.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return path + L"lumbrisk.dll";
}

}  // namespace

struct ServerModule::Loaded {
  HMODULE Dll = nullptr;
  ~Loaded() {
    if (Dll != nullptr) ::FreeLibrary(Dll);
  }
};

ServerModule::ServerModule(const WString& dll) : Module(std::make_unique<Loaded>()) {
  const WString path = dll.empty() ? DllBesideProgram() : dll;
  Module->Dll = ::LoadLibraryW(path.c_str());
  if (Module->Dll == nullptr) {
    throw std::runtime_error("could not load lumbrisk.dll (error " + Number(::GetLastError()) + ")");
  }
  GetClassObject = reinterpret_cast<GetClassObjectFunction>(
      reinterpret_cast<void*>(::GetProcAddress(Module->Dll, "DllGetClassObject")));
  CanUnloadNow = reinterpret_cast<CanUnloadNowFunction>(
      reinterpret_cast<void*>(::GetProcAddress(Module->Dll, "DllCanUnloadNow")));
  RegisterServer = reinterpret_cast<RegisterServerFunction>(
      reinterpret_cast<void*>(::GetProcAddress(Module->Dll, "DllRegisterServer")));
  UnregisterServer = reinterpret_cast<RegisterServerFunction>(
      reinterpret_cast<void*>(::GetProcAddress(Module->Dll, "DllUnregisterServer")));
  // Only the two exports every verb needs are required. A throw here still destroys the fully
  // built `Module`, so the DLL is freed.
  if (GetClassObject == nullptr || CanUnloadNow == nullptr) {
    throw std::runtime_error("lumbrisk.dll lacks DllGetClassObject or DllCanUnloadNow");
  }
}

// Defaulted here, where `Loaded` is a complete type, because the unique_ptr must see that type to
// delete it.
ServerModule::~ServerModule() = default;

}  // namespace host
