// The replaced operator new and delete. Memory comes from malloc (aligned_alloc for the aligned
// forms) and goes back to free, so AddressSanitizer, which intercepts those, still sees every
// block: its own operator new is shadowed by these definitions, and the program links and runs
// under the asan preset.
#include "tests/faults/allocation_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

namespace faults {
namespace {

thread_local std::size_t Countdown = 0;  // allocations left before the failing one; 0: disarmed
thread_local bool Failed = false;
std::atomic<std::int64_t> Live{0};

// True when this allocation is the one to fail.
bool FailsNow() {
  if (Countdown == 0) return false;
  if (--Countdown > 0) return false;
  Failed = true;
  return true;
}

void* Allocate(std::size_t size, std::size_t alignment) {
  if (FailsNow()) return nullptr;
  if (size == 0) size = 1;
  void* block = nullptr;
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    block = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    block = std::aligned_alloc(alignment, rounded);
  }
  if (block != nullptr) Live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = Allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  Live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void FailAllocation(std::size_t n) {
  Countdown = n;
  Failed = false;
}

bool Disarm() {
  Countdown = 0;
  return std::exchange(Failed, false);
}

std::int64_t LiveAllocations() { return Live.load(); }

}  // namespace faults

using faults::Allocate;
using faults::AllocateOrThrow;
using faults::Free;

constexpr std::size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete(void* block, std::align_val_t) noexcept { Free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { Free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { Free(block); }
