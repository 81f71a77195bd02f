#include "host/server_module.h"
#include "server/class_id.h"

namespace host {

HRESULT ServerModule::CreateHandler(REFIID iid, void** object) const {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT result = GetClassObject(CLSID_Quillet, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(result)) return result;
  result = factory->CreateInstance(nullptr, iid, object);
  factory->Release();
  return result;
}

}  // namespace host
