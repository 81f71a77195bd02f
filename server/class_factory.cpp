/*
 * Implements the class factory: Init must run first to store the instance creator and create the
 * factory's lock. CreateInstance checks its arguments and then hands the request to that creator,
 * while LockServer takes or returns a module lock.
 */
#include "server/class_factory.h"

std::span<const CComObjectRootBase::InterfaceEntry> CComClassFactory::InterfaceTable() {
  static const CComObjectRootBase::InterfaceEntry table[] = {
      {&IID_IClassFactory, ComFace<CComClassFactory, IClassFactory>},
  };
  return table;
}

HRESULT CComClassFactory::Init(InstanceCreatorRoutine creator) noexcept {
  Creator = creator;
  return FactoryLock.Init();
}

STDMETHODIMP CComClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // An aggregating caller must ask for the inner object's IUnknown; anything else can never work.
  if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  // Creator stays null until Init runs, so a factory used before Init fails here instead of
  // calling through null.
  if (Creator == nullptr) return E_UNEXPECTED;
  return Creator(outer, iid, object);
}

STDMETHODIMP CComClassFactory::LockServer(BOOL lock) {
  if (lock) {
    IncrementLock();
  } else {
    DecrementLock();
  }
  return S_OK;
}
