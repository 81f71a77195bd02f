// Allocation-failure injection for tests of the portable build: the program's operator new (every
// form) is replaced by one that counts and, when armed, fails the Nth allocation made on the
// arming thread, as a process out of memory would. Frees are counted too, so a test can see that
// an operation gave back every block it took.
#pragma once

#include <cstddef>
#include <cstdint>

namespace faults {

// Fails the `n`th allocation (counted from 1) made on this thread from now on, and only that
// one.
void FailAllocation(std::size_t n);
// Stops failing; true when the armed failure happened.
bool Disarm();

// Blocks allocated through operator new and not yet deleted, on every thread.
std::int64_t LiveAllocations();

}  // namespace faults
