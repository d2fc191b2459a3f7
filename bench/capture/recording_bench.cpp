// A 1080p60 recording in real time, as the video worker drives it: one H.264 access unit
// every 16.7 ms offered without waiting, with both audio sources (scripted endpoints that
// release one 10 ms packet every 10 ms) or without audio as the baseline.
//
// Reports the CPU time of the thread "tovra-record" per frame, read just before the recorder
// is dropped (so the final mix and Finalize are left out; `finish_ms` is their wall time),
// and how often a queue was full: `frames_refused` counts full recording queues seen by the
// worker's hand-off, `audio_ok` is 1 when no audio source stopped (a full audio queue would
// end it with "audio storage could not keep up"). Both must stay at 0 and 1.
//
// TOVRA_BENCH_SECONDS sets the length (default 30).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/src/audio/audio_capture.h"
#include "app/src/capture/recording.h"
#include "app/src/capture/test_home.h"
#include "base/env.h"
#include "platform/mf/test_stream.h"
#include "platform/wasapi/scripted_endpoint.h"

namespace {

using namespace std::chrono_literals;
using wasapi::stand_in::EndpointScript;
using wasapi::stand_in::ScopedEndpoint;
using wasapi::stand_in::ScriptedEndpoint;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
// Two seconds of pictures, repeated with new frame ids and times.
constexpr int kPictures = 120;

int seconds() {
  if (auto text = base::env_var("TOVRA_BENCH_SECONDS")) return std::max(3, std::atoi(text->c_str()));
  return 30;
}

const std::vector<mf_testing::EncodedPicture>& pictures() {
  static const auto stream = [] {
    auto encoded = mf_testing::encode_stream({.width = kWidth,
                                              .height = kHeight,
                                              .fps = kFps,
                                              .keyframe_interval = kFps,
                                              .bitrate = 12'000'000,
                                              .preset = "ultrafast"},
                                             kPictures, mf_testing::paint_moving_pattern);
    if (!encoded) {
      std::fprintf(stderr, "bench: cannot encode the test stream: %s\n", encoded.error().text().c_str());
      std::abort();
    }
    return std::move(*encoded);
  }();
  return stream;
}

// Nanoseconds on the CPU of this process's threads called `name` (from schedstat).
double cpu_ns_of_threads(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    schedstat >> ns;
    total += ns;
  }
  return total;
}

EndpointScript audio_script(int64_t start_ticks, int packets) {
  EndpointScript script;
  for (int k = 0; k < packets; ++k) {
    script.packets.push_back({.frames = 480,
                              .qpc_position = static_cast<uint64_t>(start_ticks + int64_t{k} * 100'000),
                              .first_value = static_cast<int16_t>(k)});
  }
  script.released = 0;
  return script;
}

void BM_Recording1080p60(benchmark::State& state) {
  const bool with_audio = state.range(0) != 0;
  state.SetLabel(with_audio ? "microphone and playback" : "video only");
  const auto& stream = pictures();
  const int total_frames = seconds() * kFps;

  for (auto _ : state) {
    capture::TestHome home("tovra-recording-bench");
    wasapi::LONGLONG frequency = 0;
    wasapi::QueryPerformanceFrequency(&frequency);
    const int64_t start_clock = audio::audio_clock_now(frequency);
    const int packets = seconds() * 100 + 50;
    ScriptedEndpoint mic(audio_script(start_clock, packets));
    ScriptedEndpoint output(audio_script(start_clock, packets));
    ScopedEndpoint scoped_mic(wasapi::eCapture, mic);
    ScopedEndpoint scoped_output(wasapi::eRender, output);

    auto capture = std::make_shared<capture::CaptureState>();
    capture->audio_sources.set({.microphone = with_audio, .playback = with_audio});
    capture->recording.store(true);
    auto recorder = capture::start_recording(net::Codec::H264, kWidth, kHeight, kFps, capture);
    if (!recorder) {
      state.SkipWithError(recorder.error().chain().c_str());
      return;
    }

    int64_t refused = 0;
    int64_t closed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total_frames; ++i) {
      const auto due = start + std::chrono::nanoseconds(int64_t{i} * 1'000'000'000 / kFps);
      std::this_thread::sleep_until(due);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const auto released = static_cast<size_t>(elapsed / 10ms);
      mic.release(released);
      output.release(released);

      const auto& picture = stream[static_cast<size_t>(i % kPictures)];
      capture::RecordedFrame frame;
      frame.data = picture.data;
      frame.header.frame_id = static_cast<uint32_t>(i);
      frame.header.timestamp_us = static_cast<uint64_t>(i) * 1'000'000 / kFps;
      frame.header.keyframe = picture.keyframe;
      frame.clock = audio::audio_clock_now(frequency);
      auto sent = recorder->sender->try_send(std::move(frame));
      if (!sent) (sent.error() == base::SendError::Full ? refused : closed)++;
    }
    std::this_thread::sleep_for(100ms);
    const double cpu_ns = cpu_ns_of_threads("tovra-record");
    const auto finish_start = std::chrono::steady_clock::now();
    recorder = base::fail("dropped");
    const auto finish = std::chrono::steady_clock::now() - finish_start;

    const auto notice = capture->notice.get();
    const bool saved = notice && notice->text == "recording saved \xC2\xB7 Videos / Tovra";
    state.counters["cpu_us_per_frame"] = cpu_ns / 1000.0 / total_frames;
    state.counters["frames"] = total_frames;
    state.counters["frames_refused"] = static_cast<double>(refused + closed);
    state.counters["audio_ok"] = saved ? 1 : 0;
    state.counters["finish_ms"] = std::chrono::duration<double, std::milli>(finish).count();
    if (!saved) std::fprintf(stderr, "bench: notice: %s\n", notice ? notice->text.c_str() : "(none)");
  }
}

BENCHMARK(BM_Recording1080p60)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
