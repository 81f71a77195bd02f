// The small class library that the handler object and the class factory are built on: a
// reference count, the thread models that change it, the class identity, and the concrete object
// that answers IUnknown through its class's interface table.
#pragma once

#include <new>
#include <span>

#include "platform/win32.h"

// Holds the reference count. A new object starts at 0; the first interface handed out makes it 1.
class CComObjectRootBase {
public:
  LONG m_dwRef = 0;

  // One entry of a class's interface table: the identifier and how to reach that face of the
  // object. A request for IID_IUnknown is answered with the first entry.
  struct InterfaceEntry {
    const IID* Iid;
    IUnknown* (*Face)(void* object);
  };

  // Looks `iid` up in `table` for `object`; stores the face with one added reference through it,
  // or null. E_POINTER for a missing out-pointer, E_NOINTERFACE for an identifier not listed.
  static HRESULT InternalQueryInterface(void* object, std::span<const InterfaceEntry> table,
                                        REFIID iid, void** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (table.empty()) return E_NOINTERFACE;
    const InterfaceEntry* found = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      found = &table.front();
    } else {
      for (const InterfaceEntry& entry : table) {
        if (IsEqualIID(iid, *entry.Iid)) {
          found = &entry;
          break;
        }
      }
    }
    if (found == nullptr) return E_NOINTERFACE;
    IUnknown* face = found->Face(object);
    face->AddRef();
    *result = face;
    return S_OK;
  }
};

// The face of `T` that interface `I` is, for an interface table entry.
template <typename T, typename I>
IUnknown* ComFace(void* object) {
  return static_cast<I*>(static_cast<T*>(object));
}

// One thread calls an object at a time (apartment model): a plain count.
struct CComSingleThreadModel {
  static ULONG Increment(LONG* count) { return static_cast<ULONG>(++*count); }
  static ULONG Decrement(LONG* count) { return static_cast<ULONG>(--*count); }
};

// Any thread may call: atomic changes.
struct CComMultiThreadModel {
  static ULONG Increment(LONG* count) { return static_cast<ULONG>(InterlockedIncrement(count)); }
  static ULONG Decrement(LONG* count) { return static_cast<ULONG>(InterlockedDecrement(count)); }
};

template <typename ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
  using ThreadModelType = ThreadModel;
  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
};

// Class identity only; no data.
template <typename T, const CLSID* Clsid>
class CComCoClass {
public:
  static const CLSID& GetObjectCLSID() { return *Clsid; }
};

// The concrete class of a COM object of class `T`. `T` provides
// `static std::span<const CComObjectRootBase::InterfaceEntry> InterfaceTable()`.
// Created with `new (std::nothrow) CComObject<T>`; it may be deleted directly while its count is
// 0 (nothing was handed out); afterwards the last Release deletes it.
template <typename T>
class CComObject final : public T {
public:
  CComObject() = default;
  CComObject(const CComObject&) = delete;
  CComObject& operator=(const CComObject&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    return CComObjectRootBase::InternalQueryInterface(static_cast<T*>(this), T::InterfaceTable(),
                                                      iid, object);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return this->InternalAddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }
};
