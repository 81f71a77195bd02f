// lumbrisk register / lumbrisk unregister [--registry FILE.reg]: the server's DllRegisterServer or
// DllUnregisterServer, called as a registration tool calls it, with the module started, and the
// result code printed. One verb in two directions, so both live here.
//
// On Windows that is lumbrisk.dll beside this program and the real registry. On Linux it is the
// linked-in system over the substitute registry, loaded from the selected .reg file and written
// back to it afterwards; the module's own path there is this program's.
#include <memory>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "host/handler_session.h"
#include "host/registry_selection.h"
#include "host/server_module.h"
#include "host/verb.h"

namespace host {
namespace {

class RegistrationVerb final : public Verb {
public:
  explicit RegistrationVerb(bool registering) : Registering(registering), Name(registering ? "register" : "unregister") {}

  CLI::App* Declare(CLI::App& program) override {
    const std::string description =
        Registering
            ? "Register the handler as regsvr32 does: call DllRegisterServer, which adds the class to the shell's "
              "approved extensions and runs the DLL's registry script (the class key, InprocServer32, the Kestrane "
              "handler keys of dllfile and exefile)."
            : "Unregister the handler as regsvr32 /u does: call DllUnregisterServer, which removes the approved "
              "value and the keys that registration wrote.";
    CLI::App* verb = program.add_subcommand(
        Name, description +
                  " Prints the result code; exit code 0 for success, 3 for a failure, 2 for a wrong command line. "
                  "On Linux the module is this program, so InprocServer32 names the lumbrisk program's own path.");
    Registry.Declare(*verb, RegistrySelection::Access::ReadWrite);
    return verb;
  }

  int Run(std::ostream& out, std::ostream& err) override {
    if (const int code = Registry.ApplyForWriting(Name, err); code != kExitOk) return code;
    HRESULT hr = S_OK;
    {
      // Loaded for the call only: the registry is written back once the module has shut down.
      const std::unique_ptr<ServerModule> server = LoadServerModule(Name, err);
      if (server == nullptr) return kExitFailure;
      const RegisterServerFunction call = Registering ? server->RegisterServer : server->UnregisterServer;
      if (call == nullptr) {
        err << "lumbrisk " << Name << ": lumbrisk.dll lacks " << (Registering ? "DllRegisterServer" : "DllUnregisterServer")
            << '\n';
        return kExitFailure;
      }
      hr = call();
    }
    out << HexCode(hr);
    if (FAILED(hr)) {
      if (const std::string text = SystemText(hr); !text.empty()) out << ' ' << text;
    }
    out << '\n';
    if (const int code = Registry.SaveBack(Name, err); code != kExitOk) return code;
    return FAILED(hr) ? kExitCallFailed : kExitOk;
  }

private:
  const bool Registering;
  const std::string Name;
  RegistrySelection Registry;
};

}  // namespace

std::unique_ptr<Verb> MakeRegisterVerb() { return std::make_unique<RegistrationVerb>(true); }
std::unique_ptr<Verb> MakeUnregisterVerb() { return std::make_unique<RegistrationVerb>(false); }

}  // namespace host
