/*
 * Tests the capture record's notices, start-up's fresh shares and the controller's lifecycle. That
 * lifecycle covers starting the named worker, shutting it down by a call or by a drop, returning a
 * failed thread start, and joining the photo and recording threads that shutdown_capture must wait
 * for. The notice tests use base::ManualClock, so instants compare exactly. The thread tests hold
 * their helper threads on a std::latch until shutdown_capture is already running, then check that
 * its joins waited for them.
 */
#include "app/src/capture/capture_state.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <chrono>
#include <latch>
#include <thread>

namespace capture {
namespace {

using namespace std::chrono_literals;

TEST(SetNotice, LastCallWinsWithItsOwnInstant) {
  base::ManualClock clock;
  CaptureState capture(clock);
  EXPECT_FALSE(capture.notice.get().has_value());

  set_notice(capture, std::string_view("first"));
  clock.advance(3s);
  base::TimePoint second_at = clock.now();
  std::string owned = "second";
  // Picks the std::string&& overload, while the first call picked the string_view one.
  set_notice(capture, std::move(owned));

  // Notice compares set_at too, so this checks that the instant was read at the second call, 3 s
  // after the first.
  EXPECT_EQ(capture.notice.get(), (Notice{second_at, "second"}));
}

TEST(SetNotice, SameTextAgainRestartsTheAge) {
  base::ManualClock clock;
  CaptureState capture(clock);
  set_notice(capture, "photo saved");
  clock.advance(5s);
  set_notice(capture, "photo saved");
  // Matching text does not keep the old instant: set_at is the second call's, 5 s later.
  EXPECT_EQ(capture.notice.get()->set_at, clock.now());
}

class FreshShares : public ::testing::TestWithParam<bool> {};

TEST_P(FreshShares, StartEmptyWithPausedAsGiven) {
  auto shares = make_capture_shares(GetParam());
  EXPECT_EQ(shares.status->get(), PipelineStatus{});
  EXPECT_EQ(shares.paused->load(), GetParam());
  EXPECT_FALSE(shares.mirror->load());
  EXPECT_FALSE(shares.stop->load());
  const CaptureState& capture = *shares.capture;
  EXPECT_FALSE(capture.photo_thread.with([](const auto& t) { return t.has_value(); }));
  EXPECT_FALSE(capture.notice.get().has_value());
  EXPECT_EQ(capture.clip_time.load(), 0);
  EXPECT_FALSE(capture.recording_started.get().has_value());
  EXPECT_EQ(capture.audio_sources.get(), AudioSources{});
  EXPECT_FALSE(capture.photo_requested.load());
  EXPECT_FALSE(capture.recording.load());
  EXPECT_FALSE(capture.recording_paused.load());
  EXPECT_FALSE(capture.photo_busy.load());
}

INSTANTIATE_TEST_SUITE_P(Paused, FreshShares, ::testing::Bool());

// The name the system shows for the calling thread.
std::string current_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // GetThreadDescription is looked up at run time; where kernel32 does not export it, the name
  // comes back empty.
  auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR wide = nullptr;
  if (get == nullptr || FAILED(get(::GetCurrentThread(), &wide))) return {};
  std::string name;
  // Narrows each UTF-16 unit to one char, which keeps an ASCII name such as "tovra-video" intact.
  for (const wchar_t* c = wide; *c != 0; ++c) name.push_back(static_cast<char>(*c));
  ::LocalFree(wide);
  return name;
#else
  // Linux thread names are at most 16 bytes with the terminator, so 32 bytes always hold one.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#endif
}

// A worker that runs until it sees `stop`, as the real one does, and says so in the status.
void stop_watching_worker(CaptureShares shares) {
  const std::string name = current_thread_name();
  // Writing its own name into status_text lets the test see from outside which name the thread was
  // given.
  shares.status->with([&](PipelineStatus& s) { s.status_text = name; });
  while (!shares.stop->load()) std::this_thread::sleep_for(1ms);
  // frames stays 0 while the worker is still waiting, so 1 can only mean it left the loop.
  shares.status->with([](PipelineStatus& s) { s.frames = 1; });
}

TEST(CaptureController, StartsTheNamedWorkerAndShutdownJoinsIt) {
  // Uses the default starter, base::Thread::spawn, so the thread really carries the name.
  auto controller = CaptureController::start(make_capture_shares(false), stop_watching_worker);
  ASSERT_TRUE(controller) << controller.error().text();
  SharedStatus status = (*controller)->status;

  shutdown_capture(**controller);
  EXPECT_TRUE((*controller)->stop->load());
  // shutdown_capture takes the worker out of its slot before joining, which is also why the second
  // call below has no thread to join.
  EXPECT_FALSE((*controller)->worker.has_value());
  // The worker saw stop and wrote its last word before the join returned.
  EXPECT_EQ(status->get().frames, 1u);
  EXPECT_EQ(status->get().status_text, "tovra-video");

  shutdown_capture(**controller);  // a second call finds nothing left to join
}

TEST(CaptureController, DropShutsDownAndRecordsOutliveIt) {
  SharedStatus status;
  {
    auto controller = CaptureController::start(make_capture_shares(false), stop_watching_worker);
    ASSERT_TRUE(controller);
    status = (*controller)->status;
  }
  EXPECT_EQ(status->get().frames, 1u);
}

TEST(CaptureController, FailedWorkerStartIsReturned) {
  bool ran = false;
  auto controller = CaptureController::start(
      make_capture_shares(false), [&](CaptureShares) { ran = true; },
      [](std::string, std::function<void()>) -> base::Result<base::Thread> { return base::fail("no threads left"); });
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error().text(), "no threads left");
  EXPECT_FALSE(ran);
}

TEST(ShutdownCapture, AfterTheWorkerEndedStillJoinsAParkedPhotoThread) {
  auto shares = make_capture_shares(false);
  // A worker that has already ended must not make shutdown skip the photo join that follows it.
  auto worker = base::Thread::spawn("tovra-video", [] {});  // ends at once, as after a fatal failure
  ASSERT_TRUE(worker);
  CaptureController controller(shares, std::move(*worker));

  std::latch release(1);
  std::atomic<bool> photo_done{false};
  auto photo = base::Thread::spawn("", [&] {
    release.wait();
    set_notice(*shares.capture, "photo saved");
    photo_done.store(true);
  });
  ASSERT_TRUE(photo);
  // Parks the save thread in the slot shutdown_capture empties and joins.
  shares.capture->photo_thread.set(std::move(*photo));

  // Shutdown runs on its own thread because it blocks in the photo join until the latch is
  // released.
  std::thread closer([&] { shutdown_capture(controller); });
  std::this_thread::sleep_for(20ms);  // let the shutdown reach its join; the outcome does not depend on it
  release.count_down();
  closer.join();

  EXPECT_TRUE(photo_done.load());
  EXPECT_EQ(shares.capture->notice.get()->text, "photo saved");
  EXPECT_FALSE(shares.capture->photo_thread.with([](const auto& t) { return t.has_value(); }));
}

TEST(ShutdownCapture, JoinsTheRecordingsTheWorkerLetGo) {
  auto shares = make_capture_shares(false);
  CaptureController controller(shares, std::nullopt);

  std::latch release(1);
  std::atomic<int> saved{0};
  for (int i = 0; i < 2; ++i) {
    auto recording = base::Thread::spawn("", [&] {
      release.wait();
      saved.fetch_add(1);
    });
    ASSERT_TRUE(recording);
    // Both threads go to finishing_recordings, which shutdown_capture drains with join_all.
    shares.capture->finishing_recordings.adopt(std::move(*recording));
  }

  std::thread closer([&] { shutdown_capture(controller); });
  std::this_thread::sleep_for(20ms);  // let the shutdown reach its join; the outcome does not depend on it
  release.count_down();
  closer.join();

  EXPECT_EQ(saved.load(), 2);
  // The reaper keeps no threads once they are joined.
  EXPECT_EQ(shares.capture->finishing_recordings.size(), 0u);
}

TEST(ShutdownCapture, WithoutWorkerOrPhotoThreadOnlySetsStop) {
  auto shares = make_capture_shares(false);
  CaptureController controller(shares, std::nullopt);
  // wake_worker is empty here, so it is not called, and no worker is joined.
  shutdown_capture(controller);
  EXPECT_TRUE(shares.stop->load());
}

}  // namespace
}  // namespace capture
