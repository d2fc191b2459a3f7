// From the test phone's send of a picture to an application's receipt of it through the
// camera, at each format: the test phone streams W x H at F over loopback to the video worker
// in this process (as in the program), the worker writes each picture into the frame texture,
// `tovra-camera-service` (its own process, with the built plug-in) publishes the camera in a
// private PipeWire server, and a consumer of this process reads the camera in the phone's
// format and rate and reads the frame number each picture carries (the test picture's counter
// cells).
//
// Per format, over TOVRA_BENCH_SECONDS (10 by default) less the first second:
// - delay_p50_ms, delay_p99_ms, delay_max_ms: from a frame's last datagram leaving the phone to
//   the consumer's first buffer showing that picture (targets: p50 at most one frame interval
//   + 10 ms, p99 at most two intervals + 10 ms);
// - delivered_pct: the share of the phone's pictures the consumer saw at least once (target:
//   at least 99 %); repeated_pct: the consumer's buffers that showed a picture already seen.
// - Where the time goes: to_texture (send to the worker's picture in the frame texture, and
//   in_texture_pct, the pictures that got there) and from_texture (from there to the
//   consumer), p50 and p99.
//
// Left out: the phone's own capture and encoding (the clock starts when its frame is sent, as
// a phone's would), and the consumer's use of the buffer. The test phone encodes on this
// machine, so its work competes with the path measured; a real phone's does not.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "app/src/pipeline/pipeline.h"
#include "base/env.h"
#include "base/mutex.h"
#include "base/testing/temp_folder.h"
#include "base/thread.h"
#include "net/src/lib/start_link.h"
#include "net/src/phone/phone_sim.h"
#include "net/src/phone/test_picture.h"
#include "platform/camera-service/camera_service.h"
#include "platform/camera-service/testing/private_pipewire.h"
#include "platform/d3d11/test_support.h"
#include "platform/dnssd/recording_responder.h"
#include "platform/mf/camera_registry.h"
#include "vcam/src/source/activate/camera_activate.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using camera_service::testing::Caps;
using camera_service::testing::ChildProcess;
using camera_service::testing::StreamingConsumer;

// The programs measured: the build's, or those that TOVRA_BENCH_SERVICE and TOVRA_BENCH_PLUGIN
// name (a build of another tree, for figures before and after a change in the same run).
std::string service_path() { return base::env_var("TOVRA_BENCH_SERVICE").value_or(SERVICE_PATH); }
std::string plugin_path() { return base::env_var("TOVRA_BENCH_PLUGIN").value_or(PLUGIN_PATH); }

int seconds() {
  if (auto text = base::env_var("TOVRA_BENCH_SECONDS")) return std::max(3, std::atoi(text->c_str()));
  return 10;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

// The frame number a BGRA picture of the test phone shows: its counter cells read from a
// luma made of the picture's top band; none when the band is not there (the camera's clear
// colour before the phone's first picture).
class CounterReader {
 public:
  std::optional<uint16_t> read(const uint8_t* bgra, uint32_t stride, uint32_t width, uint32_t height) {
    const uint32_t cell = std::max<uint32_t>(2, std::min(width / (phone_sim::kCounterBits + 4), height / 4) & ~1u);
    const uint32_t rows = std::min(height, cell * 3);
    luma_.resize(size_t{width} * height);
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* in = bgra + size_t{y} * stride;
      uint8_t* out = luma_.data() + size_t{y} * width;
      for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>((in[4 * x] + 2 * in[4 * x + 1] + in[4 * x + 2]) / 4);
    }
    // The grey band around the cells: a picture of the phone, not a plain colour.
    const uint8_t band = luma_[size_t{cell / 2} * width + cell / 2];
    if (band < 96 || band > 160) return std::nullopt;
    return phone_sim::read_frame_counter(luma_.data(), width, width, height);
  }

 private:
  std::vector<uint8_t> luma_;
};

// When the worker had each frame's picture in the frame texture, by frame id.
struct Written {
  explicit Written(size_t frames) : at(frames) {}
  base::Mutex mutex;
  std::vector<std::optional<Clock::time_point>> at GUARDED_BY(mutex);
  std::deque<uint32_t> decoding;  // frames handed to the worker, not yet written; its thread only
  uint64_t pictures = 0;          // the worker's pictures counted so far; its thread only
};

// The consumer's first sight of each frame number, and how many buffers it saw.
struct Sightings {
  base::Mutex mutex;
  std::map<uint16_t, Clock::time_point> first GUARDED_BY(mutex);
  size_t buffers GUARDED_BY(mutex) = 0;
  size_t repeats GUARDED_BY(mutex) = 0;
};

void BM_PhoneToApplication(benchmark::State& state) {
  const Caps caps{static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                  static_cast<uint32_t>(state.range(2))};
  for (const char* program : {"pipewire", "pw-cli", "pw-dump"}) {
    if (!camera_service::testing::have_program(program)) return state.SkipWithError("PipeWire missing");
  }
  base::testing::TempFolder folder("tovra-camera-delay-bench");
  base::ScopedEnvVar local("LOCALAPPDATA", (folder.path() / "local").string());
  d3d11::testing::ScopedSharedNamespace shared_namespace;
  const auto registry = mf::camera_registry::registry_folder();
  if (!registry || !mf::camera_registry::write_class_registration(*registry, vcam::kCameraSourceClsid, plugin_path())) {
    return state.SkipWithError("no class registration");
  }
  camera_service::testing::PrivatePipeWire server(folder.path() / "runtime");
  if (!server.start()) return state.SkipWithError("pipewire does not start");
  const int run_seconds = seconds();
  const size_t frames = static_cast<size_t>(run_seconds) * caps.fps;

  for (auto _ : state) {
    net::LinkOptions options;
    options.bind_address = dnssd::Ipv4Address{127, 0, 0, 1};
    options.responder_factory =
        dnssd::RecordingResponder::factory(std::make_shared<dnssd::RecordingResponder::Journal>());
    auto link = net::start_link(std::move(options));
    if (!link) return state.SkipWithError(link.error().chain().c_str());
    phone_sim::PhoneSimOptions phone_options;
    phone_options.pairing = phone_sim::PairingInfo{"127.0.0.1", link->tcp_port, link->token, link->pin};
    phone_options.width = caps.width;
    phone_options.height = caps.height;
    phone_options.fps = caps.fps;
    phone_options.max_frames = frames;
    base::Mutex sent_mutex;
    std::vector<std::optional<Clock::time_point>> sent(frames + 16);
    phone_options.on_frame_sent = [&](uint32_t id) {
      base::MutexLock lock(sent_mutex);
      if (id < sent.size()) sent[id] = Clock::now();
    };

    // The camera service runs on its own, as started by the registration: the worker here
    // registers nothing. Each wait of the worker comes right after what it wrote: the pictures
    // its status counts anew since the last wait were written then, in the order of their
    // frames.
    capture::CaptureShares shares = capture::make_capture_shares(false);
    pipeline::PipelineHooks hooks = pipeline::default_pipeline_hooks();
    auto written = std::make_shared<Written>(frames + 16);
    hooks.wait_event = [inner = hooks.wait_event, written, status = shares.status](
                           base::Receiver<net::LinkEvent>& events, base::Duration timeout, net::LinkEvent& event) {
      const uint64_t pictures = status->get().frames;
      if (pictures > written->pictures) {
        const Clock::time_point now = Clock::now();
        base::MutexLock lock(written->mutex);
        for (; written->pictures < pictures && !written->decoding.empty(); ++written->pictures) {
          const uint32_t id = written->decoding.front();
          written->decoding.pop_front();
          if (id < written->at.size()) written->at[id] = now;
        }
      }
      const auto result = inner(events, timeout, event);
      if (auto* f = std::get_if<net::link_event::Frame>(&event); f && result == pipeline::PipelineHooks::Wait::Event) {
        written->decoding.push_back(f->frame.header.frame_id);
      }
      return result;
    };
    hooks.create_virtual_camera = [](mf::MFVirtualCameraType, mf::MFVirtualCameraLifetime, mf::MFVirtualCameraAccess,
                                     mf::LPCWSTR, mf::LPCWSTR, const mf::GUID*, uint32_t,
                                     mf::IMFVirtualCamera**) { return mf::E_NOTIMPL; };
    auto args = std::make_shared<pipeline::PipelineArgs>(pipeline::PipelineArgs{std::move(*link), false, shares});
    auto worker =
        base::Thread::spawn("tovra-video", [args, hooks] { pipeline::pipeline_thread(std::move(*args), hooks); });
    if (!worker) return state.SkipWithError("cannot start the worker");
    auto service = ChildProcess::spawn({service_path(), "--name", "Tovra", "--source",
                                        com::guid_text(vcam::kCameraSourceClsid).text});
    std::optional<uint32_t> node;
    if (!service || !server.wait_for_nodes(camera_service::kNodeName, 1, 10s) ||
        !(node = server.node_id(camera_service::kNodeName))) {
      shares.stop->store(true);
      return state.SkipWithError("the camera service did not publish its node");
    }

    Sightings sightings;
    CounterReader reader;
    auto consumer = StreamingConsumer::start(*node, caps, [&](const StreamingConsumer::Frame& frame) {
      const std::optional<uint16_t> number = reader.read(frame.data, frame.stride, caps.width, caps.height);
      base::MutexLock lock(sightings.mutex);
      ++sightings.buffers;
      if (!number) return;
      if (!sightings.first.emplace(*number, frame.at).second) ++sightings.repeats;
    });
    if (!consumer || !(*consumer)->wait_for_first_frame(10s)) {
      shares.stop->store(true);
      return state.SkipWithError("the consumer got no frame");
    }
    phone_sim::PhoneSim phone(phone_options);
    auto phone_result = phone.run();
    std::this_thread::sleep_for(500ms);  // the last pictures on their way
    consumer->reset();
    shares.stop->store(true);
    *worker = base::Thread();
    service->stop(SIGTERM, 5s);
    if (!phone_result) return state.SkipWithError(phone_result.error().chain().c_str());

    std::vector<double> delays;
    std::vector<double> to_texture;
    std::vector<double> from_texture;
    size_t counted = 0;
    size_t seen = 0;
    size_t in_texture = 0;
    {
      base::MutexLock sent_lock(sent_mutex);
      base::MutexLock written_lock(written->mutex);
      base::MutexLock lock(sightings.mutex);
      // The first second (the key frame, the decoder's start) is left out, as are the last
      // pictures, which the phone's end may cut short.
      for (size_t id = caps.fps; id + caps.fps / 4 < frames; ++id) {
        if (!sent[id]) continue;
        ++counted;
        const std::optional<Clock::time_point>& drawn = written->at[id];
        if (drawn) {
          ++in_texture;
          to_texture.push_back(std::chrono::duration<double, std::milli>(*drawn - *sent[id]).count());
        }
        auto found = sightings.first.find(static_cast<uint16_t>(id));
        if (found == sightings.first.end()) continue;
        ++seen;
        delays.push_back(std::chrono::duration<double, std::milli>(found->second - *sent[id]).count());
        if (drawn) from_texture.push_back(std::chrono::duration<double, std::milli>(found->second - *drawn).count());
      }
      state.counters["repeated_pct"] =
          sightings.buffers > 0 ? 100.0 * static_cast<double>(sightings.repeats) / static_cast<double>(sightings.buffers)
                                : 0;
    }
    const double interval_ms = 1000.0 / caps.fps;
    state.counters["delay_p50_ms"] = percentile(delays, 0.5);
    state.counters["delay_p99_ms"] = percentile(delays, 0.99);
    state.counters["delay_max_ms"] = percentile(delays, 1.0);
    state.counters["delivered_pct"] = counted > 0 ? 100.0 * static_cast<double>(seen) / static_cast<double>(counted) : 0;
    state.counters["in_texture_pct"] =
        counted > 0 ? 100.0 * static_cast<double>(in_texture) / static_cast<double>(counted) : 0;
    state.counters["to_texture_p50_ms"] = percentile(to_texture, 0.5);
    state.counters["to_texture_p99_ms"] = percentile(to_texture, 0.99);
    state.counters["from_texture_p50_ms"] = percentile(from_texture, 0.5);
    state.counters["from_texture_p99_ms"] = percentile(from_texture, 0.99);
    state.counters["p50_bound_ms"] = interval_ms + 10;
    state.counters["p99_bound_ms"] = 2 * interval_ms + 10;
    state.counters["pictures"] = static_cast<double>(counted);
  }
  server.stop();
}
BENCHMARK(BM_PhoneToApplication)
    ->ArgNames({"w", "h", "fps"})
    ->Args({1920, 1080, 30})
    ->Args({1920, 1080, 60})
    ->Args({1280, 720, 30})
    ->Args({1280, 720, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
