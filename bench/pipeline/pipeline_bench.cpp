// The video worker under the test phone streaming 1920x1080 at 60 fps over loopback for 30
// seconds (TOVRA_BENCH_SECONDS changes that): the time from a frame's last datagram leaving
// the phone to its picture being in the shared frame texture (median and 99th percentile),
// and the CPU time the worker's threads (the worker and the decoder's slice threads) spend per
// picture. The same run then times the floor for the same frames: bare libavcodec decode, the
// NV12 conversion into a decoder surface and one write_frame. Targets: median under one frame
// interval (16.7 ms), worker median / floor median under 1.3, no lost pictures.
//
// "first_picture_ms" is the start-up: from the first key frame's last datagram to its picture
// in the texture (target: under 100 ms). As in the program, where the worker starts with it
// and a phone connects later, the phone starts once the worker waits for its first event; the
// worker's own start is not in the figure. The first second (the key frame, decoder creation)
// is left out of the other figures; the CPU
// time covers the pictures from then to nine tenths of the run. The latency
// includes the link (decryption, reassembly) and the event hand-off; the floor includes none.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "app/src/pipeline/pipeline.h"
#include "base/env.h"
#include "base/mutex.h"
#include "base/testing/temp_folder.h"
#include "base/thread.h"
#include "decode/src/gpu/gpu.h"
#include "net/src/lib/start_link.h"
#include "net/src/phone/phone_sim.h"
#include "platform/d3d11/stand_in.h"
#include "platform/dnssd/recording_responder.h"
#include "platform/mf/camera_registry.h"
#include "platform/mf/nv12_writer.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 60;
constexpr uint32_t kWarmupFrames = kFps;
constexpr size_t kFloorFrames = 600;

int seconds() {
  if (auto text = base::env_var("TOVRA_BENCH_SECONDS")) return std::max(3, std::atoi(text->c_str()));
  return 30;
}

// CPU seconds of this process's threads called `name` (threads inherit the name of the
// thread that starts them, so the decoder's slice threads count with the worker).
double cpu_seconds_of_threads(const std::string& name) {
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) {
        stime = std::stod(field);
        break;
      }
    }
    total += (utime + stime) * tick;
  }
  return total;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[index];
}

// What the phone and the worker record, by frame id.
struct Timeline {
  explicit Timeline(size_t frames) : sent(frames), done(frames) {}
  base::Mutex mutex;
  std::vector<std::optional<Steady::time_point>> sent GUARDED_BY(mutex);
  std::vector<std::optional<Steady::time_point>> done GUARDED_BY(mutex);
  std::vector<net::EncodedFrame> copies;                // worker thread only
  std::optional<uint32_t> handling;                     // worker thread only
  uint64_t handled = 0;                                 // worker thread only
  double cpu_start = 0;                                 // worker thread only
  double network_cpu_start = 0;
  std::atomic<double> cpu_used{0};
  std::atomic<double> network_cpu_used{0};
  std::atomic<uint64_t> measured{0};
  std::atomic<bool> worker_waiting{false};
};

// The floor for `frames`: decode, conversion and one write_frame per picture, in ms.
base::Result<std::vector<double>> floor_times(const std::vector<net::EncodedFrame>& frames) {
  decode::GpuDevice gpu = TRY(decode::create_device());
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  desc.Width = kWidth;
  desc.Height = kHeight;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = d3d11::DXGI_FORMAT_NV12;
  desc.SampleDesc.Count = 1;
  desc.Usage = d3d11::D3D11_USAGE_DEFAULT;
  desc.BindFlags = d3d11::D3D11_BIND_DECODER;
  decode::DecodedFrame picture;
  if (d3d11::failed(gpu.device->CreateTexture2D(&desc, nullptr, picture.texture.GetAddressOf()))) {
    return base::fail("cannot create the NV12 surface");
  }
  d3d11::D3D11_MAPPED_SUBRESOURCE surface{};
  if (d3d11::failed(d3d11::stand_in::decoder_surface(picture.texture.Get(), 0, &surface))) {
    return base::fail("cannot reach the NV12 surface");
  }
  auto* base_pointer = static_cast<uint8_t*>(surface.pData);
  const mf_impl::Nv12Planes planes{base_pointer, surface.RowPitch,
                                   base_pointer + size_t{surface.RowPitch} * kHeight, surface.RowPitch};
  std::unique_ptr<decode::VideoProcessor> processor =
      TRY(decode::VideoProcessor::create(gpu, kWidth, kHeight, vcam::kFrameWidth, vcam::kFrameHeight, kFps));
  std::unique_ptr<vcam::FrameTransport> transport = TRY(vcam::create_frame_transport(gpu));

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  if (avcodec_open2(context, codec, nullptr) < 0) return base::fail("cannot open the H.264 decoder");
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  mf_impl::Nv12Writer writer;
  std::vector<double> times;
  for (const net::EncodedFrame& encoded : frames) {
    const auto start = Steady::now();
    av_new_packet(packet, static_cast<int>(encoded.data.size()));
    std::copy(encoded.data.begin(), encoded.data.end(), packet->data);
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(context, frame) == 0) {
      writer.write(*frame, planes);
      av_frame_unref(frame);
      if (auto written = vcam::write_frame(*transport, *processor, picture, decode::Mirror::Off); !written) {
        return base::fail(written.error());
      }
    }
    times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return times;
}

void BM_WorkerAgainstTheTestPhone1080p60(benchmark::State& state) {
  base::testing::TempFolder folder("tovra-pipeline-bench");
  base::ScopedEnvVar app_data("LOCALAPPDATA", folder.path().string());
  base::ScopedEnvVar shared_namespace(std::string(d3d11::stand_in::kNamespaceVariable),
                                      "pipeline-bench-" + std::to_string(getpid()));
  const int run_seconds = seconds();
  const size_t frames = static_cast<size_t>(run_seconds) * kFps;

  for (auto _ : state) {
    net::LinkOptions options;
    options.bind_address = dnssd::Ipv4Address{127, 0, 0, 1};
    options.responder_factory =
        dnssd::RecordingResponder::factory(std::make_shared<dnssd::RecordingResponder::Journal>());
    auto link = net::start_link(std::move(options));
    if (!link) return state.SkipWithError(link.error().chain().c_str());
    phone_sim::PhoneSimOptions phone_options;
    phone_options.pairing = phone_sim::PairingInfo{"127.0.0.1", link->tcp_port, link->token, link->pin};
    phone_options.width = kWidth;
    phone_options.height = kHeight;
    phone_options.fps = kFps;
    phone_options.max_frames = frames;

    auto timeline = std::make_shared<Timeline>(frames + 16);
    capture::CaptureShares shares = capture::make_capture_shares(false);
    pipeline::PipelineHooks hooks = pipeline::default_pipeline_hooks();
    // The next wait of the worker comes right after the previous frame's picture is in the
    // texture: that is when the frame is done.
    hooks.wait_event = [inner = hooks.wait_event, timeline, frames, status = shares.status](
                           base::Receiver<net::LinkEvent>& events, base::Duration timeout, net::LinkEvent& event) {
      Timeline& t = *timeline;
      t.worker_waiting = true;
      if (t.handling) {
        const auto now = Steady::now();
        {
          base::MutexLock lock(t.mutex);
          if (*t.handling < t.done.size()) t.done[*t.handling] = now;
        }
        ++t.handled;
        if (t.handled == kWarmupFrames) {
          t.cpu_start = cpu_seconds_of_threads("tovra-video");
          t.network_cpu_start = cpu_seconds_of_threads("tovra-network");
          t.measured = status->get().frames;
        } else if (t.handled == frames * 9 / 10) {
          t.cpu_used = cpu_seconds_of_threads("tovra-video") - t.cpu_start;
          t.network_cpu_used = cpu_seconds_of_threads("tovra-network") - t.network_cpu_start;
          t.measured = status->get().frames - t.measured;
        }
        t.handling.reset();
      }
      auto result = inner(events, timeout, event);
      if (auto* f = std::get_if<net::link_event::Frame>(&event); f && result == pipeline::PipelineHooks::Wait::Event) {
        t.handling = f->frame.header.frame_id;
        if (t.copies.size() < kFloorFrames) t.copies.push_back(f->frame);
      }
      return result;
    };
    phone_options.on_frame_sent = [timeline](uint32_t id) {
      base::MutexLock lock(timeline->mutex);
      if (id < timeline->sent.size()) timeline->sent[id] = Steady::now();
    };

    auto args = std::make_shared<pipeline::PipelineArgs>(pipeline::PipelineArgs{std::move(*link), false, shares});
    auto worker =
        base::Thread::spawn("tovra-video", [args, hooks] { pipeline::pipeline_thread(std::move(*args), hooks); });
    if (!worker) return state.SkipWithError("cannot start the worker");
    for (auto until = Steady::now() + 10s; !timeline->worker_waiting && Steady::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    if (!timeline->worker_waiting) {
      shares.stop->store(true);
      return state.SkipWithError("the worker did not start");
    }
    phone_sim::PhoneSim phone(phone_options);
    auto phone_result = phone.run();
    // Let the last frames through before the phone's end reaches the worker's figures.
    std::this_thread::sleep_for(500ms);
    shares.stop->store(true);
    *worker = base::Thread();
    if (!phone_result) return state.SkipWithError(phone_result.error().chain().c_str());

    const capture::PipelineStatus status = shares.status->get();
    const phone_sim::PhoneStats stats = phone.stats();
    std::vector<double> latencies;
    uint64_t unhandled_after_warmup = 0;
    double first_picture_ms = -1;
    {
      base::MutexLock lock(timeline->mutex);
      // Start-up: from the first frame's (a key frame's) last datagram to its picture.
      if (timeline->sent[0] && timeline->done[0]) {
        first_picture_ms = std::chrono::duration<double, std::milli>(*timeline->done[0] - *timeline->sent[0]).count();
      }
      for (size_t id = kWarmupFrames; id < frames; ++id) {
        unhandled_after_warmup += timeline->sent[id] && !timeline->done[id];
        if (timeline->sent[id] && timeline->done[id] && *timeline->done[id] >= *timeline->sent[id]) {
          latencies.push_back(std::chrono::duration<double, std::milli>(*timeline->done[id] - *timeline->sent[id]).count());
        }
      }
    }
    auto floor = floor_times(timeline->copies);
    if (!floor) return state.SkipWithError(floor.error().chain().c_str());
    const std::vector<double> floor_steady(floor->begin() + std::min<size_t>(floor->size(), 1), floor->end());

    const double p50 = percentile(latencies, 0.5);
    const double floor_p50 = percentile(floor_steady, 0.5);
    const double pictures = static_cast<double>(timeline->measured.load());
    state.SetIterationTime(static_cast<double>(run_seconds));
    state.counters["first_picture_ms"] = first_picture_ms;
    state.counters["latency_p50_ms"] = p50;
    state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
    state.counters["floor_p50_ms"] = floor_p50;
    state.counters["floor_p99_ms"] = percentile(floor_steady, 0.99);
    state.counters["ratio_p50"] = floor_p50 > 0 ? p50 / floor_p50 : 0;
    state.counters["worker_cpu_ms_per_frame"] = pictures > 0 ? timeline->cpu_used * 1e3 / pictures : 0;
    state.counters["network_cpu_ms_per_frame"] = pictures > 0 ? timeline->network_cpu_used * 1e3 / pictures : 0;
    state.counters["frames_sent"] = static_cast<double>(stats.frames_sent);
    state.counters["pictures"] = static_cast<double>(status.frames);
    state.counters["lost_pictures"] = static_cast<double>(stats.frames_sent) - static_cast<double>(status.frames);
    state.counters["timed_frames"] = static_cast<double>(latencies.size());
    state.counters["lost_after_first_second"] = static_cast<double>(unhandled_after_warmup);
    state.counters["receive_drops"] = static_cast<double>(stats.last_receive_drops);
    state.counters["keyframe_requests"] = static_cast<double>(stats.keyframe_requests);
    // The figures stay in the report whether or not the targets are met.
    const bool met = p50 < 1000.0 / kFps && state.counters["ratio_p50"] < 1.3 && stats.frames_sent == status.frames;
    state.counters["targets_met"] = met ? 1 : 0;
  }
}

BENCHMARK(BM_WorkerAgainstTheTestPhone1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
