// Windows' case-insensitive comparison of names, as the registry and the environment use it:
// each UTF-16 code unit is upcased on its own and the results are compared as numbers.
#pragma once

#include "platform/text.h"

namespace platform::portable {

// Windows' upcase table: the simple uppercase mapping of Unicode, kept only where it goes both
// ways (the uppercase letter lowercases back to the same letter). So 'ı', 'ſ', 'µ' and 'ς' stay
// as they are, while the Greek letters with iota subscript map to their titlecase forms.
WCHAR Upcase(WCHAR c);

// <0, 0 or >0, comparing the upcased code units (a prefix sorts first).
int CompareNoCase(WStringView a, WStringView b);
inline bool EqualNoCase(WStringView a, WStringView b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

}  // namespace platform::portable
