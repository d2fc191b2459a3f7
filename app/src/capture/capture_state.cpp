#include "app/src/capture/capture_state.h"

#include <chrono>
#include <utility>

#include "base/diag.h"

namespace capture {

void set_notice(CaptureState& capture, std::string&& text) {
  // The instant is read before the lock, so a waiting writer does not age its own notice.
  base::TimePoint now = capture.clock.now();
  capture.notice.set(Notice{now, std::move(text)});
}

void set_notice(CaptureState& capture, std::string_view text) { set_notice(capture, std::string(text)); }

void set_notice(CaptureState& capture, const char* text) { set_notice(capture, std::string(text)); }

void clear_notice(CaptureState& capture, std::string_view text) {
  capture.notice.with([&](std::optional<Notice>& notice) {
    if (notice && notice->text == text) notice.reset();
  });
}

uint64_t RecordingClaim::claim() {
  base::MutexLock lock(mutex_);
  owner_ = ++last_;
  return owner_;
}

CaptureShares make_capture_shares(bool paused, const base::Clock& clock) {
  return CaptureShares{
      .status = std::make_shared<base::Guarded<PipelineStatus>>(),
      .capture = std::make_shared<CaptureState>(clock),
      .paused = std::make_shared<std::atomic<bool>>(paused),
      .mirror = std::make_shared<std::atomic<bool>>(false),
      .stop = std::make_shared<std::atomic<bool>>(false),
  };
}

CaptureController::CaptureController(CaptureShares shares, std::optional<base::Thread> worker)
    : status(std::move(shares.status)),
      capture(std::move(shares.capture)),
      paused(std::move(shares.paused)),
      mirror(std::move(shares.mirror)),
      stop(std::move(shares.stop)),
      worker(std::move(worker)) {}

CaptureController::~CaptureController() { shutdown_capture(*this); }

base::Result<std::unique_ptr<CaptureController>> CaptureController::start(CaptureShares shares, WorkerBody body,
                                                                           const ThreadStarter& start_thread) {
  auto thread = TRY(start_thread("tovra-video", [body = std::move(body), worker_shares = shares]() mutable {
    body(std::move(worker_shares));
  }));
  return std::make_unique<CaptureController>(std::move(shares), std::move(thread));
}

void shutdown_capture(CaptureController& controller) {
  const auto called = std::chrono::steady_clock::now();
  controller.stop->store(true);
  if (controller.wake_worker) controller.wake_worker();

  // The worker's normal end drops its recorder, so a recording is finished and saved by the
  // time this join returns.
  if (auto worker = std::exchange(controller.worker, std::nullopt)) worker->join();

  // The handle leaves its slot before the join, so no lock is held while the save thread
  // finishes.
  if (auto photo = controller.capture->photo_thread.exchange(std::nullopt)) photo->join();
  // A recording the worker let go finishes its file here.
  controller.capture->finishing_recordings.join_all();
  // Every clip is finished by now. A sound server that does not answer may still hold audio
  // threads in its calls; the quit does not wait for it, and the process's end ends them.
  base::Reaper& audio = controller.capture->stopping_audio;
  if (!audio.join_until(called + kAudioStopAtExit)) {
    base::diagf("audio capture: {} thread(s) held by the sound server are left to the exit", audio.size());
    audio.let_go();
  }
}

}  // namespace capture
