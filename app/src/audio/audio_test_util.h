// The audio tests' helpers: a sink writer that keeps what it is given, sources fed by the test,
// and the chunks' arithmetic.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/src/audio/audio_capture.h"
#include "platform/com/object.h"

namespace audio {

// 100-ns ticks of a position in 48 kHz frames, rounded up so that it converts back exactly.
inline constexpr uint64_t ticks_of(int64_t frames) { return (static_cast<uint64_t>(frames) * 10'000'000 + 47'999) / 48'000; }
// 48 kHz frames of 100-ns ticks, rounded down.
inline constexpr int64_t to_frames_for_test(int64_t ticks) { return ticks * 48'000 / 10'000'000; }

// A sink writer that keeps what it is given.
class RecordingWriter final : public com::Object<mf::IMFSinkWriter> {
 public:
  struct Written {
    uint32_t stream;
    int64_t time;
    int64_t duration;
    std::vector<int16_t> samples;
  };

  mf::HRESULT AddStream(mf::IMFMediaType*, mf::DWORD*) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetInputMediaType(mf::DWORD, mf::IMFMediaType*, mf::IMFAttributes*) override { return mf::E_NOTIMPL; }
  mf::HRESULT BeginWriting() override { return mf::E_NOTIMPL; }
  mf::HRESULT Finalize() override { return mf::E_NOTIMPL; }
#ifdef _WIN32
  // The SDK's writer has more methods than the stand-in's; the audio code calls none of them.
  mf::HRESULT SendStreamTick(mf::DWORD, LONGLONG) override { return mf::E_NOTIMPL; }
  mf::HRESULT PlaceMarker(mf::DWORD, void*) override { return mf::E_NOTIMPL; }
  mf::HRESULT NotifyEndOfSegment(mf::DWORD) override { return mf::E_NOTIMPL; }
  mf::HRESULT Flush(mf::DWORD) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetServiceForStream(mf::DWORD, REFGUID, REFIID, void**) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetStatistics(mf::DWORD, MF_SINK_WRITER_STATISTICS*) override { return mf::E_NOTIMPL; }
#endif
  mf::HRESULT WriteSample(mf::DWORD stream, mf::IMFSample* sample) override {
    if (fail_with != mf::S_OK) return fail_with;
    Written w{stream, 0, 0, {}};
    sample->GetSampleTime(&w.time);
    sample->GetSampleDuration(&w.duration);
    mf::ComPtr<mf::IMFMediaBuffer> buffer;
    sample->ConvertToContiguousBuffer(buffer.GetAddressOf());
    mf::BYTE* data = nullptr;
    mf::DWORD length = 0;
    buffer->Lock(&data, nullptr, &length);
    w.samples.assign(reinterpret_cast<int16_t*>(data), reinterpret_cast<int16_t*>(data) + length / 2);
    buffer->Unlock();
    written.push_back(std::move(w));
    return mf::S_OK;
  }

  std::vector<Written> written;
  mf::HRESULT fail_with = mf::S_OK;
};

// A source without a thread whose chunks the test puts in `pending` itself.
inline AudioCapture idle_capture() {
  auto [sender, receiver] = base::bounded_channel<AudioChunk>(kAudioQueueChunks);
  static std::vector<base::Sender<AudioChunk>> keep_open;
  keep_open.push_back(std::move(sender));
  return AudioCapture(std::move(receiver), base::make_stop_flag());
}

// `frames` frames from `start` with the value `value` + i on both channels.
inline AudioChunk ramp(int64_t start, int64_t frames, int16_t value) {
  AudioChunk chunk{std::vector<int16_t>(static_cast<size_t>(frames) * 2), start};
  for (int64_t i = 0; i < frames; ++i) {
    chunk.samples[2 * i] = chunk.samples[2 * i + 1] = static_cast<int16_t>(value + i);
  }
  return chunk;
}

// The left channel of written samples.
inline std::vector<int16_t> left(const std::vector<int16_t>& samples) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < samples.size(); i += 2) out.push_back(samples[i]);
  return out;
}

// Drains until the sources hold `count` chunks in total, or their first error.
inline base::Result<void> drain_until(std::vector<AudioCapture>& captures, size_t count) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    TRY(drain_audio(captures));
    size_t total = 0;
    for (auto& c : captures) total += c.pending.size();
    if (total >= count || std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(1ms);
  }
}

// Chunks that follow each other without a gap, as one: whether the reader joins two packets
// depends on how soon it gets to the second, which a loaded machine can stretch.
template <typename Chunks>
std::vector<AudioChunk> contiguous(const Chunks& chunks) {
  std::vector<AudioChunk> out;
  for (const auto& chunk : chunks) {
    if (!out.empty() && out.back().end() == chunk.start) {
      out.back().samples.insert(out.back().samples.end(), chunk.samples.begin(), chunk.samples.end());
    } else {
      out.push_back(chunk);
    }
  }
  return out;
}

}  // namespace audio
