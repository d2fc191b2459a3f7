// The decoder against bare libavcodec on the same 1080p H.264 stream: what the transform,
// the samples and the NV12 surfaces add to each picture. Target: under 5 % overhead.
// `BM_DecoderToFrame` adds the video processor's conversion of every picture into the 1080p
// BGRA frame, as the video worker does, so work moved from the decoder into the reading of
// its pictures shows there.
//
// Both sides decode with the same settings (low delay, slice threads only) and start every
// pass over the 60-picture stream from its key frame after a flush. The CPU time counts
// every thread of the process (the slice threads too), which a busy machine disturbs far
// less than the wall-clock time. On a shared machine, compare medians of interleaved runs:
//   bench_decoder --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "decode/src/gpu/gpu.h"
#include "decode/src/mf/decoder.h"
#include "decode/src/mf/media_foundation_guard.h"
#include "platform/mf/test_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 60;

// The encoder presets of the two streams: "veryfast" writes what a phone's encoder writes
// (CABAC, deblocking); "ultrafast" is the cheapest stream to decode, where the decoder's own
// share of each picture weighs most.
const char* const kPresets[] = {"veryfast", "ultrafast"};

std::vector<mf_testing::EncodedPicture> encode(const char* preset) {
  auto encoded = mf_testing::encode_stream({.codec = mf_testing::StreamCodec::H264,
                                            .width = kWidth,
                                            .height = kHeight,
                                            .fps = 30,
                                            .keyframe_interval = kPictures,
                                            .bitrate = 8'000'000,
                                            .preset = preset},
                                           kPictures, mf_testing::paint_moving_pattern);
  if (!encoded) {
    std::fprintf(stderr, "bench: cannot encode the test stream: %s\n", encoded.error().text().c_str());
    std::abort();
  }
  return std::move(*encoded);
}

const std::vector<mf_testing::EncodedPicture>& stream(int64_t preset) {
  static const std::vector<mf_testing::EncodedPicture> streams[] = {encode(kPresets[0]), encode(kPresets[1])};
  return streams[preset];
}

void BM_BareLibavcodec(benchmark::State& state) {
  const auto& pictures = stream(state.range(0));
  state.SetLabel(kPresets[state.range(0)]);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    state.SkipWithError("cannot open the H.264 decoder");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t decoded = 0;
  for (auto _ : state) {
    avcodec_flush_buffers(context);
    for (size_t i = 0; i < pictures.size(); ++i) {
      av_new_packet(packet, static_cast<int>(pictures[i].data.size()));
      std::copy(pictures[i].data.begin(), pictures[i].data.end(), packet->data);
      packet->pts = static_cast<int64_t>(i);
      avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(context, frame) == 0) {
        benchmark::DoNotOptimize(frame->data[0]);
        av_frame_unref(frame);
        ++decoded;
      }
    }
  }
  state.SetItemsProcessed(decoded);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}
BENCHMARK(BM_BareLibavcodec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

enum class Pictures { Dropped, ConvertedToFrame };

// Decodes the stream on a device of the stand-in; each picture is dropped at once, or first
// converted into a 1080p BGRA frame as the video worker does.
void run_decoder(benchmark::State& state, Pictures pictures_go) {
  const auto& pictures = stream(state.range(0));
  state.SetLabel(kPresets[state.range(0)]);
  auto guard = decode::MediaFoundationGuard::start();
  auto gpu = decode::create_device();
  if (!guard || !gpu) {
    state.SkipWithError("cannot start Media Foundation or make a device");
    return;
  }
  auto decoder = decode::Decoder::create(gpu->device.Get(), false, kWidth, kHeight, 30);
  auto frame = decode::create_bgra_texture(gpu->device.Get(), kWidth, kHeight, decode::Sharing::Unshared);
  auto processor = decode::VideoProcessor::create(*gpu, kWidth, kHeight, kWidth, kHeight, 30);
  if (!decoder || !frame || !processor) {
    state.SkipWithError("set-up failed");
    return;
  }
  int64_t decoded = 0;
  for (auto _ : state) {
    if (!(*decoder)->flush()) state.SkipWithError("flush failed");
    for (size_t i = 0; i < pictures.size(); ++i) {
      auto frames = (*decoder)->decode(pictures[i].data, i * 33'333, pictures[i].keyframe);
      if (!frames) {
        state.SkipWithError(frames.error().text().c_str());
        break;
      }
      decoded += static_cast<int64_t>(frames->size());
      if (pictures_go == Pictures::Dropped) continue;
      for (const decode::DecodedFrame& picture : *frames) {
        if (!(*processor)->blit(picture.texture.Get(), picture.subresource, frame->Get(), decode::Mirror::On,
                                picture.colour)) {
          state.SkipWithError("blit failed");
          break;
        }
      }
    }
  }
  state.SetItemsProcessed(decoded);
}

void BM_Decoder(benchmark::State& state) { run_decoder(state, Pictures::Dropped); }
BENCHMARK(BM_Decoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_DecoderToFrame(benchmark::State& state) { run_decoder(state, Pictures::ConvertedToFrame); }
BENCHMARK(BM_DecoderToFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
