/* Records the command line it was started with: GetCommandLineW() as UTF-16LE, no terminator,
   into the file named by LUMBRISK_RECORD_FILE (replaced). Exit 0 when written, 1 otherwise. */
#include <windows.h>

int main(void) {
  wchar_t target[1024];
  const DWORD length = GetEnvironmentVariableW(L"LUMBRISK_RECORD_FILE", target, 1024);
  if (length == 0 || length >= 1024) return 1;
  const wchar_t* line = GetCommandLineW();
  const DWORD bytes = (DWORD)(lstrlenW(line) * sizeof(wchar_t));
  HANDLE file = CreateFileW(target, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, line, bytes, &written, NULL) && written == bytes;
  CloseHandle(file);
  return ok ? 0 : 1;
}
