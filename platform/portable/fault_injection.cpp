/*
 * Keeps the failures a test plans and the log of release calls in one process-wide state behind a
 * mutex. FailCall queues a plan, and ShouldFail, asked by each substitute call, consults the first
 * plan for that call. That plan lets the call pass while Skip lasts, then fails it once and is
 * removed. LogRelease appends to the log, which TakeReleaseLog hands over and empties.
 */
#include "platform/portable/fault_injection.h"

#include <mutex>
#include <utility>
#include <vector>

namespace platform::portable {
namespace {

struct PlannedFailure {
  platform::testing::Call Call;
  DWORD Error;
  unsigned Skip;
};

struct FaultState {
  std::mutex Lock;
  std::vector<PlannedFailure> Planned;
  std::vector<std::string> ReleaseLog;
};

FaultState& State() {
  // Built on first use; initialization of a function-local static is thread-safe.
  static FaultState state;
  return state;
}

}  // namespace

bool ShouldFail(platform::testing::Call call) {
  FaultState& state = State();
  std::lock_guard guard(state.Lock);
  for (auto it = state.Planned.begin(); it != state.Planned.end(); ++it) {
    if (it->Call != call) continue;
    // With skip 1, the first matching call passes and brings Skip to 0, and the second call fails.
    if (it->Skip > 0) {
      --it->Skip;
      return false;
    }
    // Copied before erase, which invalidates it.
    const DWORD error = it->Error;
    state.Planned.erase(it);
    SetLastError(error);
    return true;
  }
  return false;
}

void LogRelease(const char* call, const char* kind, bool failed) noexcept {
  // Building the entry or growing the log may throw bad_alloc; swallowing it keeps the noexcept
  // promise.
  try {
    std::string entry(call);
    if (kind != nullptr) entry.append(" ").append(kind);
    if (failed) entry += " failed";
    FaultState& state = State();
    std::lock_guard guard(state.Lock);
    state.ReleaseLog.push_back(std::move(entry));
  } catch (...) {
  }
}

}  // namespace platform::portable

namespace platform::testing {

void FailCall(Call call, DWORD error, unsigned skip) {
  auto& state = platform::portable::State();
  std::lock_guard guard(state.Lock);
  state.Planned.push_back({call, error, skip});
}

void ClearInjectedFailures() {
  auto& state = platform::portable::State();
  std::lock_guard guard(state.Lock);
  state.Planned.clear();
}

std::vector<std::string> TakeReleaseLog() {
  auto& state = platform::portable::State();
  std::lock_guard guard(state.Lock);
  // Takes the log and leaves it empty in one locked step.
  return std::exchange(state.ReleaseLog, {});
}

}  // namespace platform::testing
