/*
 * Keeps the registrar's replacement variables as two parallel heap arrays of owned UTF-16 copies,
 * searched in order of addition by FindVariable. AddVariable grows them one slot at a time by
 * moving every entry into new tables. ClearVariables frees both tables and zeroes the count, and
 * the destructor calls it. Allocation uses nothrow new, so running out of memory comes back as
 * E_OUTOFMEMORY rather than as an exception.
 */
#include "registrar/registrar.h"

#include <new>
#include <utility>

namespace {

// Returns a NUL-terminated copy of `text`, or null when the allocation fails; the `<=` loop copies
// the terminator too.
std::unique_ptr<WCHAR[]> Copy(LPCWSTR text) {
  const int length = ::lstrlenW(text);
  std::unique_ptr<WCHAR[]> copy(new (std::nothrow) WCHAR[static_cast<std::size_t>(length) + 1]);
  if (copy) {
    for (int i = 0; i <= length; ++i) copy[i] = text[i];
  }
  return copy;
}

using Slots = std::unique_ptr<std::unique_ptr<WCHAR[]>[]>;

Slots NewSlots(LONG count) { return Slots(new (std::nothrow) std::unique_ptr<WCHAR[]>[static_cast<std::size_t>(count)]); }

}  // namespace

CRegObject::~CRegObject() { ClearVariables(); }

STDMETHODIMP CRegObject::QueryInterface(REFIID, void**) { return E_NOTIMPL; }

STDMETHODIMP CRegObject::AddVariable(LPCOLESTR name, LPCOLESTR value) {
  if (name == nullptr || value == nullptr) return E_INVALIDARG;
  // The new tables take VariableCount + 1 slots, so the largest LONG is refused before that sum
  // could overflow.
  if (VariableCount == 0x7FFFFFFF) return E_OUTOFMEMORY;
  std::unique_ptr<WCHAR[]> nameCopy = Copy(name);
  std::unique_ptr<WCHAR[]> valueCopy = Copy(value);
  if (!nameCopy || !valueCopy) return E_OUTOFMEMORY;
  // Both tables are made before either is touched, so a failure leaves the old ones whole.
  Slots names = NewSlots(VariableCount + 1);
  Slots values = NewSlots(VariableCount + 1);
  if (!names || !values) return E_OUTOFMEMORY;
  for (LONG i = 0; i < VariableCount; ++i) {
    names[i] = std::move(Names[i]);
    values[i] = std::move(Values[i]);
  }
  names[VariableCount] = std::move(nameCopy);
  values[VariableCount] = std::move(valueCopy);
  Names = std::move(names);
  Values = std::move(values);
  ++VariableCount;
  return S_OK;
}

STDMETHODIMP CRegObject::ClearVariables() {
  Names.reset();
  Values.reset();
  VariableCount = 0;
  return S_OK;
}

LPCWSTR CRegObject::FindVariable(LPCWSTR name) const {
  for (LONG i = 0; i < VariableCount; ++i) {
    if (::lstrcmpiW(Names[i].get(), name) == 0) return Values[i].get();
  }
  return nullptr;
}
