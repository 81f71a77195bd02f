// Starting a picked command: the matching paths, the command line, the process, and the message
// box that tells the user of a failure.
#pragma once

#include <span>

#include "handler/command.h"
#include "image/pe_image.h"
#include "platform/win32.h"

// Starts `command` for the files of `files` that it applies to, in their order.
// S_FALSE: it applies to none of them; nothing is built, started or shown.
// S_OK: the process has been started (and is not waited for).
// A failure HRESULT from CreateProcessW's last error (E_FAIL if it set none), or
// HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) for a command line longer than CreateProcessW
// takes, found before it is built whole: the box has been shown before the call returns.
// E_OUTOFMEMORY: memory ran out while collecting the paths or building the command line; nothing
// was started and nothing is shown. Never throws.
HRESULT LaunchCommand(const Command& command, std::span<const SelectedFile> files);

// Starts `commandLine` (read up to its first NUL) as a new process with the caller's environment
// and current folder; closes its handles at once. S_OK, or the HRESULT of the last error (E_FAIL
// when the failed start set none).
// E_OUTOFMEMORY when the writable copy cannot be made. Never throws.
HRESULT StartProcess(WStringView commandLine);

// Shows the system's text for `hr` in a modal error box captioned with DisplayName; when the
// system has no text for it, the box says "Error 0x" and the code in eight hexadecimal digits.
void ShowLaunchError(HRESULT hr);
