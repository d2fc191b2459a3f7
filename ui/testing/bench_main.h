// The main of a benchmark program that uses the test application: runs the benchmarks, then
// shuts the application down while main still runs, before Qt's own globals go.
// Header-only, so that the test support itself needs no benchmark library.
#pragma once

#include <benchmark/benchmark.h>

#include "ui/testing/test_app.h"

namespace ui::testing {

inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shut_down_app();
  return 0;
}

}  // namespace ui::testing
