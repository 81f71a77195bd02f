// The module that the system's code is linked into: the DLL on Windows, the program on the
// portable target, whose resources are embedded in it (see resources/).
#pragma once

#include "platform/win32.h"

#if defined(_WIN32)
extern "C" IMAGE_DOS_HEADER __ImageBase;
#endif

namespace platform {

#if defined(_WIN32)
// The linker places __ImageBase at the start of the image that holds this code, so it names the
// DLL even when the process loaded it under another base or holds several copies.
inline HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }
#else
HINSTANCE ThisModule();
#endif

}  // namespace platform
