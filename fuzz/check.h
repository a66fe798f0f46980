// What every fuzzing target shares: the way to report a broken property.
#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts, so that the fuzzer keeps the input, when a property of the code under test fails.
#define FUZZ_CHECK(condition)                                                      \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                \
    }                                                                              \
  } while (false)
