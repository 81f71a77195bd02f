/*
 * Reads the substitute's own record of shown message boxes and hands it out as UTF-8 with line
 * ends and trailing spaces trimmed.
 */
#include "tests/handler/message_boxes.h"

#include "platform/testing.h"
#include "platform/text.h"

namespace handlertest {
namespace {

std::string Trimmed(const WString& text) {
  std::string out = platform::ToUtf8(WStringView(text.c_str()));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// Taking and dropping the record empties it, so neither boxes shown before this recorder existed
// nor those left after it show up in a later Take.
BoxRecorder::BoxRecorder() { platform::testing::TakeMessageBoxes(); }

BoxRecorder::~BoxRecorder() { platform::testing::TakeMessageBoxes(); }

std::vector<ShownBox> BoxRecorder::Take() {
  std::vector<ShownBox> boxes;
  for (const auto& box : platform::testing::TakeMessageBoxes()) {
    boxes.push_back({Trimmed(box.Text), Trimmed(box.Caption), box.Type});
  }
  return boxes;
}

}  // namespace handlertest
