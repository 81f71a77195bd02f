// System message texts and message boxes of the substitute.
#include "platform/portable/messages.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/portable/fault_injection.h"
#include "platform/portable/win32_call.h"
#include "platform/testing.h"

namespace platform::portable {
namespace {

using platform::testing::Call;

// Windows' English texts, each with the line end that Windows gives it.
struct SystemText {
  // Code is matched against a Win32 code or, for E_FAIL, against a full HRESULT.
  DWORD Code;
  const char16_t* Text;
};
constexpr SystemText kSystemTexts[] = {
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {5, u"Access is denied.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {193, u"%1 is not a valid Win32 application.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {740, u"The requested operation requires elevation.\r\n"},
    {1155, u"No application is associated with the specified file for this operation.\r\n"},
    {1392, u"The file or directory is corrupted and unreadable.\r\n"},
    // E_FAIL, which a failed start that set no last error gives.
    {0x80004005u, u"Unspecified error\r\n"},
};

constexpr DWORD kFacilityWin32 = 7;

// 0x80070005 has the high word 0x8007, so it becomes 5 and finds "Access is denied.". 0x80004005
// has facility 0, so it is looked up whole.
const char16_t* FindText(DWORD id) {
  // An HRESULT of FACILITY_WIN32 carries the Win32 code in its low word; Windows finds the same
  // text for both.
  if ((id & 0xFFFF0000u) == (0x80000000u | (kFacilityWin32 << 16))) id &= 0xFFFFu;
  for (const SystemText& entry : kSystemTexts) {
    if (entry.Code == id) return entry.Text;
  }
  return nullptr;
}

// Boxes collects every box for tests, and Sink replaces the write to standard error when it is
// set.
struct MessageState {
  std::mutex Lock;
  std::vector<platform::testing::MessageBoxRecord> Boxes;
  std::function<void(std::string_view, std::string_view)> Sink;
};

MessageState& Messages() {
  static MessageState state;
  return state;
}

}  // namespace
}  // namespace platform::portable

using namespace platform::portable;

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                     LPWSTR buffer, DWORD size, va_list* arguments) {
  // An injected failure returns 0 before any check.
  if (ShouldFail(Call::FormatMessageW)) return 0;
  return platform::portable::Win32Call<DWORD>(0, [&]() -> DWORD {
    constexpr DWORD kSupported = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // Any flag outside the two supported ones, such as FORMAT_MESSAGE_ALLOCATE_BUFFER, is refused,
    // and so is a source, a language or a missing buffer.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~kSupported) != 0 ||
        source != nullptr || languageId != 0 || buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const char16_t* found = FindText(messageId);
    if (found == nullptr) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return 0;
    }
    WStringView text(found);
    WString expanded;
    if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && text.find(u'%') != WStringView::npos) {
      // Windows would read each insert from the arguments; without any it reads whatever lies
      // there. The substitute refuses rather than model that.
      if (arguments == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      // Inserts %1 to %9, each a wide string (the default "!s!" format of FormatMessageW).
      for (std::size_t i = 0; i < text.size(); ++i) {
        // Only %1 to %9 are expanded. Any other '%', such as in "%0" or "%%", is copied as it
        // stands.
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'9') {
          const int position = text[i + 1] - u'0';
          va_list walk;
          // Each insert walks a fresh copy of the arguments from the start, so %2 reads two
          // pointers and keeps the second, and *arguments itself is left unchanged.
          va_copy(walk, *arguments);
          const WCHAR* insert = nullptr;
          for (int k = 0; k < position; ++k) insert = va_arg(walk, const WCHAR*);
          va_end(walk);
          expanded += insert ? WStringView(insert) : WStringView(u"(null)");
          ++i;
        } else {
          expanded.push_back(text[i]);
        }
      }
      text = expanded;
    }
    // `size` counts WCHARs including the terminator, so a 17-character text needs a size of at
    // least 18.
    if (text.size() >= size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = u'\0';
    return static_cast<DWORD>(text.size());
  });
}

int MessageBoxW(HWND /*owner*/, LPCWSTR text, LPCWSTR caption, UINT type) {
  return platform::portable::Win32Call<int>(0, [&]() -> int {
    // A null text is shown as empty.
    WString shownText = text ? WString(text) : WString();
    // Windows captions a box without one "Error".
    WString shownCaption = caption ? WString(caption) : WString(u"Error");
    // The sink is copied under the lock and called after it is released, so a sink may itself show
    // a box or replace the sink.
    std::function<void(std::string_view, std::string_view)> sink;
    {
      MessageState& state = Messages();
      std::lock_guard guard(state.Lock);
      state.Boxes.push_back({shownText, shownCaption, type});
      sink = state.Sink;
    }
    const std::string captionUtf8 = platform::ToUtf8(shownCaption);
    const std::string textUtf8 = platform::ToUtf8(shownText);
    if (sink) {
      sink(captionUtf8, textUtf8);
    } else {
      std::fprintf(stderr, "%s: %s\n", captionUtf8.c_str(), textUtf8.c_str());
    }
    // There is nothing to click, so every box answers IDOK, whatever buttons `type` asks for.
    return IDOK;
  });
}

void platform::SetMessageBoxSink(
    std::function<void(std::string_view caption, std::string_view text)> sink) {
  MessageState& state = Messages();
  std::lock_guard guard(state.Lock);
  state.Sink = std::move(sink);
}

// Hands back the recorded boxes and leaves the list empty for the next test.
std::vector<platform::testing::MessageBoxRecord> platform::testing::TakeMessageBoxes() {
  MessageState& state = Messages();
  std::lock_guard guard(state.Lock);
  return std::exchange(state.Boxes, {});
}
