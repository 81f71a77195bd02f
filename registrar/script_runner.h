// Running a registry script held in a module's resources (see script_parser.h for the language).
#pragma once

#include "platform/win32.h"
#include "registrar/registrar.h"

// Loads the module at `modulePath` as a data file, widens its resource (`resourceId` of type
// `resourceType`) from the thread's ANSI code page and runs it with the registrar's variables:
// registering when `registering`, else unregistering. A module, resource or conversion that
// fails gives the last error as an HRESULT.
HRESULT RunResourceScript(CRegObject& registrar, LPCWSTR modulePath, UINT resourceId, LPCWSTR resourceType,
                          bool registering);
