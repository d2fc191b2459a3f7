// The frame pump: the thread "tovra-camera-stream" of one media source. It turns each
// `SampleRequest` into one camera sample: it opens the desktop program's shared frame
// texture by name and, under the keyed mutex, scales it on the GPU to the negotiated format
// straight into the sample (one of the camera service's allocator when it gives one), and
// queues the sample as `MEMediaSample` on the stream's event queue, paced at the negotiated
// frame rate. Failures become `MEError`.
//
// Threads: only the pump thread touches its Direct3D objects. It shares with the camera
// service's threads only the `StreamShared` record (flags read without locks, `format` and
// `device_manager` each locked for a copy) and the request channel.
//
// The library may be unloaded once `DllCanUnloadNow` says so, and the pump thread runs the
// library's code up to its very last instruction, the thread's own teardown included. So a
// pump counts in `object_count` from before its thread starts until the thread has been
// joined; `join_finished_pumps` (called by `DllCanUnloadNow`) joins the pumps that have
// ended and only then removes their counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "decode/src/gpu/gpu.h"
#include "vcam/src/source/shared.h"

namespace vcam {

// How long the pump waits for a request before it looks at `shut_down` again.
inline constexpr std::chrono::milliseconds kRequestWait{50};

// One second divided by the frame rate, in nanoseconds (33,333,333 at 30).
base::Duration frame_interval(uint32_t fps);
// A sample's duration in 100-nanosecond units (333,333 at 30).
inline int64_t sample_duration(uint32_t fps) { return 10'000'000 / fps; }

// When the next sample may leave: at most one per interval, and after a late sample the
// pace restarts from the present instead of catching up. A sample is produced ahead of the
// moment it leaves by no more than it needs: the slowest recent production and the latest
// recent lateness of a wake-up (at most one interval ahead). So a slow sample, or one whose
// wake-up came late, still leaves on time, and the picture it copies is as fresh as can be.
//
// Sleeps end late when the system is busy (by milliseconds on a loaded machine, whose idle
// cores must first be woken), so the last stretch before a sample leaves is waited out by
// spinning: twice the latest of recent wake-ups, at most `kMaxSpin`. Not while the pump has
// had to wait for a core, though: a thread that spins on a shared core spends its share of
// it, and the thread it kept waiting then takes the core until a later tick (4 ms apart on
// a 250 Hz kernel), while a thread that sleeps wakes with its share and gets the core at
// once.
class Pacer {
 public:
  explicit Pacer(base::TimePoint start) : next_(start) {}

  // A new format: the next sample may leave at once.
  void restart(base::TimePoint now, uint32_t fps) {
    next_ = now;
    interval_ = frame_interval(fps);
    on_beat_ = 0;
    move_copy_ = false;
  }
  // How long to wait at `now` before producing; zero when due.
  base::Duration wait_to_produce(base::TimePoint now) const { return until(next_ - lead(), now); }
  // How long to wait at `now` before the produced sample leaves; zero when due.
  base::Duration wait(base::TimePoint now) const { return until(next_, now); }
  // One production took `took`.
  void produced(base::Duration took) { slowest_ = std::max(took, slowest_ - slowest_ / 32); }
  // A sleep ended `late` after the moment it was asked to end.
  void woke(base::Duration late) { latest_wake_ = std::max(late, latest_wake_ - latest_wake_ / 32); }
  // The pump waited `waited`, ready to run, for a core while it served one sample.
  void waited(base::Duration waited) { longest_wait_ = std::max(waited, longest_wait_ - longest_wait_ / 32); }
  // How long before a sample leaves the pump stops sleeping and spins.
  base::Duration spin() const {
    if (longest_wait_ > kSharedCore) return base::Duration::zero();
    return std::min(kMaxSpin, 2 * latest_wake_);
  }
  // A sample's copy asked for the frame texture at `asked` and had it at `got`. A wait of
  // `kWriterDrawing` or more means its writer was drawing, and let go at `got`. The writer
  // draws a picture once every interval of its own, and a copy made where pictures land shows
  // a picture that comes a little late twice and misses the next. So when `kOnBeat` such
  // moments in a row agree on the writer's beat (each within `kSamePhase` of the one before,
  // at most `kPhaseMemory` apart), the copies move once to half an interval after them, as far
  // from either picture as can be. One interval is longer then, by less than one. (Waits on
  // a writer of small, frequent updates that the system kept from running agree seldom.)
  void copied(base::TimePoint asked, base::TimePoint got);
  // After a sample left (or a request was dropped for want of a pipeline).
  void advance(base::TimePoint now) {
    next_ = std::max(next_ + interval_, now);
    if (!move_copy_) return;
    // The first moment from here whose copy falls on the wanted phase.
    base::TimePoint moved = copy_at_ + lead();
    while (moved < next_) moved += interval_;
    next_ = moved;
    move_copy_ = false;
  }
  base::TimePoint next() const { return next_; }
  base::Duration lead() const { return std::min(interval_, slowest_ + latest_wake_); }

  static constexpr base::Duration kMaxSpin = std::chrono::milliseconds(3);
  // A wait for the writer at least this long says it was drawing; shorter ones are other
  // readers' copies or a writer's small updates.
  static constexpr base::Duration kWriterDrawing = std::chrono::microseconds(300);
  static constexpr base::Duration kSamePhase = std::chrono::microseconds(1500);
  static constexpr base::Duration kPhaseMemory = std::chrono::seconds(2);
  static constexpr int kOnBeat = 3;
  // A wait longer than this means another thread wanted the pump's core; shorter ones come
  // from the reader it has just woken.
  static constexpr base::Duration kSharedCore = std::chrono::microseconds(200);

 private:
  static base::Duration until(base::TimePoint when, base::TimePoint now) {
    return when > now ? when - now : base::Duration::zero();
  }

  base::TimePoint next_;
  base::Duration interval_{};
  // When the writer last let go after a copy had waited for it, how many such moments in a
  // row agreed with it (0: none seen), and where the next copy should fall (when `move_copy_`).
  base::TimePoint released_{};
  int on_beat_ = 0;
  base::TimePoint copy_at_{};
  bool move_copy_ = false;
  base::Duration slowest_{};      // decays by 1/32 a sample
  base::Duration latest_wake_{};  // decays by 1/32 a sleep
  base::Duration longest_wait_{};  // decays by 1/32 a sample
};

// The GPU state for one sample format: the device, the video processor that scales the
// 1920 x 1080 frame texture to the format, straight into a sample of the camera service's
// allocator or a new texture of its own, and the last picture drawn. A device that has no
// video processor still serves the clear colour while there is no frame texture.
class PumpPipeline {
 public:
  // The device comes from `manager` when one is given, else a new device is made. The samples
  // come from `allocator` when it has one of the format on that device for every sample
  // (else a texture is made for that sample).
  [[nodiscard]] static base::Result<std::unique_ptr<PumpPipeline>> create(
      mf::IMFDXGIDeviceManager* manager, StreamFormat format, mf::IMFVideoSampleAllocatorEx* allocator = nullptr);
  PumpPipeline(const PumpPipeline&) = delete;
  PumpPipeline& operator=(const PumpPipeline&) = delete;

  // Scales the shared texture (when it exists and its mutex is free within 5 ms, else the last
  // picture) into a sample and queues it as `MEMediaSample` on `events`, with the request's
  // token. The failing call's HRESULT otherwise; nothing is queued then.
  HRESULT produce(const SampleRequest& request, mf::IMFMediaEventQueue* events);
  // The same in two steps: the sample, then queueing it (`queue_sample`), which sets its
  // time.
  HRESULT make_sample(const SampleRequest& request, ComPtr<mf::IMFSample>* sample);
  static HRESULT queue_sample(mf::IMFSample* sample, mf::IMFMediaEventQueue* events);

  const decode::GpuDevice& gpu() const { return gpu_; }
  // Whether the samples come from the camera service's allocator.
  bool uses_allocator() const { return static_cast<bool>(allocator_); }
  // When the last sample asked for the frame texture's keyed mutex and when it had its
  // answer; none when there was no texture.
  struct Copy {
    base::TimePoint asked;
    base::TimePoint got;
  };
  std::optional<Copy> last_copy() const { return last_copy_; }

 private:
  PumpPipeline() = default;
  // The allocator when it can give samples of the format on this pipeline's device.
  void take_allocator(mf::IMFVideoSampleAllocatorEx* allocator);
  // A sample of the allocator and the texture it holds, none while it has no free sample.
  HRESULT allocated(ComPtr<mf::IMFSample>* sample, ComPtr<d3d11::ID3D11Texture2D>* texture);
  // Opens the frame texture once at set-up, so that the first sample finds it mapped; a
  // failure is left to that sample.
  void warm_up();

  decode::GpuDevice gpu_;
  // The last picture drawn (the last sample's texture, kept): a sample for which the frame
  // texture is missing or busy shows it again, or the clear colour before the first.
  ComPtr<d3d11::ID3D11Texture2D> last_;
  std::unique_ptr<decode::VideoProcessor> processor_;  // none when the device has none
  HRESULT processor_error_ = com::S_OK;                 // why, when there is none
  ComPtr<mf::IMFVideoSampleAllocatorEx> allocator_;
  std::optional<Copy> last_copy_;
  StreamFormat format_{};
};

// The body of the pump thread; runs until the source is shut down or the request channel
// closes.
void run_camera_stream(base::Receiver<SampleRequest> requests, std::shared_ptr<StreamShared> shared);

// Starts the pump thread for a new source. E_FAIL when no thread can be started; a failed
// allocation throws, before any thread has started.
HRESULT start_camera_stream(base::Receiver<SampleRequest> requests, std::shared_ptr<StreamShared> shared);

// Joins the pump threads that have ended and removes their counts from `object_count`.
void join_finished_pumps();

// Pump threads started and not yet joined.
size_t unjoined_pumps();

}  // namespace vcam
