// OLE helpers: task memory, BSTRs, number text, GUID text and (missing) activation.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/portable/fault_injection.h"
#include "platform/portable/ole.h"

namespace platform::portable {
namespace {

// Blocks handed out by one allocator. Freeing what it did not hand out (or freeing twice) is
// ignored, where Windows would corrupt its heap.
struct LiveBlocks {
  std::mutex Lock;
  std::set<void*> Blocks;

  void Add(void* block) {
    std::lock_guard guard(Lock);
    Blocks.insert(block);
  }
  bool Remove(void* block) {
    std::lock_guard guard(Lock);
    return Blocks.erase(block) != 0;
  }
  std::size_t Count() {
    std::lock_guard guard(Lock);
    return Blocks.size();
  }
};

LiveBlocks& TaskBlocks() {
  static LiveBlocks blocks;
  return blocks;
}

LiveBlocks& Strings() {
  static LiveBlocks blocks;
  return blocks;
}

// A BSTR's byte length is kept in the 4 bytes before its first character.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

// The value of number text, for VarUI4FromStr.
//
// The forms of the English locale, as Windows reads them: blanks around (no-break space too); a
// sign before or after the number, or parentheses around it, where a negative value other than
// zero overflows; a dollar sign before the digits; decimal digits with ',' between groups and an
// optional fraction and exponent ("1.5", "2e3"); or "&H" with hexadecimal or "&O" with octal
// digits. A fraction is rounded half to even, as Windows rounds ("2.5" is 2, "3.5" is 4). The
// digits are worked on as text, so a long number is neither cut nor rounded twice.
//
// Windows ignores a minus sign before "&H" ("-&H1" is 1); here it counts, so that text meaning a
// negative number never yields a positive one.
HRESULT ParseUnsigned32(const OLECHAR* text, ULONG& value) {
  auto isBlank = [](OLECHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0xA0; };
  auto isDigit = [](OLECHAR c) { return c >= u'0' && c <= u'9'; };
  const OLECHAR* at = text;
  while (isBlank(*at)) ++at;
  bool negative = false;
  bool parenthesised = false;
  if (*at == u'(') {
    parenthesised = negative = true;
    ++at;
  } else if (*at == u'+' || *at == u'-') {
    negative = *at++ == u'-';
  }
  if (*at == u'$') ++at;
  std::uint64_t number = 0;
  bool overflow = false;
  if (*at == u'&' && (at[1] == u'H' || at[1] == u'h' || at[1] == u'O' || at[1] == u'o')) {
    const unsigned base = (at[1] == u'H' || at[1] == u'h') ? 16 : 8;
    at += 2;
    const OLECHAR* digits = at;
    for (;; ++at) {
      unsigned digit;
      if (isDigit(*at)) {
        digit = static_cast<unsigned>(*at - u'0');
      } else if (*at >= u'a' && *at <= u'f') {
        digit = static_cast<unsigned>(*at - u'a' + 10);
      } else if (*at >= u'A' && *at <= u'F') {
        digit = static_cast<unsigned>(*at - u'A' + 10);
      } else {
        break;
      }
      if (digit >= base) break;
      number = number * base + digit;
      if (number > 0xFFFFFFFFu) {
        overflow = true;
        number = 0x100000000u;  // keeps reading the digits without growing
      }
    }
    if (at == digits) return DISP_E_TYPEMISMATCH;
  } else {
    std::string digits;  // significant digits, integer part then fraction
    std::int64_t pointAt = 0;  // digits before the decimal point
    bool sawDigit = false;
    bool inFraction = false;
    for (;; ++at) {
      if (isDigit(*at)) {
        sawDigit = true;
        if (digits.empty() && *at == u'0') {
          if (inFraction) --pointAt;
          continue;
        }
        digits.push_back(static_cast<char>(*at));
        if (!inFraction) ++pointAt;
      } else if (*at == u',' && sawDigit && !inFraction) {
        continue;
      } else if (*at == u'.' && !inFraction) {
        inFraction = true;
      } else {
        break;
      }
    }
    if (!sawDigit) return DISP_E_TYPEMISMATCH;
    if ((*at == u'e' || *at == u'E')) {
      const OLECHAR* exponentStart = at++;
      bool exponentNegative = false;
      if (*at == u'+' || *at == u'-') exponentNegative = *at++ == u'-';
      if (!isDigit(*at)) {
        at = exponentStart;  // not an exponent: the text fails below
      } else {
        std::int64_t exponent = 0;
        for (; isDigit(*at); ++at) exponent = std::min<std::int64_t>(exponent * 10 + (*at - u'0'), 1000000);
        pointAt += exponentNegative ? -exponent : exponent;
      }
    }
    // Integer part: the first pointAt digits (zeros past the end of the digits).
    if (!digits.empty() && pointAt > 10) {
      overflow = true;
    } else if (!digits.empty() && pointAt > 0) {
      for (std::int64_t i = 0; i < pointAt; ++i) {
        number = number * 10 + (i < static_cast<std::int64_t>(digits.size()) ? digits[static_cast<std::size_t>(i)] - '0' : 0);
      }
    }
    // Rounding: the digits after the integer part against one half.
    if (!overflow && !digits.empty()) {
      const std::int64_t first = pointAt;  // index of the first fraction digit
      int firstDigit = 0;
      bool restNonZero = false;
      if (first >= 0) {
        if (first < static_cast<std::int64_t>(digits.size())) {
          firstDigit = digits[static_cast<std::size_t>(first)] - '0';
          for (std::size_t i = static_cast<std::size_t>(first) + 1; i < digits.size(); ++i) {
            restNonZero = restNonZero || digits[i] != '0';
          }
        }
      } else {
        restNonZero = true;  // 0.0...d: below one half
      }
      if (firstDigit > 5 || (firstDigit == 5 && (restNonZero || number % 2 == 1))) ++number;
    }
    if (number > 0xFFFFFFFFu) overflow = true;
  }
  if (parenthesised) {
    if (*at != u')') return DISP_E_TYPEMISMATCH;
    ++at;
  } else if (!negative && (*at == u'+' || *at == u'-')) {
    negative = *at++ == u'-';
  }
  while (isBlank(*at)) ++at;
  if (*at != u'\0') return DISP_E_TYPEMISMATCH;
  if (overflow || (negative && number != 0)) return DISP_E_OVERFLOW;
  value = static_cast<ULONG>(number);
  return S_OK;
}

}  // namespace
}  // namespace platform::portable

using platform::portable::kPrefix;

LPVOID CoTaskMemAlloc(SIZE_T bytes) {
  if (platform::portable::ShouldFail(platform::testing::Call::CoTaskMemAlloc)) return nullptr;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) return nullptr;
  try {
    platform::portable::TaskBlocks().Add(block);
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void CoTaskMemFree(LPVOID memory) {
  if (memory != nullptr && platform::portable::TaskBlocks().Remove(memory)) std::free(memory);
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<OLECHAR>::length(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (platform::portable::ShouldFail(platform::testing::Call::SysAllocStringLen)) return nullptr;
  // The byte length must fit the 32-bit prefix.
  if (length > (std::numeric_limits<std::uint32_t>::max() - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  const std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::calloc(kPrefix + bytes + sizeof(OLECHAR), 1));
  if (block == nullptr) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  const auto byteLength = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &byteLength, kPrefix);
  auto* characters = reinterpret_cast<OLECHAR*>(block + kPrefix);
  if (text != nullptr) std::memcpy(characters, text, bytes);
  try {
    platform::portable::Strings().Add(characters);
  } catch (const std::bad_alloc&) {
    std::free(block);
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  return characters;
}

void SysFreeString(BSTR text) {
  if (text == nullptr || !platform::portable::Strings().Remove(text)) return;
  std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t byteLength;
  std::memcpy(&byteLength, reinterpret_cast<unsigned char*>(text) - kPrefix, kPrefix);
  return byteLength / sizeof(OLECHAR);
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
  constexpr int kLength = 39;  // with the NUL
  if (buffer == nullptr || capacity < kLength) return 0;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  int at = 0;
  auto put = [&](char c) { buffer[at++] = static_cast<OLECHAR>(c); };
  auto hex = [&](std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put(kDigits[(value >> shift) & 0xF]);
  };
  put('{');
  hex(guid.Data1, 8);
  put('-');
  hex(guid.Data2, 4);
  put('-');
  hex(guid.Data3, 4);
  put('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) put('-');
    hex(guid.Data4[i], 2);
  }
  put('}');
  buffer[at] = u'\0';
  return kLength;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = nullptr;
  auto* buffer = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, buffer, 39);
  *text = buffer;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  return REGDB_E_CLASSNOTREG;
}

HRESULT VarUI4FromStr(OLECHAR* text, LCID, ULONG, ULONG* result) {
  if (text == nullptr || result == nullptr) return E_INVALIDARG;
  ULONG value = 0;
  HRESULT status;
  try {
    status = platform::portable::ParseUnsigned32(text, value);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;  // the digits of a long number are held as text
  }
  if (SUCCEEDED(status)) *result = value;
  return status;
}

namespace platform::testing {

std::size_t LiveBStringCount() { return platform::portable::Strings().Count(); }
std::size_t TaskMemBlockCount() { return platform::portable::TaskBlocks().Count(); }

}  // namespace platform::testing
