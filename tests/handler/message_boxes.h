// The message boxes that the code under test shows, on both targets: the substitute records them
// itself; under Wine the program's own import of MessageBoxW is pointed at a recorder, so a box
// neither needs a display nor waits for a click, and the test sees what it would have said.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace handlertest {

struct ShownBox {
  std::string Text;  // UTF-8, line ends and trailing spaces trimmed
  std::string Caption;
  UINT Type;
};

// Records the boxes shown while it lives.
class BoxRecorder {
public:
  BoxRecorder();
  ~BoxRecorder();
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;

  // The boxes shown since the last take, in order.
  std::vector<ShownBox> Take();
};

}  // namespace handlertest
