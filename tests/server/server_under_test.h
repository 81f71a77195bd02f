// The server as the tests reach it: through its exported entry points, like a shell. On Windows
// that is the real lumbrisk.dll, loaded afresh by each ServerUnderTest (nothing else keeps it
// loaded, so every test starts on a module that has just run its start-up); elsewhere the linked
// system, started and stopped by each ServerUnderTest.
#pragma once

#include <filesystem>

#include "host/server_module.h"
#include "platform/win32.h"

namespace servertest {

inline WString DllUnderTest() {
#if LUMBRISK_PORTABLE
  return {};
#else
  // The DLL's path relative to this test program's folder: both are in the build tree, and a
  // relative path avoids Wine's question of which drive a Linux path is on.
  std::wstring own(32768, L'\0');
  own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  return (std::filesystem::path(own).parent_path() / LUMBRISK_DLL_FROM_TEST).make_preferred().wstring();
#endif
}

class ServerUnderTest : public host::ServerModule {
public:
  ServerUnderTest() : host::ServerModule(DllUnderTest()) {}
};

// Owns one interface reference.
template <typename I>
class Ref {
public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Reset(); }
  void Reset() {
    if (Pointer != nullptr) Pointer->Release();
    Pointer = nullptr;
  }
  I* operator->() const { return Pointer; }
  I* Get() const { return Pointer; }
  void** Out() {
    Reset();
    return reinterpret_cast<void**>(&Pointer);
  }

private:
  I* Pointer = nullptr;
};

}  // namespace servertest
