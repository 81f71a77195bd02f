// Internal side of platform::testing::FailCall: each substitute call asks here first.
#pragma once

#include <string>

#include "platform/testing.h"

namespace platform::portable {

// True when the test asked this call to fail now; the thread's last error is then set to the
// chosen code and the call must return its failure value without doing anything.
bool ShouldFail(platform::testing::Call call);

// Records a release call for TakeReleaseLog: "<call>", "<call> <kind>" when `kind` is given,
// with " failed" after it when `failed`. Never throws: under memory exhaustion the entry is lost,
// never the release.
void LogRelease(const char* call, const char* kind = nullptr, bool failed = false) noexcept;

}  // namespace platform::portable
