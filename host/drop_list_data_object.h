// A data object that renders a list of paths as a CF_HDROP drop list in global memory, as the
// shell hands one to a context-menu extension. Used by the host's menu and invoke verbs and by
// the handler's tests.
#pragma once

#include <vector>

#include "platform/win32.h"

namespace host {

// The SDK's interfaces declare no destructor; this object is never deleted through one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Lives on its owner's stack or in a member: AddRef and Release count, but never delete.
class DropListDataObject final : public IDataObject {
public:
  explicit DropListDataObject(std::vector<WString> paths) : Paths(std::move(paths)) {}
  DropListDataObject(const DropListDataObject&) = delete;
  DropListDataObject& operator=(const DropListDataObject&) = delete;

  // A new moveable block with a DROPFILES header and the wide paths, each NUL-terminated, the
  // list ended by one more NUL; the caller frees it with ReleaseStgMedium. DV_E_FORMATETC for
  // anything but CF_HDROP in TYMED_HGLOBAL, E_OUTOFMEMORY when no block can be had.
  static HGLOBAL Render(const std::vector<WString>& paths);

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++References; }
  STDMETHODIMP_(ULONG) Release() override { return --References; }

  STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override;
  STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryGetData(FORMATETC* format) override;
  STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

  std::vector<WString> Paths;
  // Lets a test stand for a data object that has no drop list: GetData then returns this code.
  HRESULT GetDataFailure = S_OK;
  ULONG References = 1;
  // How many blocks GetData rendered.
  unsigned Rendered = 0;
};

#pragma GCC diagnostic pop

}  // namespace host
