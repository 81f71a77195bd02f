// Internal side of platform::testing::FailCall: each substitute call asks here first.
#pragma once

#include <string>

#include "platform/testing.h"

namespace platform::portable {

// True when the test asked this call to fail now; the thread's last error is then set to the
// chosen code and the call must return its failure value without doing anything.
bool ShouldFail(platform::testing::Call call);

void LogRelease(std::string entry);

}  // namespace platform::portable
