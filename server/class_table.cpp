/*
 * Holds the one row for the handler class and the process-wide table over it. It also creates the
 * table's lock, releases the cached factories at shutdown and finds a row by class identifier. The
 * entry points check that InitSize is nonzero before they use the table.
 */
#include "server/class_table.h"

#include "handler/quillet.h"
#include "server/class_id.h"
#include "server/registration.h"

namespace {

// CQuillet needs nothing at module start or stop.
void QuilletClassInit(bool /*starting*/) {}

// Fields follow ClassEntry's order: no cached factory yet, a cookie of 0, and no description or
// category routine.
constinit ClassEntry Rows[] = {
    {
        &CLSID_Quillet,
        RunRegistrationScript,
        CreateClassFactory<CComObjectCached<CComClassFactory>>,
        CreateInstanceOf<CQuillet>,
        nullptr,
        0,
        nullptr,
        nullptr,
        QuilletClassInit,
    },
};

}  // namespace

constinit ClassTableRecord ClassTable = {0, std::begin(Rows), std::end(Rows), {}};

HRESULT ClassTableRecord::Init() noexcept {
  const HRESULT result = ClassTableLock.Init();
  if (FAILED(result)) return result;
  InitSize = kClassTableInitSize;
  return S_OK;
}

void ClassTableRecord::Term() noexcept {
  // Does nothing after a failed Init or a second Term, so nothing is released twice.
  if (InitSize == 0) return;
  for (ClassEntry* row = First; row != Last; ++row) {
    // Exchange empties the slot before Release, so a later pass finds null.
    if (IUnknown* factory = row->CachedFactory.exchange(nullptr)) factory->Release();
  }
  ClassTableLock.Term();
  InitSize = 0;
}

ClassEntry* ClassTableRecord::Find(REFCLSID classId) noexcept {
  for (ClassEntry* row = First; row != Last; ++row) {
    // A row with no factory creator never matches, even with an equal identifier.
    if (row->FactoryCreator != nullptr && row->ClassId != nullptr && IsEqualCLSID(*row->ClassId, classId)) {
      return row;
    }
  }
  return nullptr;
}
