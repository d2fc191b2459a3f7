// The preferences save as the settings panel runs it on the UI thread, on the local disk of
// the system's temporary folder: temporary file, write, flush, rename, folder flush. The
// baseline is the same save without the two flushes, so the difference is what crash safety
// costs. Each reports the p50 and p99 of the wall time per save (target: p99 under 16 ms, one
// UI frame). Also the reader and the writer alone on the fresh record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/src/settings/preferences.h"
#include "app/src/settings/preferences_files.h"
#include "base/testing/temp_folder.h"

namespace {

using settings::Preferences;
using settings::PreferencesFiles;

// The system's calls without the flushes.
class NoFlushFiles final : public PreferencesFiles {
 public:
  int create_new(const std::filesystem::path& p) override { return sys().create_new(p); }
  ssize_t write(int fd, const void* d, size_t n) override { return sys().write(fd, d, n); }
  int flush(int) override { return 0; }
  int close(int fd) override { return sys().close(fd); }
  int rename(const std::filesystem::path& a, const std::filesystem::path& b) override { return sys().rename(a, b); }
  int remove(const std::filesystem::path& p) override { return sys().remove(p); }
  int flush_folder(const std::filesystem::path&) override { return 0; }
  base::Result<std::string> temporary_name() override { return sys().temporary_name(); }

 private:
  static PreferencesFiles& sys() { return settings::system_preferences_files(); }
};

void run_saves(benchmark::State& state, PreferencesFiles& files) {
  base::testing::TempFolder home("tovra-bench");
  const auto path = home.path() / "Tovra" / "studio.json";
  Preferences p;
  std::vector<double> ms;
  for (auto _ : state) {
    p.placement.size = p.placement.size > 0.3f ? 0.2f : 0.4f;
    const auto start = std::chrono::steady_clock::now();
    const auto saved = settings::save_preferences_file(p, path, files);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!saved) state.SkipWithError(saved.error().text().c_str());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_SaveWithFlush(benchmark::State& state) { run_saves(state, settings::system_preferences_files()); }
BENCHMARK(BM_SaveWithFlush)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_SaveWithoutFlushBaseline(benchmark::State& state) {
  NoFlushFiles files;
  run_saves(state, files);
}
BENCHMARK(BM_SaveWithoutFlushBaseline)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_ReadFreshRecord(benchmark::State& state) {
  const std::string bytes = settings::serialize_preferences(Preferences{});
  for (auto _ : state) benchmark::DoNotOptimize(settings::parse_preferences(bytes));
}
BENCHMARK(BM_ReadFreshRecord);

void BM_WriteFreshRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(settings::serialize_preferences(Preferences{}));
}
BENCHMARK(BM_WriteFreshRecord);

}  // namespace

BENCHMARK_MAIN();
