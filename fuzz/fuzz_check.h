// The fuzz targets' invariant check: a broken invariant aborts with its place and text, so that
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                     \
  do {                                                       \
    if (!(condition)) FuzzFail(__FILE__, __LINE__, #condition); \
  } while (false)

[[noreturn]] inline void FuzzFail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}
