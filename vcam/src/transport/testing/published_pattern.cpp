/*
 * Publishes a test pattern on a fresh GPU device through the program's frame writer, then reads
 * the texture back by acquiring its keyed mutex with key 0, copying BGRA pixels and releasing with
 * key 0.
 */
#include "vcam/src/transport/testing/published_pattern.h"

namespace vcam::testing {

base::Result<PublishedPattern> PublishedPattern::publish(uint64_t counter) {
  PublishedPattern published;
  published.gpu = TRY(decode::create_device());
  // The transport is created on the device just stored, so the device must be set first.
  published.transport = TRY(create_frame_transport(published.gpu));
  TRY(write_test_pattern(*published.transport, counter));
  return published;
}

base::Result<d3d11::testing::Image> PublishedPattern::read() const {
  d3d11::IDXGIKeyedMutex* mutex = transport->keyed_mutex();
  // Waits up to 1000 ms. Any result other than S_OK, including a timeout, is returned as an error.
  if (const d3d11::HRESULT acquired = mutex->AcquireSync(0, 1000); acquired != d3d11::S_OK) {
    return base::fail(keyed_mutex_error(acquired));
  }
  d3d11::testing::Image image = d3d11::testing::read_bgra({gpu.device, gpu.context}, transport->texture());
  // Releasing with key 0 lets the next holder that waits on key 0 acquire the mutex.
  if (const d3d11::HRESULT released = mutex->ReleaseSync(0); released != d3d11::S_OK) {
    return base::fail(keyed_mutex_error(released));
  }
  return image;
}

}  // namespace vcam::testing
