// Where an input breaks a rule the code promises, a fuzz target aborts: libFuzzer then keeps the
// input as a crash to reproduce.
#pragma once

#include <cstdlib>

namespace fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzz
