// COM for the portable target: GUIDs, IUnknown, and the interfaces through which a shell drives a
// context-menu handler and obtains it from a class factory. Layouts and values are Windows'; the
// calling convention is the platform's only one.
#pragma once

#include <cstring>

#include "platform/portable/types.h"
#include "platform/portable/registry.h"

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
// Both calling-convention macros expand to nothing. STDMETHODIMP is therefore just HRESULT, and
// STDAPI declares an extern "C" function that returns HRESULT, so exported entry points keep
// unmangled names.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE

using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using LPARAM = LONG_PTR;
using WPARAM = UINT_PTR;
using LRESULT = LONG_PTR;
using HWND = struct HWND__*;
using HMENU = struct HMENU__*;
using HINSTANCE = struct HINSTANCE__*;
using HMODULE = HINSTANCE;
using HGLOBAL = HANDLE;
using HDROP = struct HDROP__*;
using LCID = DWORD;
using SCODE = LONG;
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

// Sixteen bytes with no padding: 4, 2, 2 and 8 bytes, each field at its natural alignment.
// IsEqualGUID relies on this when it compares raw bytes.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

// Since the struct has no padding bytes, memcmp over sizeof(GUID) is exact equality. IID and CLSID
// are aliases of GUID, so all three tests are the same test.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
// Lets identifiers be compared with ==, as in riid == IID_IUnknown.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

// The top bit of each value is the severity bit, which marks a failure. The cast stores the
// unsigned literal in an HRESULT.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064u);

// Its destructor is protected and non-virtual, so no object can be deleted through an interface
// pointer; lifetime is managed through AddRef and Release alone.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// CreateInstance takes the outer IUnknown for aggregation, which a factory that does not aggregate
// answers with CLASS_E_NOAGGREGATION. LockServer(TRUE) keeps the server loaded until a matching
// LockServer(FALSE).
struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

protected:
  ~IClassFactory() = default;
};

// Data transfer, as far as a drop list needs it.
using CLIPFORMAT = WORD;
// CF_HDROP requests the list of files. TYMED_HGLOBAL says the medium carries it in hGlobal, and
// TYMED_NULL says the medium carries nothing.
inline constexpr CLIPFORMAT CF_HDROP = 15;
inline constexpr DWORD DVASPECT_CONTENT = 1;
inline constexpr DWORD TYMED_NULL = 0;
inline constexpr DWORD TYMED_HGLOBAL = 1;

// Declared only, so ptd can be held and passed but not read through.
struct DVTARGETDEVICE;
struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
using LPFORMATETC = FORMATETC*;

// tymed says which union member is valid. When pUnkForRelease is set, releasing the medium means
// releasing that object instead of freeing the memory.
struct STGMEDIUM {
  DWORD tymed;
  union {
    HGLOBAL hGlobal;
    void* pstg;  // the other media are never used here
  };
  IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;

// Declared only, so pointers to them can fill the IDataObject slots without their definitions.
struct IEnumFORMATETC;
struct IAdviseSink;
struct IEnumSTATDATA;

// Every slot is declared in Windows' order, so the virtual table lines up with a real data object
// even though a drop list calls only a few of these methods.
struct IDataObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** enumerator) = 0;
  virtual HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink,
                                            DWORD* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE DUnadvise(DWORD connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** enumerator) = 0;

protected:
  ~IDataObject() = default;
};
using LPDATAOBJECT = IDataObject*;

// The shell's context-menu extension interfaces.
struct ITEMIDLIST;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = LPCITEMIDLIST;

// The shell calls Initialize before QueryContextMenu. It hands over the selected items as an
// IDataObject, and programKey is an HKEY from the registry header.
struct IShellExtInit : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data,
                                               HKEY programKey) = 0;

protected:
  ~IShellExtInit() = default;
};

// Values for QueryContextMenu's flags; CMF_DEFAULTONLY asks only for the default item.
inline constexpr UINT CMF_NORMAL = 0;
inline constexpr UINT CMF_DEFAULTONLY = 1;
// GetCommandString types. Each W form is its A form plus GCS_UNICODE: GCS_HELPTEXTW is 1 + 4 = 5.
// In that case name points at a wide buffer despite its CHAR* type.
inline constexpr UINT GCS_VERBA = 0;
inline constexpr UINT GCS_HELPTEXTA = 1;
inline constexpr UINT GCS_VALIDATEA = 2;
inline constexpr UINT GCS_UNICODE = 4;
inline constexpr UINT GCS_VERBW = 4;
inline constexpr UINT GCS_HELPTEXTW = 5;
inline constexpr UINT GCS_VALIDATEW = 6;

// cbSize carries the structure's size, so a handler can tell this form from longer ones. lpVerb
// holds either a verb string or a command offset in its low 16 bits, and IS_INTRESOURCE tells the
// two apart.
struct CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  DWORD dwHotKey;
  HANDLE hIcon;
};
using LPCMINVOKECOMMANDINFO = CMINVOKECOMMANDINFO*;

// QueryContextMenu adds items with ids from idCmdFirst to idCmdLast. InvokeCommand and
// GetCommandString then name an item by its offset from idCmdFirst.
struct IContextMenu : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst,
                                                     UINT idCmdLast, UINT flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR idCmd, UINT type, UINT* reserved,
                                                     CHAR* name, UINT cchMax) = 0;

protected:
  ~IContextMenu() = default;
};

// HRESULT helpers of the SDK.
#define MAKE_HRESULT(severity, facility, code)                                           \
  static_cast<HRESULT>((static_cast<ULONG>(severity) << 31) |                            \
                       (static_cast<ULONG>(facility) << 16) | static_cast<ULONG>(code))
// HRESULT_CODE keeps the low 16 bits: MAKE_HRESULT(1, 7, 5) is 0x80070005, and HRESULT_CODE of it
// is 5.
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// MAKEINTRESOURCEW turns a 16-bit id into a pointer. IS_INTRESOURCE is true exactly when the
// pointer's value is below 0x10000: id 42 passes, and a string at 0x10000 or above does not.
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

// Interface and class identifiers, with Windows' values.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The values are Windows', so identifiers match across targets; IsEqualGUID compares them byte for
// byte.
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IGlobalInterfaceTable = {0x00000146, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// A class id for CoCreateInstance; the identifiers above it are interface ids for QueryInterface.
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = {0x00000323, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Activation contexts of CoCreateInstance.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
// These are bit flags that combine with |: 0x1 | 0x4 = 0x5 accepts an in-process or a local
// server.
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

// Registers an interface under a DWORD cookie. Other threads get it back with
// GetInterfaceFromGlobal until RevokeInterfaceFromGlobal drops it.
struct IGlobalInterfaceTable : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* object, REFIID riid, DWORD* cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** object) = 0;

protected:
  ~IGlobalInterfaceTable() = default;
};
