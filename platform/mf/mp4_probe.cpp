/*
 * Reads an MP4 back through libavformat for tests. probe_mp4 records each stream's codec
 * parameters and every packet's timing, key flag and size in 100-ns ticks. decode_mp4_audio runs
 * the best audio stream through a libavcodec decoder to get float samples, and rms measures them.
 * Both functions open the file through open_input, whose Input handle closes the context on every
 * return path.
 */
#include "platform/mf/mp4_probe.h"

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace mf_testing {

namespace {

// Ten million ticks per second, so one tick is 100 ns. Rescaling pts 90000 from a 1/90000 stream
// time base gives 10,000,000.
constexpr AVRational kTickBase{1, 10'000'000};

struct InputDeleter {
  // avformat_close_input takes the pointer's address and frees the context together with its
  // streams.
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputDeleter>;

base::Result<Input> open_input(const std::filesystem::path& path) {
  AVFormatContext* raw = nullptr;
  // On failure libavformat frees the context itself and leaves raw null, so there is nothing to
  // close here.
  if (avformat_open_input(&raw, path.string().c_str(), nullptr, nullptr) < 0) {
    return base::fail("cannot open " + path.string());
  }
  // The context is owned from here on, so the early return below still closes it.
  Input input(raw);
  // Reads ahead as needed to fill in each stream's codec parameters, which probe_mp4 then copies.
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return base::fail("no stream info in " + path.string());
  return input;
}

}  // namespace

base::Result<Mp4File> probe_mp4(const std::filesystem::path& path) {
  Input input = TRY(open_input(path));
  Mp4File file;
  // The container duration is in AV_TIME_BASE units of microseconds, so 2,000,000 becomes
  // 20,000,000 ticks. An unknown duration reads as 0.
  file.duration = input->duration == AV_NOPTS_VALUE ? 0 : av_rescale_q(input->duration, AV_TIME_BASE_Q, kTickBase);
  // Tracks are pushed in stream order, so a packet's stream_index also indexes file.tracks below.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    Mp4Track track;
    track.codec = avcodec_get_name(par->codec_id);
    track.video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    track.width = par->width;
    track.height = par->height;
    track.sample_rate = par->sample_rate;
    track.channels = par->ch_layout.nb_channels;
    file.tracks.push_back(track);
  }
  AVPacket* packet = av_packet_alloc();
  int rc = 0;
  // Each packet is rescaled with its own stream's time base. It is then unreferenced so the same
  // AVPacket can be reused for the next read.
  while ((rc = av_read_frame(input.get(), packet)) >= 0) {
    const AVRational base = input->streams[packet->stream_index]->time_base;
    file.tracks[static_cast<size_t>(packet->stream_index)].packets.push_back(Mp4Packet{
        .time = av_rescale_q(packet->pts, base, kTickBase),
        .duration = av_rescale_q(packet->duration, base, kTickBase),
        .key = (packet->flags & AV_PKT_FLAG_KEY) != 0,
        .size = static_cast<size_t>(packet->size),
    });
    av_packet_unref(packet);
  }
  // Any other negative code means reading stopped at data libavformat could not parse.
  file.read_to_end = rc == AVERROR_EOF;
  av_packet_free(&packet);
  return file;
}

base::Result<std::vector<float>> decode_mp4_audio(const std::filesystem::path& path) {
  Input input = TRY(open_input(path));
  const AVCodec* codec = nullptr;
  // Picks the audio stream libavformat rates best and sets codec to a decoder for it.
  int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return base::fail("no audio track");
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(avcodec_alloc_context3(codec),
                                                                       [](AVCodecContext* c) { avcodec_free_context(&c); });
  avcodec_parameters_to_context(decoder.get(), input->streams[index]->codecpar);
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return base::fail("cannot open the audio decoder");
  std::vector<float> samples;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Drains every frame the decoder has ready. Planar float keeps each channel in its own plane;
  // any other format is read as interleaved floats from plane 0. Either way the samples come out
  // interleaved: a stereo frame of two samples appends L0 R0 L1 R1.
  auto take_frames = [&] {
    while (avcodec_receive_frame(decoder.get(), frame) >= 0) {
      const int channels = frame->ch_layout.nb_channels;
      for (int s = 0; s < frame->nb_samples; ++s) {
        for (int c = 0; c < channels; ++c) {
          const float* plane = reinterpret_cast<const float*>(
              frame->format == AV_SAMPLE_FMT_FLTP ? frame->extended_data[c] : frame->extended_data[0]);
          samples.push_back(frame->format == AV_SAMPLE_FMT_FLTP ? plane[s] : plane[s * channels + c]);
        }
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(input.get(), packet) >= 0) {
    // Packets from other streams are skipped. A packet the decoder rejects is dropped without
    // draining.
    if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet) >= 0) take_frames();
    av_packet_unref(packet);
  }
  // A null packet switches the decoder to draining, so the final take_frames collects the frames
  // it still holds.
  avcodec_send_packet(decoder.get(), nullptr);
  take_frames();
  av_frame_free(&frame);
  av_packet_free(&packet);
  return samples;
}

double rms(const std::vector<float>& samples) {
  // An empty vector gives 0 rather than dividing by zero.
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  // The squares are summed in double. For example, {1, -1, 1, -1} gives sqrt(4 / 4) = 1.
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace mf_testing
