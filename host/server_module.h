// The system's in-process server, reached through its exported entry points the way a shell
// reaches it: on Windows lumbrisk.dll loaded with LoadLibraryW and its exports found with
// GetProcAddress; on other targets the linked-in system, started and stopped around its use as
// the DLL's loader would (server/module.h). The host's verbs get their handler objects here, and
// the server's tests use it to reach the DLL.
#pragma once

#include <memory>

#include "platform/win32.h"

namespace host {

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID classId, REFIID iid, LPVOID* object);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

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

  // DllGetClassObject for CLSID_Quillet and IClassFactory::CreateInstance with no outer object;
  // the factory is released again whatever happens.
  HRESULT CreateHandler(REFIID iid, void** object) const;

private:
  struct Loaded;
  std::unique_ptr<Loaded> Module;
};

}  // namespace host
