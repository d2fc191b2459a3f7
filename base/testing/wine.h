// Whether a Windows test program runs under Wine, which lacks parts of the platform: tests that
// need them skip there, saying what is missing, and run on a Windows runner.
#pragma once

#include <gtest/gtest.h>

namespace base::testing {

#ifdef _WIN32
bool under_wine();
#else
inline bool under_wine() { return false; }
#endif

}  // namespace base::testing

// Skips the current test under Wine: `what` names the missing part ("NV12 textures"). The
// empty branch keeps an `else` after the macro from binding to its `if`.
#define TOVRA_SKIP_UNDER_WINE(what)  \
  if (!::base::testing::under_wine()) { \
  } else                             \
    GTEST_SKIP() << "Wine has no " << what << "; this needs a Windows runner"
