// UTF-16 text, the system's text on both targets, and its conversion to and from UTF-8 for
// the edges that speak UTF-8 (the host's arguments and output, the POSIX file system).
#pragma once

#include <string>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/portable/types.h"
#endif

using WString = std::basic_string<WCHAR>;
using WStringView = std::basic_string_view<WCHAR>;

namespace platform {

// Unpaired surrogates and malformed UTF-8 become U+FFFD; neither conversion fails.
std::string ToUtf8(WStringView text);
WString FromUtf8(std::string_view text);

}  // namespace platform
