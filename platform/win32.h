// The one header through which the system's code reaches the Win32 API.
//
// On Windows it is the real SDK. Everywhere else it is our own substitute (platform/portable),
// which offers the same names with the behaviour that the system relies on, so that the same
// source builds and is tested on both targets.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shlobj.h>
#define LUMBRISK_PORTABLE 0
// A UTF-16 string literal of the platform's wide character type.
#define WSTR(s) L##s
#else
#include "platform/portable/types.h"
#include "platform/portable/files.h"
#include "platform/portable/registry.h"
#include "platform/portable/strings.h"
#include "platform/portable/com.h"
#include "platform/portable/modules.h"
#include "platform/portable/process.h"
#include "platform/portable/messages.h"
#include "platform/portable/memory.h"
#include "platform/portable/shell.h"
#include "platform/portable/menus.h"
#include "platform/portable/conversion.h"
#include "platform/portable/sync.h"
#include "platform/portable/ole.h"
#include "platform/portable/system_info.h"
#define LUMBRISK_PORTABLE 1
#define WSTR(s) u##s
#endif

#include "platform/text.h"
