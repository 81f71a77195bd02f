/*
 * Creates a handler through the module's class factory, and turns a failure to load the module
 * into a message on `err` and a null result.
 */
#include "host/server_module.h"

#include <ostream>
#include <stdexcept>

#include "server/class_id.h"

namespace host {

HRESULT ServerModule::CreateHandler(REFIID iid, void** object) const {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT result = GetClassObject(CLSID_Quillet, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(result)) return result;
  result = factory->CreateInstance(nullptr, iid, object);
  // Released whether CreateInstance succeeded or not.
  factory->Release();
  return result;
}

std::unique_ptr<ServerModule> LoadServerModule(std::string_view verbName, std::ostream& err) {
  try {
    return std::make_unique<ServerModule>();
  } catch (const std::runtime_error& error) {
    err << "lumbrisk " << verbName << ": " << error.what() << '\n';
    return nullptr;
  }
}

}  // namespace host
