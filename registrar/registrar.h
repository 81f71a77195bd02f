// The registrar: the replacement variables that a registry script refers to as %name%.
#pragma once

#include <memory>

#include "platform/win32.h"

// The SDK's IUnknown declares no destructor; a registrar is destroyed only as itself, through the
// virtual destructor that follows ClearVariables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The face a registrar shows to the code that fills it (the module's standard replacements).
struct IRegistrarBase : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddVariable(LPCOLESTR name, LPCOLESTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearVariables() = 0;
  virtual ~IRegistrarBase() = default;
};

#pragma GCC diagnostic pop

// Lives as a local object for one script run: the reference count is not kept, so COM clients
// can neither extend nor end its life.
class CRegObject final : public IRegistrarBase {
public:
  CRegObject() = default;
  CRegObject(const CRegObject&) = delete;
  CRegObject& operator=(const CRegObject&) = delete;
  ~CRegObject() override;

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 0; }

  // E_INVALIDARG for a null name or value, E_OUTOFMEMORY (nothing added) when a copy or the
  // table's growth fails. Duplicate names are kept; the first one added wins a lookup.
  STDMETHODIMP AddVariable(LPCOLESTR name, LPCOLESTR value) override;
  STDMETHODIMP ClearVariables() override;

  // The value of the first variable whose name equals `name` without regard to case (lstrcmpiW),
  // or null.
  LPCWSTR FindVariable(LPCWSTR name) const;

  LONG Count() const { return VariableCount; }

private:
  // The variables in order of addition: both arrays have VariableCount entries and grow by one
  // slot per addition.
  std::unique_ptr<std::unique_ptr<WCHAR[]>[]> Names;
  std::unique_ptr<std::unique_ptr<WCHAR[]>[]> Values;
  LONG VariableCount = 0;
};
