// Other targets: the system is linked in. Its start-up runs when the module is "loaded" and its
// shutdown when it is "freed", with DllMain seeing the attach and the detach in between, in the
// order a Windows loader keeps.
#include <stdexcept>

#include "host/server_module.h"
#include "platform/this_module.h"
#include "server/module.h"
#include "server/registration.h"

namespace host {
namespace {

constexpr DWORD kProcessDetach = 0;  // DLL_PROCESS_DETACH
constexpr DWORD kProcessAttach = 1;  // DLL_PROCESS_ATTACH

}  // namespace

struct ServerModule::Loaded {
  ModuleLifetime Lifetime{platform::ThisModule()};
  bool Attached = false;
  ~Loaded() {
    if (Attached) DllMain(platform::ThisModule(), kProcessDetach, nullptr);
  }
};

ServerModule::ServerModule(const WString& /*dll*/) : Module(std::make_unique<Loaded>()) {
  // A refused attach is a failed load: the lifetime shuts the module down again.
  if (!DllMain(platform::ThisModule(), kProcessAttach, nullptr)) {
    Module.reset();
    throw std::runtime_error("the server module could not start");
  }
  Module->Attached = true;
  GetClassObject = ::DllGetClassObject;
  CanUnloadNow = ::DllCanUnloadNow;
  RegisterServer = ::DllRegisterServer;
  UnregisterServer = ::DllUnregisterServer;
}

ServerModule::~ServerModule() = default;

}  // namespace host
