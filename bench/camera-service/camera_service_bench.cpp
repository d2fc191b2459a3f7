// The camera service at 1920 x 1080 and 60 per second, in this process, against a private
// PipeWire server with one GStreamer consumer linked to its node; the frame texture holds the
// desktop program's test pattern, written from this process.
//
// Counters: from a sample's delivery by the source (its arrival on the feed thread) to its
// buffer queued in PipeWire, p50 and p99 in ms (and the part of it before the copy into the
// buffer starts: the loop's wake-up), beside one plain copy of a 1080p BGRA frame (p50, same
// run); target: the service adds at most one copy's time. The process's CPU (% of
// one core: the plug-in's pump, the feed and PipeWire's loop; not the server or the consumer)
// while the service streams, beside the plug-in's own copy and scale pulled at the same rate
// without PipeWire, plus one plain copy per frame; target: within 1.5 times that.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/mutex.h"
#include "base/testing/temp_folder.h"
#include "platform/camera-service/camera_service.h"
#include "platform/camera-service/testing/private_pipewire.h"
#include "platform/camera-session/camera_session.h"
#include "platform/d3d11/test_support.h"
#include "platform/mf/camera_registry.h"
#include "vcam/src/source/activate/camera_activate.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One plain copy of a 1080p BGRA frame, p50 in ms: between buffers taken in turn from a set
// larger than the caches, as a new sample and a buffer of the stream are.
double plain_copy_ms() {
  constexpr size_t kFrame = size_t{1920} * 1080 * 4;
  constexpr int kSet = 6;
  std::vector<std::vector<uint8_t>> from(kSet, std::vector<uint8_t>(kFrame, 0x5A));
  std::vector<std::vector<uint8_t>> to(kSet, std::vector<uint8_t>(kFrame, 0));
  std::vector<double> took;
  for (int i = 0; i < 120; ++i) {
    const auto start = Clock::now();
    std::memcpy(to[i % kSet].data(), from[(i + 1) % kSet].data(), kFrame);
    benchmark::DoNotOptimize(to[i % kSet].data());
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return percentile(took, 0.5);
}

// The plug-in alone: samples pulled at 1080p60 for `seconds`; the process's CPU in % of a core.
double plugin_alone_cpu(const com::CLSID& clsid, double seconds) {
  auto camera = camera_session::find_class(clsid);
  if (!camera) return -1;
  auto plugin = camera_session::Plugin::load(camera->plugin);
  if (!plugin) return -1;
  double cpu = -1;
  {
    auto session = camera_session::Session::open(**plugin, clsid);
    if (!session) return -1;
    auto formats = (*session)->formats();
    size_t index = 0;
    for (size_t i = 0; formats && i < formats->size(); ++i) {
      if ((*formats)[i].width == 1920 && (*formats)[i].numerator == 60) index = i;
    }
    if (!(*session)->start(index)) return -1;
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
      if (!(*session)->next_sample(std::nullopt)) return -1;
    }
    cpu = 100.0 * (cpu_seconds() - cpu_start) / std::chrono::duration<double>(Clock::now() - start).count();
    [[maybe_unused]] auto done = (*session)->shutdown();
  }
  (*plugin)->wait_until_unloadable(5s);
  return cpu;
}

void BM_ServiceAt1080p60(benchmark::State& state) {
  for (const char* program : {"pipewire", "pw-link", "gst-launch-1.0"}) {
    if (!camera_service::testing::have_program(program)) return state.SkipWithError("PipeWire or GStreamer missing");
  }
  base::testing::TempFolder folder("tovra-camera-service-bench");
  base::ScopedEnvVar local("LOCALAPPDATA", (folder.path() / "local").string());
  d3d11::testing::ScopedSharedNamespace shared_namespace;
  auto gpu = decode::create_device();
  if (!gpu) return state.SkipWithError("no device");
  auto transport = vcam::create_frame_transport(*gpu);
  if (!transport || !vcam::write_test_pattern(**transport, 7)) return state.SkipWithError("no frame texture");
  const auto registry = mf::camera_registry::registry_folder();
  if (!registry || !mf::camera_registry::write_class_registration(*registry, vcam::kCameraSourceClsid, PLUGIN_PATH)) {
    return state.SkipWithError("no class registration");
  }
  camera_service::testing::PrivatePipeWire server(folder.path() / "runtime");
  if (!server.start()) return state.SkipWithError("pipewire does not start");

  base::Mutex mutex;
  std::vector<double> latencies;
  std::vector<double> waits;  // delivery to the start of the copy
  bool measuring = false;
  camera_service::Options options;
  options.name = "Tovra";
  options.source = vcam::kCameraSourceClsid;
  options.lock_path = (folder.path() / "camera.lock").string();
  options.on_queued = [&](Clock::time_point delivered, Clock::time_point copying, Clock::time_point queued) {
    base::MutexLock lock(mutex);
    if (!measuring) return;
    latencies.push_back(std::chrono::duration<double, std::milli>(queued - delivered).count());
    waits.push_back(std::chrono::duration<double, std::milli>(copying - delivered).count());
  };
  std::thread service([&] { [[maybe_unused]] auto ran = camera_service::run(options); });

  double service_cpu = 0;
  for (auto _ : state) {
    auto consumer = camera_service::testing::start_consumer("bench", {1920, 1080, 60});
    if (!consumer || !server.link(camera_service::kNodeName, "bench", 10s) ||
        !consumer->wait_for_line_starting("/GstPipeline", 10s)) {
      state.SkipWithError("no consumer");
      break;
    }
    std::this_thread::sleep_for(500ms);  // past the plug-in's load and warm-up
    {
      base::MutexLock lock(mutex);
      measuring = true;
    }
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    camera_service::testing::buffers_seen(*consumer, 3000ms);
    service_cpu = 100.0 * (cpu_seconds() - cpu_start) / std::chrono::duration<double>(Clock::now() - start).count();
    {
      base::MutexLock lock(mutex);
      measuring = false;
    }
    consumer->stop(SIGINT, 5s);
  }
  camera_service::stop();
  service.join();
  server.stop();

  const double copy_ms = plain_copy_ms();
  const double plugin_cpu = plugin_alone_cpu(vcam::kCameraSourceClsid, 3.0);
  state.counters["queued_p50_ms"] = percentile(latencies, 0.50);
  state.counters["queued_p99_ms"] = percentile(latencies, 0.99);
  state.counters["wake_p50_ms"] = percentile(waits, 0.50);
  state.counters["wake_p99_ms"] = percentile(waits, 0.99);
  state.counters["copy_p50_ms"] = copy_ms;
  state.counters["service_cpu_pct"] = service_cpu;
  state.counters["plugin_cpu_pct"] = plugin_cpu;
  // The bound: 1.5 x (the plug-in alone + one plain copy per frame).
  state.counters["bound_cpu_pct"] = 1.5 * (plugin_cpu + copy_ms * 60 / 10);
  state.counters["frames"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_ServiceAt1080p60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
