// Drop lists and storage media.
#include "platform/portable/shell.h"

UINT DragQueryFileW(HDROP, UINT, LPWSTR, UINT) { return 0; }

void ReleaseStgMedium(LPSTGMEDIUM) {}
