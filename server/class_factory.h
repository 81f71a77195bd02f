// The class factory that DllGetClassObject hands out, in its cached form, and the two creators of
// a class table row: one makes the factory, the other the objects the factory makes.
#pragma once

#include <new>
#include <span>

#include "platform/win32.h"
#include "server/com_object.h"
#include "server/critical_section.h"
#include "server/module_state.h"

// Makes an object of a class for CreateInstance: (outer object, interface, out-pointer).
using InstanceCreatorRoutine = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);
// Makes a class factory that calls the given instance creator: (creator, interface, out-pointer).
using FactoryCreatorRoutine = HRESULT (*)(InstanceCreatorRoutine creator, REFIID iid, void** object);

// The SDK's interfaces declare no destructor; the factory is deleted only as itself, through its
// own virtual destructor (the slot after LockServer).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
  CComClassFactory() = default;
  CComClassFactory(const CComClassFactory&) = delete;
  CComClassFactory& operator=(const CComClassFactory&) = delete;
  // Deletes the factory's critical section if it was created.
  virtual ~CComClassFactory() = default;

  // IClassFactory is also the IUnknown face.
  static std::span<const CComObjectRootBase::InterfaceEntry> InterfaceTable();

  // Stores the creator and creates the factory's own lock; E_OUTOFMEMORY when the lock cannot
  // be made.
  HRESULT Init(InstanceCreatorRoutine creator) noexcept;

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  // Always S_OK: nonzero takes a module lock, zero gives one back.
  STDMETHODIMP LockServer(BOOL lock) override;

  // Created and deleted with the factory; nothing of ours enters it.
  CComCriticalSection FactoryLock;
  InstanceCreatorRoutine Creator = nullptr;
};

// The concrete class of an object that a process keeps for its whole life (the class table holds
// one reference to it): only references beyond that one hold the module, and all of them
// together hold one lock. Any thread may change the count.
template <typename T>
class CComObjectCached final : public T {
public:
  CComObjectCached() = default;
  CComObjectCached(const CComObjectCached&) = delete;
  CComObjectCached& operator=(const CComObjectCached&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    return CComObjectRootBase::InternalQueryInterface(static_cast<T*>(this), T::InterfaceTable(),
                                                      iid, object);
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    const ULONG count = this->InternalAddRef();
    if (count == 2) IncrementLock();
    return count;
  }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG count = this->InternalRelease();
    if (count == 0) {
      delete this;
    } else if (count == 1) {
      DecrementLock();
    }
    return count;
  }
};

#pragma GCC diagnostic pop

// The factory creator of a class table row, for a factory object of type `Factory` (the real one is
// CComObjectCached<CComClassFactory>). Whatever fails, the half-made factory is destroyed.
template <typename Factory>
HRESULT CreateClassFactory(InstanceCreatorRoutine creator, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  Factory* factory = new (std::nothrow) Factory;
  if (factory == nullptr) return E_OUTOFMEMORY;
  HRESULT result = factory->Init(creator);
  if (SUCCEEDED(result)) result = factory->QueryInterface(iid, object);
  if (result != S_OK) {
    // Its count is still 0: nothing was handed out.
    delete factory;
    return result;
  }
  return S_OK;
}

// The instance creator of a class table row, for objects of class `T` (their concrete class is
// CComObject<T>). Objects of this system are never aggregated. An object that does not offer the
// interface is destroyed again, which gives back the module lock it took.
template <typename T>
HRESULT CreateInstanceOf(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  CComObject<T>* created;
  try {
    created = new (std::nothrow) CComObject<T>;
  } catch (const std::bad_alloc&) {
    // A member of the object could not get its memory; the object is gone again already.
    return E_OUTOFMEMORY;
  }
  if (created == nullptr) return E_OUTOFMEMORY;
  const HRESULT result = created->QueryInterface(iid, object);
  if (result != S_OK) {
    delete created;
    return result;
  }
  return S_OK;
}
