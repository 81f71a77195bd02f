/*
 * Builds a CF_HDROP drop list for a context-menu extension from the stored Paths. Each successful
 * GetData renders a fresh block and counts it in Rendered. GetData and QueryGetData accept the
 * same formats through IsDropList. AddRef and Release only count references and never free the
 * object.
 */
#include "host/drop_list_data_object.h"

#include <cstring>

namespace host {
namespace {

// A null FORMATETC is refused. The tymed only has to include TYMED_HGLOBAL among its bits, so a
// caller asking for several media still matches.
bool IsDropList(const FORMATETC* format) {
  return format != nullptr && format->cfFormat == CF_HDROP && (format->tymed & TYMED_HGLOBAL) != 0 &&
         format->dwAspect == DVASPECT_CONTENT;
}

}  // namespace

HGLOBAL DropListDataObject::Render(const std::vector<WString>& paths) {
  // For example, the paths "C:\a" and "b" give 1 + 5 + 2 = 8 characters, so the block is
  // sizeof(DROPFILES) + 16 bytes.
  std::size_t characters = 1;  // the NUL that ends the list
  for (const WString& path : paths) characters += path.size() + 1;
  const SIZE_T bytes = sizeof(DROPFILES) + characters * sizeof(WCHAR);
  // GMEM_ZEROINIT provides every terminating NUL, both after each path and at the end of the list,
  // so the copy loop below writes only path characters.
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (block == nullptr) return nullptr;
  auto* data = static_cast<BYTE*>(GlobalLock(block));
  if (data == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  DROPFILES header{};
  // pFiles is the offset from the start of the block to the first path, which directly follows the
  // header. fWide tells readers the paths are UTF-16.
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::memcpy(data, &header, sizeof(header));
  BYTE* at = data + sizeof(DROPFILES);
  for (const WString& path : paths) {
    std::memcpy(at, path.data(), path.size() * sizeof(WCHAR));
    at += (path.size() + 1) * sizeof(WCHAR);  // zeroed: the NUL is there already
  }
  GlobalUnlock(block);
  return block;
}

STDMETHODIMP DropListDataObject::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) {
    *object = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP DropListDataObject::GetData(FORMATETC* format, STGMEDIUM* medium) {
  if (medium == nullptr) return E_INVALIDARG;
  // The test's failure code is checked before the format, so it is returned even for a valid
  // CF_HDROP request.
  if (FAILED(GetDataFailure)) return GetDataFailure;
  if (!IsDropList(format)) return DV_E_FORMATETC;
  const HGLOBAL block = Render(Paths);
  if (block == nullptr) return E_OUTOFMEMORY;
  // Only blocks that were actually rendered and handed out are counted.
  ++Rendered;
  medium->tymed = TYMED_HGLOBAL;
  medium->hGlobal = block;
  // With no release object, the receiver owns the block and frees it itself.
  medium->pUnkForRelease = nullptr;
  return S_OK;
}

STDMETHODIMP DropListDataObject::QueryGetData(FORMATETC* format) {
  return IsDropList(format) ? S_OK : DV_E_FORMATETC;
}

}  // namespace host
