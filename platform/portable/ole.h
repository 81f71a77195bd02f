// OLE helpers: task memory, Automation strings and numbers, GUID text, and object activation
// (which the portable target does not have).
#pragma once

#include "platform/portable/com.h"

LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);

// A BSTR points at its characters; the byte length is stored just before them, and a NUL
// always follows them.
BSTR SysAllocString(const OLECHAR* text);
// `length` characters from `text`, or zeroed ones when `text` is null. Null on failure.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

HRESULT VarUI4FromStr(OLECHAR* text, LCID locale, ULONG flags, ULONG* result);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 39 with the NUL, or 0 when it does not fit.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity);
// The same text in memory from CoTaskMemAlloc, which the caller frees with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);

// No class is registered on the portable target: REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object);
