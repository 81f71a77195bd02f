// The class identifier of the handler, the one GUID that the class table, the registry script's
// variables and the approved-extension value all use.
#pragma once

#include "platform/win32.h"

// {6F1D3A52-8C47-4E9B-A2D5-3B7E0C91F4A8}
inline constexpr CLSID CLSID_Quillet = {
    0x6F1D3A52, 0x8C47, 0x4E9B, {0xA2, 0xD5, 0x3B, 0x7E, 0x0C, 0x91, 0xF4, 0xA8}};
