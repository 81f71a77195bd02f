// The system's in-process server, reached through its exported entry points the way a shell
// reaches it: on Windows lumbrisk.dll loaded with LoadLibraryW and its exports found with
// GetProcAddress; on other targets the linked-in system, started and stopped around its use as
// the DLL's loader would (server/module.h). The host's verbs get their handler objects here, and
// the server's tests use it to reach the DLL.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "platform/win32.h"

namespace host {

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID classId, REFIID iid, LPVOID* object);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();
using RegisterServerFunction = HRESULT(STDAPICALLTYPE*)();

class ServerModule {
public:
  // On Windows `dll` names the DLL to load; empty means lumbrisk.dll beside this program. Throws
  // std::runtime_error, with the reason, when the module cannot be loaded or started or lacks an
  // export.
  explicit ServerModule(const WString& dll = {});
  ~ServerModule();
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  GetClassObjectFunction GetClassObject = nullptr;
  CanUnloadNowFunction CanUnloadNow = nullptr;
  // DllRegisterServer and DllUnregisterServer: null when a DLL does not export them (only the
  // registration verbs need them).
  RegisterServerFunction RegisterServer = nullptr;
  RegisterServerFunction UnregisterServer = nullptr;

  // DllGetClassObject for CLSID_Quillet and IClassFactory::CreateInstance with no outer object;
  // the factory is released again whatever happens.
  HRESULT CreateHandler(REFIID iid, void** object) const;

private:
  struct Loaded;
  std::unique_ptr<Loaded> Module;
};

// For the verbs: the module beside this program (or the linked system), or null after telling
// `err` why it could not be loaded.
std::unique_ptr<ServerModule> LoadServerModule(std::string_view verbName, std::ostream& err);

}  // namespace host
