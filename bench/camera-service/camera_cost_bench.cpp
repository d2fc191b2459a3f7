// The camera service beside a plain PipeWire camera, at each format, in the same run:
// `tovra-camera-service` with the built plug-in, and the reference producer, GStreamer's
// `videotestsrc is-live=true ! video/x-raw,format=BGRA,... ! pipewiresink mode=provide` published
// as a camera. Each runs as its own process against a private PipeWire server and serves one
// consumer of this process (a stream linked by hand, reading every buffer).
//
// Per format:
// - service_cpu_pct, reference_cpu_pct: the producer process's CPU while it serves the
//   consumer, in % of one core, over TOVRA_BENCH_SECONDS (5 by default); ratio = service /
//   reference (target: at most 1.5). service_fps and reference_fps: the buffers the consumer got.
// - service_first_ms, reference_first_ms: from a consumer's start (its stream made) to its
//   first buffer with data, the median of five consumers, each after the last has gone (so
//   the service loads its plug-in anew, as for an application that opens the camera; the
//   reference is started afresh for each, as its sink serves one consumer only);
//   first_over_ms = service - reference (target: at most 30).
//
// Left out: the PipeWire server's and the consumer's work, and the desktop program's: this
// process rewrites the frame texture with the test pattern at the format's rate, as the
// video worker does for each picture of the phone. The reference draws its own pattern
// (videotestsrc's bars) and copies nothing from elsewhere. Both producers share the machine
// with whatever else runs on it: compare the two columns of one run only.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/testing/temp_folder.h"
#include "platform/camera-service/camera_service.h"
#include "platform/camera-service/testing/private_pipewire.h"
#include "platform/d3d11/test_support.h"
#include "platform/mf/camera_registry.h"
#include "vcam/src/source/activate/camera_activate.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using camera_service::testing::Caps;
using camera_service::testing::ChildProcess;
using camera_service::testing::StreamingConsumer;

constexpr const char* kReferenceNode = "tovra-reference";
constexpr int kFirstFrameTries = 5;

// The programs measured: the build's, or those that TOVRA_BENCH_SERVICE and TOVRA_BENCH_PLUGIN
// name (a build of another tree, for figures before and after a change in the same run).
std::string service_path() { return base::env_var("TOVRA_BENCH_SERVICE").value_or(SERVICE_PATH); }
std::string plugin_path() { return base::env_var("TOVRA_BENCH_PLUGIN").value_or(PLUGIN_PATH); }

int seconds() {
  if (auto text = base::env_var("TOVRA_BENCH_SECONDS")) return std::max(2, std::atoi(text->c_str()));
  return 5;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The desktop program's side: the frame texture, rewritten with the moving test pattern at
// `fps` while this lives.
class PatternWriter {
 public:
  static std::unique_ptr<PatternWriter> start(uint32_t fps) {
    auto gpu = decode::create_device();
    if (!gpu) return nullptr;
    auto transport = vcam::create_frame_transport(*gpu);
    if (!transport || !vcam::write_test_pattern(**transport, 0)) return nullptr;
    return std::unique_ptr<PatternWriter>(new PatternWriter(std::move(*transport), fps));
  }
  ~PatternWriter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  PatternWriter(std::unique_ptr<vcam::FrameTransport> transport, uint32_t fps)
      : transport_(std::move(transport)), thread_([this, fps] {
          auto next = Clock::now();
          for (uint64_t counter = 1; !stop_.load(); ++counter) {
            [[maybe_unused]] auto written = vcam::write_test_pattern(*transport_, counter);
            next += std::chrono::nanoseconds(1'000'000'000 / fps);
            std::this_thread::sleep_until(next);
          }
        }) {}

  std::unique_ptr<vcam::FrameTransport> transport_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The figures of one producer.
struct Figures {
  double cpu_pct = -1;
  double fps = 0;
  double first_ms = -1;
};

// A producer of a node called `node`: started by `start` (once, or for each consumer when
// `fresh`: GStreamer's sink serves no second consumer), ended when dropped.
struct Producer {
  std::string node;
  std::function<std::unique_ptr<ChildProcess>()> start;
  bool fresh = false;
};

base::Result<std::unique_ptr<ChildProcess>> started(const camera_service::testing::PrivatePipeWire& server,
                                                    const Producer& producer) {
  std::unique_ptr<ChildProcess> process = producer.start();
  if (!process || !server.wait_for_nodes(producer.node, 1, 10s)) return base::fail(producer.node + " did not start");
  return process;
}

// Consumers of the producer's node one after the other for the first frame, then one that
// reads for `measured` while the producer's CPU is counted.
base::Result<Figures> measure(const camera_service::testing::PrivatePipeWire& server, const Producer& producer,
                              const Caps& caps, std::chrono::seconds measured) {
  Figures figures;
  std::unique_ptr<ChildProcess> process;
  auto consumer_of_node = [&]() -> base::Result<std::unique_ptr<StreamingConsumer>> {
    if (!process || producer.fresh) {
      process.reset();
      process = TRY(started(server, producer));
    }
    const std::optional<uint32_t> id = server.node_id(producer.node);
    if (!id) return base::fail("no node " + producer.node);
    return StreamingConsumer::start(*id, caps);
  };
  std::vector<double> firsts;
  for (int i = 0; i < kFirstFrameTries; ++i) {
    auto consumer = TRY(consumer_of_node());
    if (!consumer->wait_for_first_frame(10s)) {
      process->wait_for_line_starting("\x01", 1s);
      return base::fail("no first frame from " + producer.node + ": " + process->output());
    }
    firsts.push_back(std::chrono::duration<double, std::milli>(*consumer->first_frame()).count());
    consumer.reset();
    // The service lets its plug-in go once the last consumer has left.
    std::this_thread::sleep_for(500ms);
  }
  figures.first_ms = median(firsts);

  auto consumer = TRY(consumer_of_node());
  if (!consumer->wait_for_first_frame(10s)) return base::fail("no frame from " + producer.node);
  std::this_thread::sleep_for(1s);  // past the start-up
  const auto cpu_start = camera_service::testing::cpu_time(process->pid());
  const size_t frames_start = consumer->frames();
  const auto start = Clock::now();
  std::this_thread::sleep_for(measured);
  const auto cpu_end = camera_service::testing::cpu_time(process->pid());
  const size_t frames_end = consumer->frames();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!cpu_start || !cpu_end) return base::fail(producer.node + "'s producer ended");
  figures.cpu_pct = 100.0 * std::chrono::duration<double>(*cpu_end - *cpu_start).count() / elapsed;
  figures.fps = static_cast<double>(frames_end - frames_start) / elapsed;
  return figures;
}

void BM_ServiceBesideReference(benchmark::State& state) {
  const Caps caps{static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                  static_cast<uint32_t>(state.range(2))};
  for (const char* program : {"pipewire", "pw-cli", "pw-dump", "gst-launch-1.0"}) {
    if (!camera_service::testing::have_program(program)) return state.SkipWithError("PipeWire or GStreamer missing");
  }
  base::testing::TempFolder folder("tovra-camera-cost-bench");
  base::ScopedEnvVar local("LOCALAPPDATA", (folder.path() / "local").string());
  d3d11::testing::ScopedSharedNamespace shared_namespace;
  auto writer = PatternWriter::start(caps.fps);
  if (!writer) return state.SkipWithError("no frame texture");
  const auto registry = mf::camera_registry::registry_folder();
  if (!registry || !mf::camera_registry::write_class_registration(*registry, vcam::kCameraSourceClsid, plugin_path())) {
    return state.SkipWithError("no class registration");
  }
  camera_service::testing::PrivatePipeWire server(folder.path() / "runtime");
  if (!server.start()) return state.SkipWithError("pipewire does not start");

  const Producer service{camera_service::kNodeName, [] {
                           return ChildProcess::spawn({service_path(), "--name", "Tovra", "--source",
                                                       com::guid_text(vcam::kCameraSourceClsid).text});
                         }};
  const Producer reference{
      kReferenceNode,
      [&caps] {
        return ChildProcess::spawn(
            {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
             fmt::format("video/x-raw,format=BGRA,width={},height={},framerate={}/1", caps.width, caps.height,
                         caps.fps),
             "!", "pipewiresink", "mode=provide",
             fmt::format("stream-properties=p,media.class=Video/Source,media.role=Camera,node.name={}",
                         kReferenceNode)});
      },
      true};
  for (auto _ : state) {
    const std::chrono::seconds measured(seconds());
    auto theirs = measure(server, reference, caps, measured);
    auto ours = measure(server, service, caps, measured);
    if (!theirs || !ours) {
      state.SkipWithError((theirs ? ours.error() : theirs.error()).chain().c_str());
      break;
    }
    state.counters["service_cpu_pct"] = ours->cpu_pct;
    state.counters["reference_cpu_pct"] = theirs->cpu_pct;
    state.counters["ratio"] = theirs->cpu_pct > 0 ? ours->cpu_pct / theirs->cpu_pct : 0;
    state.counters["service_fps"] = ours->fps;
    state.counters["reference_fps"] = theirs->fps;
    state.counters["service_first_ms"] = ours->first_ms;
    state.counters["reference_first_ms"] = theirs->first_ms;
    state.counters["first_over_ms"] = ours->first_ms - theirs->first_ms;
  }
  server.stop();
}
BENCHMARK(BM_ServiceBesideReference)
    ->ArgNames({"w", "h", "fps"})
    ->Args({1920, 1080, 30})
    ->Args({1920, 1080, 60})
    ->Args({1280, 720, 30})
    ->Args({1280, 720, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
