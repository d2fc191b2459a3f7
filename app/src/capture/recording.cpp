#include "app/src/capture/recording.h"

#include <utility>

#include "app/src/capture/capture_files.h"
#include "platform/wasapi/wasapi.h"

namespace capture {

Recorder::Recorder(base::Sender<RecordedFrame> sender, std::shared_ptr<CaptureState> capture,
                   int64_t counter_frequency, base::Thread thread)
    : sender(std::move(sender)),
      capture(std::move(capture)),
      counter_frequency(counter_frequency),
      thread(std::move(thread)) {}

Recorder::Recorder(Recorder&& other) noexcept
    : sender(std::exchange(other.sender, std::nullopt)),
      capture(std::move(other.capture)),
      counter_frequency(other.counter_frequency),
      thread(std::exchange(other.thread, std::nullopt)) {}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    finish();
    sender = std::exchange(other.sender, std::nullopt);
    capture = std::move(other.capture);
    counter_frequency = other.counter_frequency;
    thread = std::exchange(other.thread, std::nullopt);
  }
  return *this;
}

Recorder::~Recorder() { finish(); }

void Recorder::finish() {
  // Closing the queue is what tells the recording thread to finish the file.
  sender.reset();
  if (thread) {
    thread->join();
    thread.reset();
  }
  capture.reset();
}

base::Result<Recorder> start_recording(net::Codec codec, uint32_t, uint32_t, uint32_t,
                                       std::shared_ptr<CaptureState> capture) {
  if (codec != net::Codec::H264) return base::fail("recording currently needs H.264");
  // TODO: the recording thread that writes the file.
  (void)capture;
  return base::fail("recording is not available yet");
}

}  // namespace capture
